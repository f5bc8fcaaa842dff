// Authorization headers on arbitrary bytes: never a crash, and credentials
// encoded the standard way read back as themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/basic_auth.h"
#include "platform/random.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lanternwick::http::ParseBasic(text);
  (void)lanternwick::http::BasicChallenge(text);

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  const auto creds = lanternwick::http::ParseBasic("Basic " + lanternwick::platform::Base64Std(text));
  if (!creds || creds->user != text.substr(0, colon) || creds->password != text.substr(colon + 1)) std::abort();
  return 0;
}
