// bcrypt through libxcrypt. Hashes are "$2a$10$" + 53 characters. libxcrypt
// silently cuts a password at 72 bytes and at a NUL byte, so we refuse both
// when hashing rather than store a hash of less than the user typed.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::platform {

inline constexpr int kBcryptCost = 10;

// Fails with "bcrypt: password length exceeds 72 bytes" above 72 bytes.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);
// True when password matches hash; false for an empty or malformed hash and
// for a password holding a NUL byte. Compares in constant time.
bool ComparePassword(std::string_view hash, std::string_view password);

}  // namespace lanternwick::platform
