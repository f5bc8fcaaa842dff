// Equality of secrets (recovery-code hashes, link tokens) whose time depends
// only on the lengths compared, never on where the first difference lies.
#pragma once

#include <openssl/crypto.h>

#include <string_view>

namespace lanternwick::store {

inline bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lanternwick::store
