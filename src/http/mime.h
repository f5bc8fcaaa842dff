// Content types of served files: from the name's extension, or sniffed from
// the first bytes when the extension says nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lanternwick::http {

// How many leading bytes SniffContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

// The type for the extension of name (after its last dot, any letter case):
// a built-in table for the common types, then the system's /etc/mime.types
// (read once). text/* types carry "; charset=utf-8". "" when unknown.
std::string TypeByExtension(std::string_view name);

// The type of content whose first bytes are head (only the first kSniffLen
// are looked at): HTML and XML openings, PDF, PostScript, images, audio and
// video, archives and fonts by their signatures, text with a byte-order mark,
// then "text/plain; charset=utf-8" when no binary control byte appears and
// "application/octet-stream" otherwise.
std::string SniffContentType(std::string_view head);

}  // namespace lanternwick::http
