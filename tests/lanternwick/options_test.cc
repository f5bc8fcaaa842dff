/*
 * Checks command-line parsing against a table in which each case either gives the config path and
 * version switch that parsing must yield, or the exit status and standard error text when parsing
 * ends the program. The helpers parses and ends fill in the fields a case leaves unset. The
 * parameterized test runs ParseOptions for each case and compares its ParsedOptions with the case.
 * A separate test pins the usage text byte for byte.
 */
#include "lanternwick/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lanternwick::app {
namespace {

// One table row; name also becomes the test's suffix through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, so it must be a valid test name.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  std::string config;
  bool version;
  std::optional<int> exit;  // set when parsing ends the program
  std::string firstLine;    // of standard error then, before the usage
};
// Found by gtest through argument-dependent lookup, so a failing case prints its name instead of a
// raw byte dump of the struct.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

// Defaults match a run with no arguments: config "config.json" and version off; exit is empty, so
// parsing is expected to go on.
OptionsCase parses(const char* name, std::vector<std::string> args,
                   std::string config = "config.json", bool version = false) {
  return {name, std::move(args), std::move(config), version, std::nullopt, ""};
}
// firstLine empty: standard error holds the usage alone.
OptionsCase ends(const char* name, std::vector<std::string> args, int exit,
                 std::string firstLine = "") {
  // Config and version stay blank because the test returns before comparing options whenever exit
  // is set.
  return {name, std::move(args), "", false, exit, std::move(firstLine)};
}

class ParseOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(ParseOptionsTest, Outcome) {
  const OptionsCase& c = GetParam();
  const ParsedOptions got = ParseOptions("prog", c.args);
  // The optionals are compared whole, so a case that expects parsing to go on fails if the parser
  // exits, and the other way round.
  EXPECT_EQ(got.exitStatus, c.exit);
  if (c.exit) {
    // Built with the same program name "prog" that ParseOptions received, since the usage text
    // embeds it.
    const std::string usage = Usage("prog");
    if (c.firstLine.empty()) {
      EXPECT_EQ(got.stderrText, usage);
    } else {
      // One newline joins the error and the usage, e.g. "flag provided but not defined: -x\nUsage
      // of prog:\n...".
      EXPECT_EQ(got.stderrText, c.firstLine + "\n" + usage);
    }
    return;
  }
  EXPECT_EQ(got.stderrText, "");
  EXPECT_EQ(got.options.configPath, c.config);
  EXPECT_EQ(got.options.version, c.version);
}

// Option parsing stops at the first plain argument, at a lone "-" or after "--". For example, in
// stops_after_double_hyphen, "a" is taken and "-bogus" is never checked. Help exits 0; every other
// error exits 2.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseOptionsTest,
    testing::Values(
        parses("none", {}),
        parses("config_next_arg", {"-config", "a.json"}, "a.json"),
        parses("config_two_hyphens", {"--config", "a.json"}, "a.json"),
        parses("config_equals", {"-config=a.json"}, "a.json"),
        parses("config_two_hyphens_equals", {"--config=a=b.json"}, "a=b.json"),
        parses("config_empty_value", {"-config="}, ""),
        parses("config_value_looks_like_option", {"-config", "-version"}, "-version"),
        parses("config_last_wins", {"-config", "a", "-config", "b"}, "b"),
        parses("version", {"-version"}, "config.json", true),
        parses("version_two_hyphens", {"--version"}, "config.json", true),
        parses("version_true", {"-version=true"}, "config.json", true),
        parses("version_false", {"-version=false"}, "config.json", false),
        parses("version_then_false", {"-version", "-version=0"}, "config.json", false),
        // A switch takes no next argument: "x" is the first non-option.
        parses("switch_takes_no_value", {"-version", "x", "-config", "a"}, "config.json", true),
        parses("stops_at_argument", {"run", "-config", "a", "-bogus"}),
        parses("stops_at_single_hyphen", {"-", "-bogus"}),
        parses("stops_after_double_hyphen", {"-config", "a", "--", "-bogus"}, "a"),
        ends("help", {"-h"}, 0),
        ends("help_long", {"-help"}, 0),
        ends("help_two_hyphens", {"--help"}, 0),
        ends("help_after_config", {"-config", "a", "-h"}, 0),
        ends("undefined", {"-x"}, 2, "flag provided but not defined: -x"),
        ends("undefined_with_value", {"--port=1"}, 2,
             "flag provided but not defined: -port"),
        ends("option_names_are_case_sensitive", {"-Config", "a"}, 2,
             "flag provided but not defined: -Config"),
        ends("missing_value", {"-config"}, 2, "flag needs an argument: -config"),
        ends("bad_switch_value", {"-version=yes"}, 2,
             "invalid boolean value \"yes\" for -version: parse error"),
        ends("three_hyphens", {"---config"}, 2, "bad flag syntax: ---config"),
        ends("no_name", {"-=x"}, 2, "bad flag syntax: -=x")),
    [](const auto& info) { return std::string(info.param.name); });

// The default is shown quoted; each option name follows two spaces, and its description follows
// four spaces and a tab.
TEST(UsageTest, ExactText) {
  EXPECT_EQ(Usage("/opt/lw/lanternwick"),
            "Usage of /opt/lw/lanternwick:\n"
            "  -config string\n"
            "    \tconfiguration file (default \"config.json\")\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

}  // namespace
}  // namespace lanternwick::app
