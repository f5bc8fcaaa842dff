/*
 * Parses a Basic Authorization header (scheme, spaces, base64) into a user and password, and
 * builds the quoted realm challenge that asks for them; both are pure string functions.
 */
#include "http/basic_auth.h"

#include "platform/random.h"

namespace lanternwick::http {

std::optional<BasicCredentials> ParseBasic(std::string_view authorization) {
  constexpr std::string_view kScheme = "basic";
  // At least one byte must follow the five-letter scheme, so rest below is never empty when its
  // front is read.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto decoded = platform::DecodeBase64Std(rest);
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Split at the first colon: "a:b:c" gives user "a" and password "b:c"; ":pw" gives an empty
  // user.
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string BasicChallenge(std::string_view realm) {
  std::string out = "Basic realm=\"";
  for (const char c : realm) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace lanternwick::http
