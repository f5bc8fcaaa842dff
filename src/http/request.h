// Request is one HTTP request as a handler sees it: the request line, the
// header fields in arrival order, where it came from, and its body, which
// stays on the connection until the handler asks for it with a cap of its
// own choosing. A handler owns its Request for the length of the call; the
// server builds it, tests may build one with Make and SetBody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/forms.h"
#include "http/multipart.h"
#include "platform/result.h"

namespace lanternwick::http {

using platform::Error;
using platform::Result;

struct Header {
  std::string name;
  std::string value;
};

// Where a request's body comes from. The server's source reads from the
// connection under the request's deadline; tests use a string.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body, empty at its end. The bytes stay valid
  // until the next call, so a reader takes them without a copy.
  virtual Result<std::string_view> Next() = 0;
  // Called once the handler has returned: ends any reading done ahead.
  virtual void Settle() {}
};

// The text of the error a body read returns when the body exceeds its cap.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

class Request {
 public:
  // Splits target into path and query and decodes the path. Fails on a
  // target that is neither "*", an absolute path nor an absolute URL, and on
  // bad percent-encoding in the path. remoteAddr is "host:port" with an IPv6
  // host in brackets.
  static Result<Request> Make(std::string method, std::string target, std::vector<Header> headers,
                              std::string remoteAddr = "127.0.0.1:1", bool tls = true,
                              int version = 11);

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& Method() const { return method; }
  const std::string& Target() const { return target; }  // as sent
  const std::string& Path() const { return path; }      // decoded
  const std::string& RawQuery() const { return rawQuery; }
  int Version() const { return version; }  // 10 or 11
  // The first value of the query parameter, "" when absent or undecodable.
  std::string Query(std::string_view name) const;
  // The first value of the header field, compared without letter case; ""
  // when there is none.
  std::string_view Header(std::string_view name) const;
  // Every value of the header field, in arrival order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  const std::vector<http::Header>& Headers() const { return headers; }
  // The value of the first cookie of that name, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The host the client addressed: the authority of an absolute target,
  // else the Host header, with the port when the client sent one.
  const std::string& Host() const { return host; }
  const std::string& RemoteAddr() const { return remoteAddr; }
  bool TLS() const { return tls; }
  // The Content-Length the client declared; nullopt for chunked or none.
  std::optional<std::uint64_t> ContentLength() const;

  // The whole body, at most cap bytes. A declared length over cap fails
  // before anything is read; a chunked body fails once it passes cap. The
  // error's message is kBodyTooLarge then, and BodyTooLarge() turns true.
  // A body can be read once; a second read gives what is left (nothing).
  Result<std::string> ReadBody(std::uint64_t cap);
  // The same, handing the body to sink piece by piece as it arrives; a sink
  // error stops the read and is returned as it is.
  Result<> ReadBody(std::uint64_t cap, const std::function<Result<>(std::string_view)>& sink);
  bool BodyTooLarge() const { return bodyTooLarge; }

  // The form: the fields of an application/x-www-form-urlencoded body of at
  // most cap bytes (POST, PUT and PATCH only) followed by those of the query,
  // so a body value comes first. Fails on bad escapes and over the cap.
  Result<Values> ReadForm(std::uint64_t cap);
  // Streams a multipart/form-data body of at most cap bytes through a
  // MultipartParser into sink. Fails on another content type, a bad boundary,
  // malformed parts, a body over the cap, and whatever sink returns.
  Result<> ReadMultipart(std::uint64_t cap, PartSink& sink, MultipartLimits limits = {});
  // True once the body has been read to its end (or there was none).
  bool BodyDone() const { return bodyDone; }

  // Used by the server and by tests.
  void SetBodySource(std::unique_ptr<BodySource> src);
  void SettleBody() {
    if (body) body->Settle();
  }
  void SetBody(std::string body);

 private:
  Request() = default;

  std::string method, target, path, rawQuery, host, remoteAddr;
  std::vector<http::Header> headers;
  bool tls = false;
  int version = 11;
  std::unique_ptr<BodySource> body;
  bool bodyTooLarge = false;
  bool bodyDone = true;
};

struct HostPort {
  std::string host, port;
};
// Splits "host:port", "[v6]:port" or ":port" (empty host). The port may be
// empty; the host loses its brackets. nullopt when there is no port part,
// a bracket is out of place, or an unbracketed host has a colon.
std::optional<HostPort> SplitHostPort(std::string_view addr);
// The client's host: the remote address without its port, or the whole
// address when it does not split. Sign-in limiters key on it.
std::string ClientHost(const Request& req);

}  // namespace lanternwick::http
