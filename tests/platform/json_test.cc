/*
 * Tests the JSON writer, the string escaper, the parser, the case-folding key matcher and the
 * typed readers against exact expected text. The writer is driven call by call: Begin and End come
 * in pairs, Key comes before each object member, and Take returns the whole text. Each reader
 * takes a parsed Json value, a field to fill and a field name that it quotes in its error
 * messages. The local parse helper turns text into a Json for the reader tests and records a
 * failure when the text does not parse.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace lanternwick::platform {
namespace {

using namespace std::string_literals;

// One document uses every value kind. Nested containers indent two spaces per level, and an empty
// container stays on one line as {} or []. The smallest int64 keeps its minus sign. A time is
// written as RFC 3339 text: 48213900 nanoseconds loses its trailing zeros to print as .0482139,
// and an offset of 3600 seconds prints as +01:00. A default Time prints as the zero instant in
// UTC.
TEST(JsonWriter, WritesTheIndentedForm) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.Key("deep");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("min");
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Key("t");
  w.TimeValue(Time{1710491412, 48213900, 3600});
  w.Key("zero");
  w.TimeValue(Time{});
  w.EndObject();
  // Take returns the text built so far. The closing brace sits on its own line, with no newline
  // after it.
  EXPECT_EQ(w.Take(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    true,\n"
            "    false,\n"
            "    null,\n"
            "    {\n"
            "      \"deep\": []\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"min\": -9223372036854775808,\n"
            "  \"t\": \"2024-03-15T09:30:12.0482139+01:00\",\n"
            "  \"zero\": \"0001-01-01T00:00:00Z\"\n"
            "}");

  // An object with no members at top level also collapses to {}.
  JsonWriter empty;
  empty.BeginObject();
  empty.EndObject();
  EXPECT_EQ(empty.Take(), "{}");
}

// AppendJsonString appends a quoted, escaped copy after whatever the string already holds. Each
// case therefore starts from a prefix, which shows that nothing before the quote is changed.
TEST(JsonWriter, EscapesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain", "readme.txt", "readme.txt"},
      {"empty", "", ""},
      {"quote_backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short_forms", "\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {"other_controls", "\x00\x01\x1f"s, R"(\u0000\u0001\u001f)"},
      {"html", "<a href=x>&amp;", R"(\u003ca href=x\u003e\u0026amp;)"},
      {"del_and_slash", "\x7f/", "\x7f/"},
      {"separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"near_separators", "\u2027\u202a", "\u2027\u202a"},
      {"valid_multibyte", "é€😀\uFFFD\U0010FFFF\uD7FF\uE000", "é€😀\uFFFD\U0010FFFF\uD7FF\uE000"},
      {"stray_continuation", "a\x80z", R"(a\ufffdz)"},
      {"bad_lead", "\xff\xfe\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"overlong_two", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong_three", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong_four", "\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above_max", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"cut_at_end", "ok\xe2\x82", R"(ok\ufffd\ufffd)"},
      {"cut_by_ascii", "\xe2\x82" "A\xc3" "<", R"(\ufffd\ufffdA\ufffd\u003c)"},
  };
  for (const Case& c : cases) {
    // The prefix is compared along with the output, so the function must append and not overwrite.
    std::string out = "prefix:";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:\"" + c.want + "\"") << c.name;
  }
}

// Input that stops too early reports end of input. Any other bad byte reports its 1-based
// position: in {"a":1,} the closing brace is byte 8, and in {} x the x is byte 4.
TEST(ParseJson, ReportsWhereInputIsBad) {
  struct Case {
    const char* name;
    std::string in;
    const char* err;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", "  \n", "unexpected end of JSON input"},
      {"open_object", R"({"admin_hash": "x")", "unexpected end of JSON input"},
      {"open_string", R"({"admin_hash": "x)", "unexpected end of JSON input"},
      {"cut_literal", "nul", "unexpected end of JSON input"},
      {"cut_number", "[1.", "unexpected end of JSON input"},
      {"not_json", "not json", "invalid JSON at byte 2"},
      {"trailing_comma", R"({"a":1,})", "invalid JSON at byte 8"},
      {"after_value", "{} x", "invalid JSON at byte 4"},
      {"raw_control", "[\"a\x01\"]", "invalid JSON at byte 4"},
      // Offsets count the caller's bytes, not the U+FFFD put in their place.
      {"bad_utf8_outside", "\xff", "invalid JSON at byte 1"},
      {"after_bad_utf8", "[\"\xff\xfe\", x]", "invalid JSON at byte 8"},
      {"second_bad_utf8", "[1,\xff\xfe]", "invalid JSON at byte 4"},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.err) << c.name;
  }
}

// A bad byte inside a string does not fail the parse. Each bad byte becomes U+FFFD, so the cut
// sequence \xe2\x82 gives two. Object iteration keeps members in input order, keeps a repeated key
// as a separate member, and keeps keys that differ only in case apart.
TEST(ParseJson, ReadsBadUTF8AsReplacementAndKeepsRepeatedKeys) {
  auto r = ParseJson("{\"k\": \"a\xff" "b\xe2\x82\", \"K\": 1, \"k\": null}");
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "K", "k"}));
  // The first member is the first "k", whose value holds the replacements.
  EXPECT_EQ(r->begin().value(), "a\uFFFDb\uFFFD\uFFFD");
}

// A hundred thousand nested arrays must parse without a crash and without a depth error. The
// opening brackets alone must report only end of input.
TEST(ParseJson, DeepNestingNeitherCrashesNorFails) {
  const std::size_t depth = 100000;
  auto r = ParseJson(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_TRUE(r);
  auto cut = ParseJson(std::string(depth, '['));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "unexpected end of JSON input");
}

TEST(KeyMatches, IgnoresLetterCaseOnly) {
  struct Case {
    const char* key;
    const char* tag;
    bool want;
  };
  const Case cases[] = {
      {"username", "username", true},
      {"UserName", "username", true},
      {"USERNAME", "username", true},
      {"user_name", "username", false},
      {"usernam", "username", false},
      {"usernames", "username", false},
      {"", "username", false},
      {"\xc5\xbfhares", "shares", true},           // U+017F long s
      {"to\xe2\x84\xaa" "en", "token", true},      // U+212A Kelvin sign
      {"\xc5\xbfhares", "hhares", false},
      {"\xc4\xb0" "d", "id", false},               // U+0130 does not fold to i
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyMatches(c.key, c.tag), c.want) << c.key << " vs " << c.tag;
  }
}

// If parsing fails, the failure is recorded and a default Json is returned so that the test can
// carry on.
Json parse(const std::string& text) {
  auto r = ParseJson(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Json();
}

// A null is accepted by every reader and leaves its field as it was, so each field starts from a
// known value. A type mismatch gives an error naming the JSON kind found, the field name passed in
// and the kind wanted. Numbers with a fraction or exponent, even 1.0 or 1e2, are refused as
// integers, and so is a value one past either int64 bound.
TEST(JsonReaders, NullLeavesTheFieldAndWrongTypesNameIt) {
  std::string s = "kept";
  std::int64_t i = 7;
  bool b = true;
  Time t{1, 2, 3};
  std::vector<std::string> list{"kept"};
  const Json null = parse("null");
  EXPECT_TRUE(ReadString(null, s, "x") && ReadInt(null, i, "x") && ReadBool(null, b, "x") &&
              ReadTime(null, t, "x") && ReadStringList(null, list, "x"));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(t.sec, 1);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});

  struct Case {
    const char* json;
    char reader;  // s, i, b, t, l
    const char* err;
  };
  // A list element of the wrong type is reported against the list's own field name and wants text.
  // A date that is well formed but impossible fails inside the time parser, and that message is
  // wrapped.
  const Case cases[] = {
      {"1", 'b', "json: cannot read number into users.enabled (want bool)"},
      {"\"true\"", 'b', "json: cannot read string into users.enabled (want bool)"},
      {"true", 's', "json: cannot read bool into users.enabled (want text)"},
      {"[]", 's', "json: cannot read array into users.enabled (want text)"},
      {"\"1\"", 'i', "json: cannot read string into users.enabled (want integer)"},
      {"1.5", 'i', "json: cannot read number into users.enabled (want integer)"},
      {"1e2", 'i', "json: cannot read number into users.enabled (want integer)"},
      {"1.0", 'i', "json: cannot read number into users.enabled (want integer)"},
      {"9223372036854775808", 'i', "json: cannot read number into users.enabled (want integer)"},
      {"-9223372036854775809", 'i', "json: cannot read number into users.enabled (want integer)"},
      {"{}", 'l', "json: cannot read object into users.enabled (want list of text)"},
      {"[\"a\", 1]", 'l', "json: cannot read number into users.enabled (want text)"},
      {"1", 't', "json: cannot read number into users.enabled (want time)"},
      {"\"2024-02-30T00:00:00Z\"", 't',
       "json: cannot read users.enabled: parsing time: day out of range"},
  };
  for (const Case& c : cases) {
    const Json v = parse(c.json);
    Result<> r;
    // Any reader letter other than s, i, b or t falls through to the list reader.
    switch (c.reader) {
      case 's': r = ReadString(v, s, "users.enabled"); break;
      case 'i': r = ReadInt(v, i, "users.enabled"); break;
      case 'b': r = ReadBool(v, b, "users.enabled"); break;
      case 't': r = ReadTime(v, t, "users.enabled"); break;
      default: r = ReadStringList(v, list, "users.enabled"); break;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.err) << c.json;
  }
  // Refused reads leave the fields as they were.
  EXPECT_EQ(i, 7);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  EXPECT_EQ(t.sec, 1);
}

TEST(JsonReaders, ReadValuesOfTheRightType) {
  std::int64_t i = 0;
  ASSERT_TRUE(ReadInt(parse("9223372036854775807"), i, "x"));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(ReadInt(parse("-9223372036854775808"), i, "x"));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(ReadInt(parse("-0"), i, "x"));
  EXPECT_EQ(i, 0);

  std::vector<std::string> list{"old"};
  ASSERT_TRUE(ReadStringList(parse(R"(["a", null, "\u003c"])"), list, "x"));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "<"}));
  ASSERT_TRUE(ReadStringList(parse("[]"), list, "x"));
  EXPECT_TRUE(list.empty());

  Time t;
  ASSERT_TRUE(ReadTime(parse(R"("2024-03-15T09:30:12.0482139+01:00")"), t, "x"));
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-15T09:30:12.0482139+01:00");

  bool b = false;
  ASSERT_TRUE(ReadBool(parse("true"), b, "x"));
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace lanternwick::platform
