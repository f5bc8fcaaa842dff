/*
 * Covers byte-range serving. ParseRange turns a Range header and a file size into a RangeSet of
 * kind none, ranges, unsatisfiable or ignore. DecideServe combines that set with the conditional
 * headers to produce a status, headers and the ranges to send. For several ranges it announces a
 * multipart/byteranges length that must equal what ByteRangesPartHeader and ByteRangesTrailer
 * later write, so one test rebuilds that body and compares. NewRangeBoundary supplies the boundary
 * for that body.
 */
#include "http/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_date.h"

namespace lanternwick::http {
namespace {

using namespace std::string_literals;

// A header, the file size it applies to, the expected kind, and the expected list as {start,
// length}. An empty list under the ranges kind skips the list check.
struct RangeCase {
  std::string header;
  std::uint64_t size;
  RangeSet::Kind kind;
  std::vector<ByteRange> list = {};
};

// Builds n disjoint one-byte ranges; with n = 3 the header is "bytes=0-0,2-2,4-4".
std::string manyRanges(int n) {
  std::string h = "bytes=";
  for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return h;
}

// Ranges come back as start and length, so "bytes=10-19" is {10, 10}, from 19 - 10 + 1. An end
// beyond the file is cut to size - 1, and a suffix longer than the file covers it all. Ranges
// starting at or past the size are dropped, and the set becomes unsatisfiable only when none
// remain. Numbers too large for 64 bits count as larger than any file rather than as errors. A
// syntax error, a reversed range, an overlap or more than 100 ranges makes the whole header
// ignored.
TEST(ParseRange, Table) {
  // The rows using kMax probe the top of the 64-bit range: "bytes=0-" on a file of UINT64_MAX
  // bytes must be {0, UINT64_MAX} without start plus length wrapping.
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::vector<RangeCase> cases = {
      {"", 100, RangeSet::none},
      {"bytes=0-99", 100, RangeSet::ranges, {{0, 100}}},
      {"bytes=0-0", 100, RangeSet::ranges, {{0, 1}}},
      {"BYTES=10-19", 100, RangeSet::ranges, {{10, 10}}},
      {"bytes=50-", 100, RangeSet::ranges, {{50, 50}}},
      {"bytes=-30", 100, RangeSet::ranges, {{70, 30}}},
      {"bytes=-300", 100, RangeSet::ranges, {{0, 100}}},       // suffix longer than the file
      {"bytes=90-500", 100, RangeSet::ranges, {{90, 10}}},     // end cut to the file
      {"bytes= 0-1 ,\t5-6, ,", 100, RangeSet::ranges, {{0, 2}, {5, 2}}},
      {"bytes=20-29,0-9", 100, RangeSet::ranges, {{20, 10}, {0, 10}}},  // order kept
      {"bytes=0-9,10-19", 100, RangeSet::ranges, {{0, 10}, {10, 10}}},  // touching is fine
      {"bytes=0-9,200-300", 100, RangeSet::ranges, {{0, 10}}},          // one outside dropped
      {"bytes=99999999999999999999999-", 100, RangeSet::unsatisfiable},
      {"bytes=0-99999999999999999999999", 100, RangeSet::ranges, {{0, 100}}},
      {"bytes=-99999999999999999999999", 100, RangeSet::ranges, {{0, 100}}},
      {"bytes=18446744073709551615-", kMax, RangeSet::unsatisfiable},
      {"bytes=18446744073709551614-", kMax, RangeSet::ranges, {{kMax - 1, 1}}},
      {"bytes=0-", kMax, RangeSet::ranges, {{0, kMax}}},
      {"bytes=-1", kMax, RangeSet::ranges, {{kMax - 1, 1}}},
      {"bytes=100-", 100, RangeSet::unsatisfiable},
      {"bytes=100-200,300-", 100, RangeSet::unsatisfiable},
      {"bytes=-0", 100, RangeSet::unsatisfiable},
      {"bytes=0-", 0, RangeSet::unsatisfiable},
      {"bytes=-5", 0, RangeSet::unsatisfiable},
      {"bytes=5-4", 100, RangeSet::ignore},
      {"bytes=0-1,5-4", 100, RangeSet::ignore},
      {"bytes=", 100, RangeSet::ignore},
      {"bytes=,", 100, RangeSet::ignore},
      {"bytes=-", 100, RangeSet::ignore},
      {"bytes=1", 100, RangeSet::ignore},
      {"bytes=+1-2", 100, RangeSet::ignore},
      {"bytes=1-+2", 100, RangeSet::ignore},
      {"bytes=--1", 100, RangeSet::ignore},
      {"bytes=0x10-20", 100, RangeSet::ignore},
      {"bytes=1-2-3", 100, RangeSet::ignore},
      {"bytes=1\0-2"s, 100, RangeSet::ignore},
      {"bytes 0-1", 100, RangeSet::ignore},
      {"items=0-1", 100, RangeSet::ignore},
      {"bytes=0-50,40-60", 100, RangeSet::ignore},              // overlapping
      {"bytes=0-9,-95", 100, RangeSet::ignore},                 // overlapping through a suffix
      {"bytes=0-0,0-0", 100, RangeSet::ignore},
      {manyRanges(100), 1000, RangeSet::ranges},
      {manyRanges(101), 1000, RangeSet::ignore},
      {manyRanges(1000), 10000, RangeSet::ignore},
  };
  for (const RangeCase& c : cases) {
    const RangeSet got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header << " of " << c.size;
    // The manyRanges rows have no list, so only their kind is checked here; the count is checked
    // after the loop.
    if (c.kind == RangeSet::ranges && !c.list.empty()) {
      EXPECT_EQ(got.list, c.list) << c.header;
    }
    // Every kind other than ranges must carry an empty list.
    if (c.kind != RangeSet::ranges) {
      EXPECT_TRUE(got.list.empty()) << c.header;
    }
  }
  EXPECT_EQ(ParseRange(manyRanges(100), 1000).list.size(), 100u);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string kLastMod = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
// The same moment plus one second, written in the obsolete RFC 850 form, so date parsing must
// accept that format too.
const std::string kLater = "Sunday, 06-Nov-94 08:49:38 GMT";

// A baseline request for a 1000-byte text file with a known mtime and boundary "B"; each test
// changes single fields from here.
ServeRequest get(std::string_view method = "GET") {
  ServeRequest r;
  r.method = method;
  r.mtimeSec = kMtime;
  r.size = 1000;
  r.contentType = "text/plain; charset=utf-8";
  r.boundary = "B";
  return r;
}

// Whole header vectors are compared, so the order Last-Modified, Accept-Ranges, Content-Type,
// Content-Length is part of what is tested.
TEST(DecideServe, WholeFile) {
  const ServeDecision d = DecideServe(get());
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.contentLength, 1000u);
  EXPECT_EQ(d.headers, (Headers{{"Last-Modified", kLastMod},
                                {"Accept-Ranges", "bytes"},
                                {"Content-Type", "text/plain; charset=utf-8"},
                                {"Content-Length", "1000"}}));
}

// If-Unmodified-Since is checked first and gives 412 for any method. If-Modified-Since gives 304
// only for GET and HEAD, and after that Range is considered for GET and HEAD. An unparseable date
// makes either condition count as absent, and an mtime of 0 does the same for If-Modified-Since.
// If-Range honours the range only when its date equals Last-Modified exactly; a later or earlier
// date, or an entity tag, falls back to 200 even for an unsatisfiable range.
TEST(DecideServe, Conditions) {
  struct Case {
    const char* name;
    ServeRequest r;
    int status;
  };
  // Copies the baseline for the given method and lets the lambda set the fields under test.
  auto with = [](std::string_view method, auto set) {
    ServeRequest r = get(method);
    set(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"ims_equal", with("GET", [&](ServeRequest& r) { r.ifModifiedSince = kLastMod; }), 304},
      {"ims_later", with("HEAD", [&](ServeRequest& r) { r.ifModifiedSince = kLater; }), 304},
      {"ims_earlier", with("GET", [&](ServeRequest& r) { r.ifModifiedSince = kEarlier; }), 200},
      {"ims_post", with("POST", [&](ServeRequest& r) { r.ifModifiedSince = kLastMod; }), 200},
      {"ims_bad_date", with("GET", [&](ServeRequest& r) { r.ifModifiedSince = "yesterday"; }), 200},
      {"ims_unknown_mtime", with("GET", [&](ServeRequest& r) {
         r.ifModifiedSince = kLater;
         r.mtimeSec = 0;
       }), 200},
      {"ius_earlier", with("GET", [&](ServeRequest& r) { r.ifUnmodifiedSince = kEarlier; }), 412},
      {"ius_earlier_post", with("POST", [&](ServeRequest& r) { r.ifUnmodifiedSince = kEarlier; }), 412},
      {"ius_equal", with("GET", [&](ServeRequest& r) { r.ifUnmodifiedSince = kLastMod; }), 200},
      {"ius_bad_date", with("GET", [&](ServeRequest& r) { r.ifUnmodifiedSince = "x"; }), 200},
      {"ius_before_ims", with("GET", [&](ServeRequest& r) {
         r.ifUnmodifiedSince = kEarlier;
         r.ifModifiedSince = kLater;
       }), 412},
      {"ims_before_range", with("GET", [&](ServeRequest& r) {
         r.ifModifiedSince = kLastMod;
         r.range = "bytes=0-9";
       }), 304},
      {"range", with("GET", [&](ServeRequest& r) { r.range = "bytes=0-99"; }), 206},
      {"range_head", with("HEAD", [&](ServeRequest& r) { r.range = "bytes=0-99"; }), 206},
      {"range_post_ignored", with("POST", [&](ServeRequest& r) { r.range = "bytes=0-99"; }), 200},
      {"if_range_equal", with("GET", [&](ServeRequest& r) {
         r.range = "bytes=0-99";
         r.ifRange = kLastMod;
       }), 206},
      {"if_range_later", with("GET", [&](ServeRequest& r) {
         r.range = "bytes=0-99";
         r.ifRange = kLater;
       }), 200},
      {"if_range_earlier", with("GET", [&](ServeRequest& r) {
         r.range = "bytes=0-99";
         r.ifRange = kEarlier;
       }), 200},
      {"if_range_etag", with("GET", [&](ServeRequest& r) {
         r.range = "bytes=0-99";
         r.ifRange = "\"abc\"";
       }), 200},
      {"if_range_unsatisfiable", with("GET", [&](ServeRequest& r) {
         r.range = "bytes=5000-";
         r.ifRange = kEarlier;
       }), 200},
      {"unsatisfiable", with("GET", [&](ServeRequest& r) { r.range = "bytes=1000-"; }), 416},
      {"malformed_range", with("GET", [&](ServeRequest& r) { r.range = "bytes=5-4"; }), 200},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideServe(c.r).status, c.status) << c.name;
}

TEST(DecideServe, HeadersPerStatus) {
  ServeRequest r = get();
  r.ifModifiedSince = kLastMod;
  EXPECT_EQ(DecideServe(r).headers, (Headers{{"Last-Modified", kLastMod}}));  // 304: no type or length

  r = get();
  r.range = "bytes=-0";
  ServeDecision d = DecideServe(r);
  EXPECT_EQ(d.status, 416);
  EXPECT_EQ(d.headers, (Headers{{"Last-Modified", kLastMod}, {"Content-Range", "bytes */1000"}}));

  r = get();
  r.range = "bytes=990-";
  d = DecideServe(r);
  EXPECT_EQ(d.status, 206);
  EXPECT_FALSE(d.multipart);
  EXPECT_EQ(d.ranges, (std::vector<ByteRange>{{990, 10}}));
  EXPECT_EQ(d.headers, (Headers{{"Last-Modified", kLastMod},
                                {"Accept-Ranges", "bytes"},
                                {"Content-Range", "bytes 990-999/1000"},
                                {"Content-Type", "text/plain; charset=utf-8"},
                                {"Content-Length", "10"}}));

  r = get();
  r.mtimeSec = 0;  // unknown time: no Last-Modified
  // Last-Modified would otherwise come first, so Accept-Ranges heading the list shows it was left
  // out.
  EXPECT_EQ(DecideServe(r).headers.front().first, "Accept-Ranges");
}

// The multipart/byteranges body as the server sends it: part headers,
// range bytes, trailer. Its length must be the announced Content-Length.
TEST(DecideServe, SeveralRangesHaveAnExactLength) {
  // Repeating letters make each range recognisable: offset 0 is 'a' and offset 997 is 'j'.
  std::string file(1000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  // Run with and without a type, since an empty type drops the Content-Type line from every part
  // and so changes the length.
  for (std::string_view type : {"text/plain; charset=utf-8", ""}) {
    ServeRequest r = get();
    r.contentType = type;
    // On 1000 bytes this yields {0, 2} and {997, 3}; two ranges make the body multipart.
    r.range = "bytes=0-1,-3";
    r.boundary = "3d6b6a416f9b5";
    const ServeDecision d = DecideServe(r);
    ASSERT_EQ(d.status, 206);
    ASSERT_TRUE(d.multipart);
    std::string body;
    for (std::size_t i = 0; i < d.ranges.size(); ++i) {
      // The index is passed because, as the expected body shows, every part after the first opens
      // with the CRLF that ends the previous range.
      body += ByteRangesPartHeader(r.boundary, type, d.ranges[i], r.size, i);
      body += file.substr(d.ranges[i].start, d.ranges[i].length);
    }
    body += ByteRangesTrailer(r.boundary);
    EXPECT_EQ(d.contentLength, body.size());
    EXPECT_EQ(d.headers.back(), (std::pair<std::string, std::string>{"Content-Length", std::to_string(body.size())}));
    // Index 2 follows Last-Modified and Accept-Ranges.
    EXPECT_EQ(d.headers[2], (std::pair<std::string, std::string>{"Content-Type",
                                                                 "multipart/byteranges; boundary=3d6b6a416f9b5"}));
    const std::string typeLine = type.empty() ? "" : "Content-Type: " + std::string(type) + "\r\n";
    EXPECT_EQ(body, "--3d6b6a416f9b5\r\n" + typeLine + "Content-Range: bytes 0-1/1000\r\n\r\nab"
                    "\r\n--3d6b6a416f9b5\r\n" + typeLine + "Content-Range: bytes 997-999/1000\r\n\r\njkl"
                    "\r\n--3d6b6a416f9b5--\r\n");
  }
}

// Two calls must differ, and each must be 32 lower-case hex characters.
TEST(NewRangeBoundary, FreshHex) {
  auto a = NewRangeBoundary(), b = NewRangeBoundary();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace lanternwick::http
