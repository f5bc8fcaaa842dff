// Cookies: reading the Cookie request header and writing Set-Cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace lanternwick::http {

using platform::Result;

// The name=value pairs of one Cookie header value, in order. Pairs are split
// at ";" and trimmed of spaces and tabs; a value wrapped in double quotes
// loses them. A pair whose name is not a token, or whose value holds a
// control byte, a double quote, ";" or a backslash, is skipped, as browsers
// skip what they cannot read; the rest of the header still counts.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

// The value of the first cookie named name across the Cookie header values
// (in the order they arrived), or nullopt when there is none.
std::optional<std::string> FirstCookie(const std::vector<std::string_view>& headers,
                                       std::string_view name);

struct SetCookie {
  std::string name = {}, value = {};
  std::string path = "/";              // "" leaves Path out
  std::optional<std::int64_t> maxAge = std::nullopt;  // seconds; 0 or less deletes ("Max-Age=0")
  bool secure = true;
  bool httpOnly = true;
  bool sameSiteStrict = true;
};
// The Set-Cookie header value:
// "name=value; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict".
// No Domain and no Expires. Fails for a name that is not a token ("invalid
// cookie name"), a value with anything outside the cookie-octet set (space,
// double quote, ",", ";", "\", control bytes: "invalid cookie value"), or
// a path with ";" or a control byte ("invalid cookie path").
Result<std::string> FormatSetCookie(const SetCookie& c);

}  // namespace lanternwick::http
