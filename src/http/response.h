// Response is what a handler fills in: a status, header fields in order, and
// a body that is either bytes in memory or pieces of one open file (with
// literal text between them, as multipart/byteranges needs). The server
// writes it after the handler returns, streaming file pieces in chunks, so a
// large download never sits in memory. The server sets Content-Length
// itself from the body; a value set by a handler is ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/cookies.h"
#include "http/request.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace lanternwick::http {

// One stretch of a streamed body: literal text, or length bytes of the file
// from offset.
struct BodyPiece {
  std::string text;
  bool fromFile = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static BodyPiece Text(std::string t) { return BodyPiece{std::move(t), false, 0, 0}; }
  static BodyPiece FileRange(std::uint64_t offset, std::uint64_t length) {
    return BodyPiece{{}, true, offset, length};
  }
};

class Response {
 public:
  int Status() const { return status; }
  void SetStatus(int s) { status = s; }

  // Replaces every field of that name (any letter case) with one, kept
  // where the first of them was.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // The first value of the field, "" when there is none.
  std::string_view Get(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<Header>& Headers() const { return headers; }

  // The body in memory; replaces any earlier body (file pieces included).
  void SetBody(std::string body);
  void Append(std::string_view bytes) { body.append(bytes); }
  const std::string& Body() const { return body; }
  // A streamed body: the pieces, in order, read from file when fromFile.
  void SetFileBody(std::shared_ptr<platform::UniqueFd> file, std::vector<BodyPiece> pieces);
  bool HasFileBody() const { return file != nullptr; }
  const std::shared_ptr<platform::UniqueFd>& File() const { return file; }
  const std::vector<BodyPiece>& Pieces() const { return pieces; }
  // The length of the body in bytes, whichever kind it is.
  std::uint64_t BodyLength() const;

  // The plain-text error answer: status, "message\n", Content-Type
  // "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and no
  // Content-Length left over from earlier.
  void Error(int status, std::string_view message);
  // A redirect (301, 302, 303, 307, 308) to location, with an empty body.
  void Redirect(int status, std::string_view location);
  // Adds a Set-Cookie field; fails (adding nothing) on a name, value or
  // path that cannot be sent.
  Result<> SetCookie(const http::SetCookie& cookie);

 private:
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::shared_ptr<platform::UniqueFd> file;  // set for a streamed body
  std::vector<BodyPiece> pieces;
};

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace lanternwick::http
