// HTTP dates: Last-Modified, If-Modified-Since and friends. Times are whole
// seconds since 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick::http {

// IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT". Years outside 0..9999 are
// clamped to them.
std::string FormatHTTPDate(std::int64_t unixSec);

// Parses the three forms a client may send, always in GMT:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT" (69..99 → 19xx, else 20xx)
//   asctime      "Sun Nov  6 08:49:37 1994"
// Names are case-sensitive; the day must exist in its month. nullopt for
// anything else.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace lanternwick::http
