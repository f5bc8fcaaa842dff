// The operating system's cryptographically secure random source and the
// base64 forms tokens are written in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::platform {

// n bytes from the secure random source (RAND_bytes); fails when it does.
Result<std::string> RandomBytes(std::size_t n);
// URL-safe alphabet ("-", "_"), no padding.
std::string Base64URL(std::string_view bytes);
// Standard alphabet with "=" padding.
std::string Base64Std(std::string_view bytes);
// Decodes the standard alphabet with padding; nullopt-like error on bad input.
Result<std::string> DecodeBase64Std(std::string_view text);

}  // namespace lanternwick::platform
