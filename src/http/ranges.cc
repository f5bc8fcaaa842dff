/*
 * Decides how a file is served for a request: date conditions first, then Range. ParseRange turns
 * a bytes Range header into ranges clamped to the file, or reports that the header is ignored or
 * that no range is satisfiable. DecideServe checks If-Unmodified-Since, If-Modified-Since and
 * If-Range against the file time. It then picks a 412, 304 or 416, the whole file, one 206 range,
 * or a multipart/byteranges body, together with its headers. ByteRangesLength sums the same part
 * headers and trailer that the body is built from, so Content-Length matches what is written.
 */
#include "http/ranges.h"

#include <algorithm>
#include <limits>

#include "http/http_date.h"
#include "platform/random.h"

namespace lanternwick::http {
namespace {

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// 1*DIGIT, saturating at kHuge: a number beyond 64 bits is larger than any
// file, which is all the range rules need to know of it.
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (kHuge - d) / 10; any 21-digit number gives kHuge.
    v = v > (kHuge - d) / 10 ? kHuge : v * 10 + d;
  }
  return v;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lo(x) == lo(y);
         });
}

bool getOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The last byte is inclusive: start 0 and length 500 of 1000 give `bytes 0-499/1000`.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

RangeSet ParseRange(std::string_view header, std::uint64_t size) {
  header = trim(header);
  // No header gives a default RangeSet. A non-bytes unit, a malformed item or more than kMaxRanges
  // items makes the whole header ignored.
  if (header.empty()) return {};
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !equalFold(header.substr(0, eq), "bytes")) return {RangeSet::ignore, {}};
  std::string_view set = header.substr(eq + 1);
  RangeSet out{RangeSet::ranges, {}};
  std::size_t items = 0;
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    const std::string_view item = trim(set.substr(0, comma));
    set.remove_prefix(comma == std::string_view::npos ? set.size() : comma + 1);
    if (item.empty()) continue;  // "bytes=0-1,,2-3": empty list elements do not count
    if (++items > kMaxRanges) return {RangeSet::ignore, {}};
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return {RangeSet::ignore, {}};
    const std::string_view first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
    // Example: -500 of a 1000-byte file gives start 500, length 500; -5000 is clamped to the whole
    // file.
    if (first.empty()) {  // "-N": the last N bytes
      const auto n = parseDigits(last);
      if (!n) return {RangeSet::ignore, {}};
      if (*n == 0 || size == 0) continue;  // selects nothing
      const std::uint64_t len = std::min(*n, size);
      out.list.push_back({size - len, len});
      continue;
    }
    const auto a = parseDigits(first);
    if (!a) return {RangeSet::ignore, {}};
    std::uint64_t b = kHuge;
    if (!last.empty()) {
      const auto parsed = parseDigits(last);
      // A last value below the first, as in 5-3, ignores the whole header rather than skipping the
      // item.
      if (!parsed || *parsed < *a) return {RangeSet::ignore, {}};
      b = *parsed;
    }
    // Example: 900- on a 1000-byte file clamps b to 999, giving length 100; 1000-1200 selects
    // nothing.
    if (*a >= size) continue;  // starts past the end
    b = std::min(b, size - 1);
    out.list.push_back({*a, b - *a + 1});
  }
  if (items == 0) return {RangeSet::ignore, {}};
  // Items that all start past the end give unsatisfiable, while a header with no items at all is
  // ignored.
  if (out.list.empty()) return {RangeSet::unsatisfiable, {}};
  // Overlapping ranges would send some bytes more than once (and could ask
  // for many times the file's size): serve the whole file instead. Without
  // overlaps the ranges together never exceed the file.
  std::vector<ByteRange> sorted = out.list;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Adjacent ranges such as 0-9,10-19 are not overlaps; 0-9,5-14 are.
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return {RangeSet::ignore, {}};
  }
  // out.list keeps the request's order; only the copy was sorted.
  return out;
}

ServeDecision DecideServe(const ServeRequest& r) {
  ServeDecision d;
  // mtimeSec 0 means the time is unknown. There is then no Last-Modified, and neither the date
  // conditions nor If-Range can match.
  const bool known = r.mtimeSec != 0;
  if (known) d.headers.emplace_back("Last-Modified", FormatHTTPDate(r.mtimeSec));

  if (known && !r.ifUnmodifiedSince.empty()) {
    // Checked for every method and before If-Modified-Since; a date that does not parse is
    // ignored.
    if (const auto t = ParseHTTPDate(r.ifUnmodifiedSince); t && r.mtimeSec > *t) {
      d.status = 412;
      return d;
    }
  }
  if (known && getOrHead(r.method) && !r.ifModifiedSince.empty()) {
    // HTTP dates have whole seconds, so an equal time counts as not modified.
    if (const auto t = ParseHTTPDate(r.ifModifiedSince); t && r.mtimeSec <= *t) {
      d.status = 304;
      return d;
    }
  }

  RangeSet set;
  if (getOrHead(r.method) && !r.range.empty()) {
    bool honour = true;
    if (!r.ifRange.empty()) {  // only a date equal to the file's time keeps the ranges
      const auto t = ParseHTTPDate(r.ifRange);
      // A value that does not parse as a date drops the ranges, and the whole file is sent.
      honour = known && t && *t == r.mtimeSec;
    }
    if (honour) set = ParseRange(r.range, r.size);
  }

  if (set.kind == RangeSet::unsatisfiable) {
    d.status = 416;
    d.headers.emplace_back("Content-Range", "bytes */" + std::to_string(r.size));
    return d;
  }
  d.headers.emplace_back("Accept-Ranges", "bytes");
  // Covers both an ignored header and no Range at all: the whole file with its own Content-Type.
  if (set.kind != RangeSet::ranges) {
    d.contentLength = r.size;
    if (!r.contentType.empty()) d.headers.emplace_back("Content-Type", std::string(r.contentType));
  } else if (set.list.size() == 1) {
    d.status = 206;
    d.ranges = std::move(set.list);
    d.contentLength = d.ranges[0].length;
    d.headers.emplace_back("Content-Range", contentRange(d.ranges[0], r.size));
    if (!r.contentType.empty()) d.headers.emplace_back("Content-Type", std::string(r.contentType));
  } else {
    d.status = 206;
    d.multipart = true;
    d.ranges = std::move(set.list);
    // The parts' own Content-Type goes into each part header, while the response carries the
    // byteranges type.
    d.contentLength = ByteRangesLength(r.boundary, r.contentType, d.ranges, r.size);
    d.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + std::string(r.boundary));
  }
  d.headers.emplace_back("Content-Length", std::to_string(d.contentLength));
  return d;
}

platform::Result<std::string> NewRangeBoundary() {
  // The 16 random bytes become 32 lower-case hex digits, high nibble first.
  auto bytes = platform::RandomBytes(16);
  if (!bytes) return std::move(bytes).error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : *bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::string ByteRangesPartHeader(std::string_view boundary, std::string_view contentType, const ByteRange& r,
                                 std::uint64_t size, std::size_t index) {
  // Parts after the first open with CRLF, which ends the previous part's data.
  std::string out = index == 0 ? "--" : "\r\n--";
  out += boundary;
  out += "\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  out += "Content-Range: " + contentRange(r, size) + "\r\n\r\n";
  return out;
}

std::string ByteRangesTrailer(std::string_view boundary) { return "\r\n--" + std::string(boundary) + "--\r\n"; }

std::uint64_t ByteRangesLength(std::string_view boundary, std::string_view contentType,
                               const std::vector<ByteRange>& ranges, std::uint64_t size) {
  std::uint64_t total = ByteRangesTrailer(boundary).size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    total += ByteRangesPartHeader(boundary, contentType, ranges[i], size, i).size() + ranges[i].length;
  }
  return total;
}

}  // namespace lanternwick::http
