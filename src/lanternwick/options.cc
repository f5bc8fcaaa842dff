/*
 * Parses the command line into Options, or into an exit status and the text for standard error.
 * ParseOptions walks the arguments from left to right and splits each at the first '=' into a name
 * and an optional value. -version takes a boolean through parseBool. -config takes its string from
 * after '=' or from the next argument. -h or -help returns the usage with status 0, and any other
 * flag error returns status 2 with the message followed by the usage.
 */
#include "lanternwick/options.h"

namespace lanternwick::app {
namespace {

constexpr std::string_view kConfigFlag = "config";
constexpr std::string_view kVersionFlag = "version";

// The spellings a switch accepts after "=".
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string u = "Usage of ";
  u += program;
  u += ":\n"
       "  -config string\n"
       "    \tconfiguration file (default \"config.json\")\n"
       "  -version\n"
       "    \tprint version and exit\n";
  return u;
}

ParsedOptions ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  ParsedOptions out;
  auto fail = [&](std::string message) {
    out.exitStatus = 2;
    out.stderrText = std::move(message) + "\n" + Usage(program);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An argument such as "serve" stops parsing, so in "serve -config x" the -config is never
    // read.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    // Rejects "---x", "-=x" and "--=x", since the name after the hyphens must not begin with '-'
    // or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Splitting at the first '=' turns "-config=a=b" into the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == kVersionFlag) {
      if (!value) {
        out.options.version = true;
      } else if (auto b = parseBool(*value)) {
        out.options.version = *b;
      } else {
        return fail("invalid boolean value \"" + std::string(*value) + "\" for -" +
                    std::string(name) + ": parse error");
      }
    } else if (name == kConfigFlag) {
      if (!value) {
        if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
        // The next argument is taken as it stands, so "-config -version" sets the path to
        // "-version".
        value = args[++i];
      }
      out.options.configPath = std::string(*value);
    } else if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.stderrText = Usage(program);
      return out;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  return out;
}

}  // namespace lanternwick::app
