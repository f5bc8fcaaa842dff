// HTTP Basic credentials: reading them from "Authorization" and the
// "WWW-Authenticate" challenge that asks for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick::http {

struct BasicCredentials {
  std::string user, password;
};

// "Basic dXNlcjpwYXNz" → {"user", "pass"}. The scheme is matched in any
// letter case and followed by one or more spaces; the rest is standard
// base64 with padding, split at the first ":" (the password may hold more).
// Anything else (another scheme, bad base64, no ":") is no credentials.
std::optional<BasicCredentials> ParseBasic(std::string_view authorization);

// `Basic realm="Lanternwick Admin"`: the realm as a quoted string, with
// `"` and `\` escaped and control bytes left out.
std::string BasicChallenge(std::string_view realm);

}  // namespace lanternwick::http
