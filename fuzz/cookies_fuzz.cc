// Cookie headers on arbitrary bytes: never a crash; every cookie read back
// has a token name and a value without ";" or control bytes; and a cookie we
// agree to write reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/cookies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : lanternwick::http::ParseCookieHeader(text)) {
    if (name.empty() || name.find_first_of("; =\t\r\n") != std::string::npos) std::abort();
    for (const char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == 0x7F) std::abort();
    }
  }
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return 0;
  lanternwick::http::SetCookie c;
  c.name = std::string(text.substr(0, eq));
  c.value = std::string(text.substr(eq + 1));
  c.maxAge = 60;
  auto header = lanternwick::http::FormatSetCookie(c);
  if (!header) return 0;
  if (header->find_first_of("\r\n") != std::string::npos) std::abort();
  // What a browser would send back: the pair before the first attribute.
  const auto back = lanternwick::http::FirstCookie({header->substr(0, header->find("; "))}, c.name);
  if (!back || *back != c.value) std::abort();
  return 0;
}
