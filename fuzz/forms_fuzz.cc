// URL-encoded forms on arbitrary bytes: never a crash, and what parses
// writes back with PercentEncode to text that parses to the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto values = lanternwick::http::ParseURLEncoded(text);
  if (!values) return 0;
  std::string again;
  for (const auto& [name, value] : values->Pairs()) {
    if (!again.empty()) again += '&';
    again += lanternwick::http::PercentEncode(name) + '=' + lanternwick::http::PercentEncode(value);
  }
  auto back = lanternwick::http::ParseURLEncoded(again);
  if (!back || back->Pairs() != values->Pairs()) std::abort();
  return 0;
}
