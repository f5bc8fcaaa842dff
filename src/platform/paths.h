// Lexical path operations, never touching the file system: Clean, Join and
// Rel for "/"-separated paths (SFTP, URLs) and for the host's own rules
// (which on Linux are the same). Clean follows the usual rules: repeated
// separators become one, "." elements go, "x/.." pairs go, ".." at the root
// of an absolute path goes; the empty path cleans to ".".
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::platform {

std::string CleanSlash(std::string_view p);
// Joins the non-empty elements with "/" and cleans; all empty gives "".
std::string JoinSlash(std::string_view a, std::string_view b);
// target relative to base, both cleaned first; fails when one is absolute
// and the other not, or when base has ".." elements that cannot be undone.
Result<std::string> RelSlash(std::string_view base, std::string_view target);

std::string CleanHost(std::string_view p);
std::string JoinHost(std::string_view a, std::string_view b);
Result<std::string> RelHost(std::string_view base, std::string_view target);

}  // namespace lanternwick::platform
