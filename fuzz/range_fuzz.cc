// Range headers and the serving decision on arbitrary bytes: never a crash,
// and every range served lies inside the file, is not empty and overlaps no
// other; the announced length of several ranges matches their framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t fileSize;
  std::memcpy(&fileSize, data, 8);
  if (data[0] & 1) fileSize %= 4096;  // small files too, where ranges often fit
  const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);

  const auto set = lanternwick::http::ParseRange(header, fileSize);
  if (set.kind != lanternwick::http::RangeSet::ranges && !set.list.empty()) std::abort();
  if (set.kind == lanternwick::http::RangeSet::ranges) {
    if (set.list.empty() || set.list.size() > lanternwick::http::kMaxRanges) std::abort();
    for (std::size_t i = 0; i < set.list.size(); ++i) {
      const auto& r = set.list[i];
      if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
      for (std::size_t j = 0; j < i; ++j) {
        const auto& o = set.list[j];
        if (r.start < o.start + o.length && o.start < r.start + r.length) std::abort();
      }
    }
  }

  lanternwick::http::ServeRequest req;
  req.method = "GET";
  req.range = header;
  req.ifRange = header;
  req.ifModifiedSince = header;
  req.mtimeSec = 784111777;
  req.size = fileSize;
  req.contentType = "application/octet-stream";
  req.boundary = "0123456789abcdef";
  (void)lanternwick::http::DecideServe(req);
  req.ifRange = req.ifModifiedSince = {};
  const auto d = lanternwick::http::DecideServe(req);
  if (d.multipart) {
    std::uint64_t total = lanternwick::http::ByteRangesTrailer(req.boundary).size();
    for (std::size_t i = 0; i < d.ranges.size(); ++i) {
      total += lanternwick::http::ByteRangesPartHeader(req.boundary, req.contentType, d.ranges[i], fileSize, i)
                   .size() + d.ranges[i].length;
    }
    if (total != d.contentLength) std::abort();
  }
  return 0;
}
