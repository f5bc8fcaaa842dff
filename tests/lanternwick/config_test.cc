/*
 * Tests the configuration reader and writer. OverlayConfig lays a JSON text over an existing
 * Config, and EncodeConfig writes a Config as indented JSON. A table of named cases drives one
 * parameterised test, and each case expects either a resulting Config or an exact error message.
 * Two more tests pin the default output text and check that encoding and then overlaying gives the
 * record back.
 */
#include "lanternwick/config.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternwick::app {
namespace {

// Starts from a default Config and applies change when given; a capture-less lambda converts to
// this function pointer, so a case states only the fields it alters.
Config with(void (*change)(Config&)) {
  Config c;
  if (change) change(c);
  return c;
}

struct OverlayCase {
  const char* name;
  std::string json;
  Config want;        // when accepted
  std::string error;  // empty: accepted
};
// Used by gtest when printing a case, so failure output shows the case name instead of the raw
// fields.
void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.name; }

OverlayCase accepts(const char* name, std::string json, Config want) {
  return {name, std::move(json), std::move(want), ""};
}
// want is left default; the test returns before comparing it whenever error is set.
OverlayCase refuses(const char* name, std::string json, std::string error) {
  return {name, std::move(json), Config{}, std::move(error)};
}

class OverlayConfigTest : public testing::TestWithParam<OverlayCase> {};

TEST_P(OverlayConfigTest, LaysFileOverDefaults) {
  const OverlayCase& c = GetParam();
  // got starts at the defaults, so keys missing from the JSON keep their default values.
  Config got;
  auto r = OverlayConfig(c.json, got);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  // On a mismatch, the encoded form of got is printed to show which field differs.
  EXPECT_TRUE(got == c.want) << EncodeConfig(got);
}

// The cases show that null leaves the default, an empty string overwrites it, unknown keys and key
// case are ignored, and a later spelling wins. Positional Config initialisers follow the field
// order the every_key JSON lists. The trailing lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Files, OverlayConfigTest,
    testing::Values(
        accepts("empty_object", "{}", Config{}),
        accepts("only_data_directory", R"({"data_directory": "/srv/lw"})",
                with([](Config& c) { c.DataDirectory = "/srv/lw"; })),
        accepts("every_key",
                R"({"product_name":"P","sftp_address":"s","admin_address":"a",
                    "portal_address":"p","data_directory":"d","admin_user":"u",
                    "tls_cert":"c","tls_key":"k"})",
                Config{"P", "s", "a", "p", "d", "u", "c", "k"}),
        accepts("null_value_keeps_default", R"({"admin_user": null, "tls_key": null})",
                Config{}),
        accepts("empty_string_empties", R"({"admin_address": "", "product_name": ""})",
                with([](Config& c) { c.AdminAddress = ""; c.ProductName = ""; })),
        accepts("unknown_key_ignored", R"({"listen": 5, "extra": {"a": [1]}})", Config{}),
        accepts("key_case_ignored", R"({"ADMIN_User": "root", "Tls_Cert": "c.pem"})",
                with([](Config& c) { c.AdminUser = "root"; c.TLSCert = "c.pem"; })),
        accepts("later_spelling_wins", R"({"admin_user": "a", "ADMIN_USER": "b"})",
                with([](Config& c) { c.AdminUser = "b"; })),
        accepts("escapes_read_back", R"({"data_directory": "C:\\d \"x\" \u003c"})",
                with([](Config& c) { c.DataDirectory = "C:\\d \"x\" <"; })),
        accepts("top_level_null", "null", Config{}),
        refuses("wrong_type_number", R"({"admin_user": 5})",
                "json: cannot read number into admin_user (want text)"),
        refuses("wrong_type_bool", R"({"sftp_address": true})",
                "json: cannot read bool into sftp_address (want text)"),
        refuses("top_level_array", "[]", "json: cannot read array into config (want object)"),
        refuses("top_level_string", R"("x")",
                "json: cannot read string into config (want object)"),
        refuses("top_level_bool", "true", "json: cannot read bool into config (want object)"),
        refuses("empty_file", "", "unexpected end of JSON input"),
        refuses("cut_short", R"({"admin_user": "a")", "unexpected end of JSON input"),
        refuses("trailing_comma", R"({"admin_user": "a",})", "invalid JSON at byte 20")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeConfigTest, DefaultsExactText) {
  // Two-space indentation, keys in field order, empty strings written as "", and no trailing
  // newline.
  EXPECT_EQ(EncodeConfig(Config{}),
            "{\n"
            "  \"product_name\": \"Lanternwick\",\n"
            "  \"sftp_address\": \":2022\",\n"
            "  \"admin_address\": \"127.0.0.1:8080\",\n"
            "  \"portal_address\": \"127.0.0.1:8443\",\n"
            "  \"data_directory\": \"./data\",\n"
            "  \"admin_user\": \"admin\",\n"
            "  \"tls_cert\": \"\",\n"
            "  \"tls_key\": \"\"\n"
            "}");
}

// Whatever the record holds, writing it and reading it back gives it again.
TEST(EncodeConfigTest, ReadsBackUnchanged) {
  // Values mix characters JSON must escape (quote, backslash), markup characters, a U+2028
  // separator, raw UTF-8 bytes and an empty string.
  const Config c{"Name <&>", "[::1]:22", "a\"b", "p\\q", "/d\u2028", "\xc3\xa9t\xc3\xa9", "", "k"};
  // Every field starts as "x", so each one, the empty one included, must be overwritten for the
  // comparison to pass.
  Config back{"x", "x", "x", "x", "x", "x", "x", "x"};
  ASSERT_TRUE(OverlayConfig(EncodeConfig(c), back));
  EXPECT_TRUE(back == c) << EncodeConfig(back);
}

}  // namespace
}  // namespace lanternwick::app
