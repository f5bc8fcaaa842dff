// The state file parser on arbitrary bytes: it must never crash, and what it
// accepts must write back to text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto db = lanternwick::store::DecodeDatabase(bytes);
  if (!db) return 0;
  const std::string once = lanternwick::store::EncodeDatabase(*db);
  auto again = lanternwick::store::DecodeDatabase(once);
  if (!again) std::abort();  // we wrote something we cannot read
  if (lanternwick::store::EncodeDatabase(*again) != once) std::abort();
  return 0;
}
