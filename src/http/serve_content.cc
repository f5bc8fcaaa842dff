/*
 * Turns an open file, together with the request's conditional and Range headers, into a response.
 * It settles the content type, gets the status and headers from DecideServe, and for 200 or 206
 * gives the response a list of body pieces that refer to the file. The only read here is the
 * sniffing one; the pieces carry offsets and lengths for the server to stream.
 */
#include "http/serve_content.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "http/mime.h"
#include "http/ranges.h"
#include "platform/files.h"

namespace lanternwick::http {

namespace {

// Up to kSniffLen bytes from the start of the file.
Result<std::string> readHead(int fd, std::uint64_t size) {
  // The buffer is sized to the smaller of the file size and kSniffLen, then cut to what the read
  // returned, so a short read gives a shorter head.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffLen)), '\0');
  auto got = platform::ReadAt(fd, head, 0, "");
  if (!got) return std::move(got).error();
  head.resize(*got);
  return head;
}

}  // namespace

void ServeContent(const Request& req, Response& resp, platform::UniqueFd file, std::string_view name,
                  std::int64_t mtimeSec, std::uint64_t size) {
  std::string type(resp.Get("Content-Type"));
  // Precedence: a type the handler set, then the name's extension, then sniffing the first bytes.
  if (type.empty()) type = TypeByExtension(name);
  if (type.empty()) {
    auto head = readHead(file.Get(), size);
    if (!head) return resp.Error(500, "Internal Server Error");
    type = SniffContentType(*head);
  }
  std::string boundary;
  // Several ranges need a comma, so a boundary is made only then; with one range or none it stays
  // empty.
  if (req.Header("Range").find(',') != std::string_view::npos) {
    auto b = NewRangeBoundary();
    if (!b) return resp.Error(500, "Internal Server Error");
    boundary = *std::move(b);
  }

  ServeDecision d = DecideServe(ServeRequest{
      .method = req.Method(),
      .range = req.Header("Range"),
      .ifRange = req.Header("If-Range"),
      .ifModifiedSince = req.Header("If-Modified-Since"),
      .ifUnmodifiedSince = req.Header("If-Unmodified-Since"),
      .mtimeSec = mtimeSec,
      .size = size,
      .contentType = type,
      .boundary = boundary,
  });
  if (d.status == 416) {
    // Error sets the plain-text body, and the decision's headers are applied to it below.
    resp.Error(416, "invalid range: failed to overlap");
  } else if (d.status == 304 || d.status == 412) {
    // These answers carry no body, so the type and any earlier body are dropped.
    resp.Del("Content-Type");
    resp.SetStatus(d.status);
    resp.SetBody({});
  }
  for (auto& [k, v] : d.headers) {
    if (k != "Content-Length") resp.Set(k, v);  // the server counts the body itself
  }
  // 304, 412 and 416 end here without the file being attached to the response.
  if (d.status != 200 && d.status != 206) return;

  resp.SetStatus(d.status);
  std::vector<BodyPiece> pieces;
  if (d.status == 200) {
    pieces.push_back(BodyPiece::FileRange(0, size));
  } else if (!d.multipart) {
    pieces.push_back(BodyPiece::FileRange(d.ranges[0].start, d.ranges[0].length));
  } else {
    // Each range is preceded by its part header, and a single trailer follows the last range.
    for (std::size_t i = 0; i < d.ranges.size(); ++i) {
      pieces.push_back(BodyPiece::Text(ByteRangesPartHeader(boundary, type, d.ranges[i], size, i)));
      pieces.push_back(BodyPiece::FileRange(d.ranges[i].start, d.ranges[i].length));
    }
    pieces.push_back(BodyPiece::Text(ByteRangesTrailer(boundary)));
  }
  resp.SetFileBody(std::make_shared<platform::UniqueFd>(std::move(file)), std::move(pieces));
}

}  // namespace lanternwick::http
