/*
 * Decodes application/x-www-form-urlencoded text into Values, an ordered vector of pairs searched
 * linearly, and encodes single components back. ParseURLEncoded runs PercentDecode on each name
 * and value, so the first bad escape anywhere fails the whole parse and no partial Values is
 * returned.
 */
#include "http/forms.h"

#include <cstdint>

namespace lanternwick::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

void Values::Add(std::string name, std::string value) {
  pairs.emplace_back(std::move(name), std::move(value));
}

void Values::Append(const Values& other) {
  pairs.insert(pairs.end(), other.pairs.begin(), other.pairs.end());
}

std::optional<std::string_view> Values::Find(std::string_view name) const {
  for (const auto& [n, v] : pairs) {
    // Linear scan; with repeated names the earliest pair wins.
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Values::First(std::string_view name) const {
  return std::string(Find(name).value_or(std::string_view()));
}

std::vector<std::string> Values::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : pairs) {
    if (n == name) out.push_back(v);
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // The error quotes up to three bytes from the "%", as far as there are.
      if (text.size() - i < 3 || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        return platform::Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      // Decoded bytes may be any value, NUL included; "%41" gives 'A'.
      out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      // Skips the two hex digits; the loop's ++i then passes the last one.
      i += 2;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only unreserved bytes pass through; a literal "+" is escaped as %2B, so PercentDecode does
    // not turn it into a space.
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<Values> ParseURLEncoded(std::string_view text) {
  Values values;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    // Empty pairs are skipped: "a=1&&b" yields a=1 and b with an empty value.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq));
    if (!name) return name.error();
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    values.Add(*std::move(name), *std::move(value));
  }
  return values;
}

}  // namespace lanternwick::http
