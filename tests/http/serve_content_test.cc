/*
 * Tests ServeContent by writing the content to a temporary file, opening it read-only and handing
 * the descriptor, a name, a fixed modification time and the size to it along with a synthetic
 * request. The returned Response is then inspected. The cases cover the plain 200 answer and its
 * headers, and the content type taken from the name, then from the bytes, unless the response
 * already carries one. They also cover single, multiple and unsatisfiable byte ranges, and date
 * conditions. rendered() rebuilds the bytes that would be sent, so range bodies can be compared as
 * plain strings.
 */
#include "http/serve_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "http/http_date.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

namespace lanternwick::http {
namespace {

// Every ServeContent call gets this modification time, so Last-Modified and the date conditions
// can be computed from it with FormatHTTPDate.
constexpr std::int64_t kMtime = 1700000000;

class ServeContentTest : public testing::Test {
 protected:
  // Serves a file holding content, named name, to a request with headers.
  Response serve(const std::string& name, const std::string& content, std::vector<Header> headers,
                 std::string method = "GET", Response resp = {}) {
    // Every call overwrites the same file "f"; the name argument only feeds type detection and
    // never names the file on disk.
    const auto path = dir.Path() / "f";
    EXPECT_TRUE(platform::WriteFile(path, content));
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.Valid());
    auto req = Request::Make(method, "/download", std::move(headers));
    // resp is taken by value so a caller can preset headers, as the custom Content-Type case does,
    // and gets the filled response back; content.size() is the declared file size.
    ServeContent(*req, resp, std::move(fd), name, kMtime, content.size());
    return resp;
  }
  // The body the server would send: text pieces and file ranges in order.
  static std::string rendered(const Response& r) {
    // Responses without a file body, such as the 416 answer, carry their whole payload in Body().
    if (!r.HasFileBody()) return r.Body();
    std::string out;
    for (const BodyPiece& p : r.Pieces()) {
      if (!p.fromFile) {
        out += p.text;
        continue;
      }
      // pread reads at the piece's own offset without moving the descriptor, so pieces can be read
      // in any order; for bytes=2-5 the expected text is "2345".
      std::string part(p.length, '\0');
      EXPECT_EQ(::pread(r.File()->Get(), part.data(), part.size(), static_cast<off_t>(p.offset)),
                static_cast<ssize_t>(p.length));
      out += part;
    }
    return out;
  }

  testing_util::TempDir dir;
  // 36 bytes, one character per offset: offsets 33-35 are "xyz", and Content-Range totals read
  // /36.
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";
};

TEST_F(ServeContentTest, WholeFileWithTypeAndDate) {
  Response r = serve("notes.txt", digits, {});
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("Last-Modified"), FormatHTTPDate(kMtime));
  EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.BodyLength(), digits.size());
  EXPECT_EQ(rendered(r), digits);
}

TEST_F(ServeContentTest, TypeFromContentWhenNameSaysNothing) {
  EXPECT_EQ(serve("page", "<!DOCTYPE html><p>x", {}).Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(serve("blob.unknownext", std::string("\x00\x01\x02\x03", 4), {}).Get("Content-Type"),
            "application/octet-stream");
  Response preset;
  preset.Set("Content-Type", "application/x-custom");
  EXPECT_EQ(serve("notes.txt", digits, {}, "GET", std::move(preset)).Get("Content-Type"), "application/x-custom");
}

TEST_F(ServeContentTest, Ranges) {
  Response one = serve("notes.txt", digits, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(one.Status(), 206);
  EXPECT_EQ(one.Get("Content-Range"), "bytes 2-5/36");
  EXPECT_EQ(rendered(one), "2345");

  // Two ranges: 0-1 and the last three bytes, which resolve to 33-35 of 36. The boundary is taken
  // from Content-Type and the whole multipart body must match exactly.
  Response many = serve("notes.txt", digits, {{"Range", "bytes=0-1,-3"}});
  EXPECT_EQ(many.Status(), 206);
  const std::string type(many.Get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string body = rendered(many);
  EXPECT_EQ(many.BodyLength(), body.size());
  EXPECT_EQ(body, "--" + boundary +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/36\r\n\r\n01"
                      "\r\n--" + boundary +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 33-35/36\r\n\r\nxyz"
                      "\r\n--" + boundary + "--\r\n");

  // Start 100 lies past the 36-byte end, so no range overlaps and the answer is 416 with a text
  // body and no file.
  Response none = serve("notes.txt", digits, {{"Range", "bytes=100-"}});
  EXPECT_EQ(none.Status(), 416);
  EXPECT_EQ(none.Get("Content-Range"), "bytes */36");
  EXPECT_EQ(none.Body(), "invalid range: failed to overlap\n");
  EXPECT_FALSE(none.HasFileBody());
}

TEST_F(ServeContentTest, Conditions) {
  // A date equal to the modification time counts as not modified; the 304 carries neither
  // Content-Type nor body.
  Response notModified = serve("notes.txt", digits, {{"If-Modified-Since", FormatHTTPDate(kMtime)}});
  EXPECT_EQ(notModified.Status(), 304);
  EXPECT_EQ(notModified.Get("Content-Type"), "");
  EXPECT_EQ(notModified.BodyLength(), 0u);

  // One second before the modification time, so the file changed since then and the precondition
  // fails.
  Response failed = serve("notes.txt", digits, {{"If-Unmodified-Since", FormatHTTPDate(kMtime - 1)}});
  EXPECT_EQ(failed.Status(), 412);
  EXPECT_EQ(failed.BodyLength(), 0u);

  // A stale If-Range drops the range: the whole file comes back.
  Response stale = serve("notes.txt", digits, {{"Range", "bytes=0-1"}, {"If-Range", FormatHTTPDate(kMtime - 60)}});
  EXPECT_EQ(stale.Status(), 200);
  EXPECT_EQ(rendered(stale), digits);
}

}  // namespace
}  // namespace lanternwick::http
