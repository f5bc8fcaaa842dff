// Byte ranges and date conditions for serving a file, decided before any
// byte is read: ParseRange reads a Range header, DecideServe turns a request's
// method and headers plus the file's size, modification time and type into
// the status, the headers and the ranges to send. The server then only
// streams bytes (for several ranges, framed by the ByteRanges* helpers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace lanternwick::http {

struct ByteRange {
  std::uint64_t start = 0, length = 0;  // never empty, never past the end
  bool operator==(const ByteRange&) const = default;
};

// Ranges past this count make the whole header ignored.
inline constexpr std::size_t kMaxRanges = 100;

struct RangeSet {
  enum Kind {
    none,           // no Range header: serve the whole file
    ranges,         // serve these ranges (206)
    unsatisfiable,  // no range overlaps the file: 416, "Content-Range: bytes */size"
    ignore,         // malformed, another unit, overlapping, or too many: serve the whole file
  };
  Kind kind = none;
  std::vector<ByteRange> list;  // kind == ranges: in the order requested
};

// Reads a Range header value against a file of size bytes: "bytes=0-99",
// "bytes=500-", "bytes=-200", "bytes=0-0,10-19". The unit is "bytes" in any
// letter case; ranges are separated by commas with optional spaces and tabs.
// A last position past the end is cut to it; a suffix longer than the file
// is the whole file; numbers too large for 64 bits count as larger than any
// file. Ranges that start past the end ("bytes=-0" too) are dropped; when
// none is left the set is unsatisfiable. A range whose last position is
// before its first ("bytes=5-4") or that is not digits makes the header
// malformed.
RangeSet ParseRange(std::string_view header, std::uint64_t size);

// What one request asks of one file.
struct ServeRequest {
  std::string_view method;             // "GET", "HEAD", ...
  std::string_view range;              // header values; "" when absent
  std::string_view ifRange;
  std::string_view ifModifiedSince;
  std::string_view ifUnmodifiedSince;
  std::int64_t mtimeSec = 0;           // modification time, whole seconds (rounded down); 0: unknown
  std::uint64_t size = 0;
  std::string_view contentType;        // the file's type (see mime.h)
  std::string_view boundary;           // for several ranges: a fresh NewRangeBoundary()
};

// The answer: status, headers to set (replacing any of the same name) and
// what to send. The body is the whole file (200), the ranges (206; with
// several, each framed by ByteRangesPartHeader and closed by ByteRangesTrailer),
// or nothing (304, 412; for 416 the server sends its plain-text error).
// contentLength is the body's exact length (also for HEAD, which sends none).
struct ServeDecision {
  int status = 200;                    // 200, 206, 304, 412 or 416
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<ByteRange> ranges;       // 206 only
  std::uint64_t contentLength = 0;     // 200 and 206
  bool multipart = false;              // 206 with several ranges
};

// Conditions are checked in this order: If-Unmodified-Since (412 when the
// file changed after it), If-Modified-Since for GET and HEAD (304 when the
// file did not change after it), then If-Range for GET and HEAD (ranges are
// honoured only when it is a date equal to the file's time; anything else
// serves the whole file). Ranges apply to GET and HEAD only. Unparseable
// dates are ignored. "Last-Modified" is set whenever the time is known;
// "Accept-Ranges: bytes" on 200 and 206.
ServeDecision DecideServe(const ServeRequest& r);

// A random boundary for multipart/byteranges (hex of 16 random bytes).
platform::Result<std::string> NewRangeBoundary();
// The text sent before range number index (0-based) of a multipart/byteranges
// body: the delimiter, Content-Type (when not empty) and Content-Range.
std::string ByteRangesPartHeader(std::string_view boundary, std::string_view contentType,
                                 const ByteRange& r, std::uint64_t size, std::size_t index);
// The closing delimiter sent after the last range.
std::string ByteRangesTrailer(std::string_view boundary);
// The exact length of the whole multipart/byteranges body.
std::uint64_t ByteRangesLength(std::string_view boundary, std::string_view contentType,
                               const std::vector<ByteRange>& ranges, std::uint64_t size);

}  // namespace lanternwick::http
