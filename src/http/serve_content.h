// Serving one open file as the answer to a request: its content type (from
// the name's extension, else from its first 512 bytes), Last-Modified, the
// date conditions (304, 412), byte ranges (206, multipart/byteranges for
// several, 416 when none can be met) and HEAD. Nothing is read but the first
// 512 bytes here; the server streams the rest from the descriptor, so a
// file of any size costs a fixed buffer.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "platform/unique_fd.h"

namespace lanternwick::http {

// file: open for reading, size bytes long, modified at mtimeSec (Unix
// seconds; 0 when unknown). A Content-Type the handler set already is kept.
// The response owns the file from here on.
void ServeContent(const Request& req, Response& resp, platform::UniqueFd file, std::string_view name,
                  std::int64_t mtimeSec, std::uint64_t size);

}  // namespace lanternwick::http
