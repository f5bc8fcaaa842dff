// The QR image of the MFA enrolment page: a QR code (level M, encoding mode
// chosen automatically) drawn into a 256 by 256 PNG and wrapped as a data:
// URI. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::admin {

using platform::Result;

// Side of the square image in pixels.
inline constexpr int kQRImageSize = 256;

// "data:image/png;base64," and the standard base64 (with padding) of a
// 1-bit grayscale PNG of kQRImageSize square pixels: each module a square of
// floor(256 / (modules + 8)) pixels, so that at least 4 modules of white
// quiet zone surround the code, centred on white. Fails for empty text, text
// holding a NUL byte, text too long for a QR code, and encoder failures.
Result<std::string> qrDataURI(std::string_view text);

}  // namespace lanternwick::admin
