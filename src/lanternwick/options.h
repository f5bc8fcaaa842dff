// The command line: -config and -version, parsed as the usual flag packages
// do. An option takes one or two leading hyphens; a value follows as the next
// argument or after "="; a switch takes no next argument but accepts
// "=true"/"=false". Parsing stops at the first argument that is not an
// option, or after "--"; the rest is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick::app {

inline constexpr std::string_view kVersion = "0.1.3";

struct Options {
  std::string configPath = "config.json";
  bool version = false;
};

struct ParsedOptions {
  Options options;
  // Set when the command line ends the program: 0 after -h, 2 after a bad
  // option. stderrText is then what to print on standard error.
  std::optional<int> exitStatus;
  std::string stderrText;
};

// The option list printed by -h and after a bad option; program is argv[0].
std::string Usage(std::string_view program);
// args are the arguments after the program name.
ParsedOptions ParseOptions(std::string_view program, const std::vector<std::string>& args);

}  // namespace lanternwick::app
