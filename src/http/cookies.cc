/*
 * Splits Cookie header values into name/value pairs, skipping unreadable pairs one at a time, and
 * checks the fields of a SetCookie before writing its header value. Reading is lenient
 * (readableValueByte allows spaces and commas) while writing uses the stricter cookie-octet set,
 * so a value that was read may be refused by FormatSetCookie unchanged.
 */
#include "http/cookies.h"

#include <algorithm>

namespace lanternwick::http {
namespace {

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// What a browser may send in a cookie value: printable ASCII and spaces,
// but no double quote, ";" or backslash.
bool readableValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7F && c != '"' && c != ';' && c != '\\';
}

// cookie-octet: what we write ourselves, so that no client misreads it.
bool cookieOctet(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x2B) || (u >= 0x2D && u <= 0x3A) || (u >= 0x3C && u <= 0x5B) ||
         (u >= 0x5D && u <= 0x7E);
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view part = trim(header.substr(0, semi));
    // The part and its ";" are consumed before the checks below, so a skipped pair still advances
    // the loop and "a=1;;b=2" yields a and b.
    header.remove_prefix(semi == std::string_view::npos ? header.size() : semi + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    // A part without "=" is a name with an empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!isToken(name)) continue;
    // Quotes are stripped only when both ends have one; a lone `"` stays, then fails
    // readableValueByte and the pair is skipped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!std::all_of(value.begin(), value.end(), readableValueByte)) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// Each header is parsed in full; the first match wins, so a later cookie of the same name is never
// returned.
std::optional<std::string> FirstCookie(const std::vector<std::string_view>& headers, std::string_view name) {
  for (const std::string_view h : headers) {
    for (auto& [n, v] : ParseCookieHeader(h)) {
      if (n == name) return std::move(v);
    }
  }
  return std::nullopt;
}

Result<std::string> FormatSetCookie(const SetCookie& c) {
  if (!isToken(c.name)) return platform::Fail("invalid cookie name");
  if (!std::all_of(c.value.begin(), c.value.end(), cookieOctet)) return platform::Fail("invalid cookie value");
  if (std::any_of(c.path.begin(), c.path.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7F || ch == ';';
      })) {
    return platform::Fail("invalid cookie path");
  }
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  // Negative ages are written as 0: maxAge -5 gives "; Max-Age=0".
  if (c.maxAge) out += "; Max-Age=" + std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (c.sameSiteStrict) out += "; SameSite=Strict";
  return out;
}

}  // namespace lanternwick::http
