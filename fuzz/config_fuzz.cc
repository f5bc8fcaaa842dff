// The configuration parser on arbitrary bytes: never a crash, and a record it
// accepts writes back to text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lanternwick/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lanternwick::app::Config;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Config cfg;
  if (!lanternwick::app::OverlayConfig(bytes, cfg)) return 0;
  Config back;
  if (!lanternwick::app::OverlayConfig(lanternwick::app::EncodeConfig(cfg), back)) std::abort();
  if (!(back == cfg)) std::abort();
  return 0;
}
