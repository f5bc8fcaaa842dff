/*
 * Builds a Request from its parsed request line and headers, and gives handlers case-insensitive
 * header lookup, query and cookie access, and a body that is read once under a cap. Make splits
 * the target into host, decoded path and raw query. The body comes from a BodySource set
 * afterwards with SetBodySource, or with SetBody, which wraps a string in a StringSource. ReadForm
 * and ReadMultipart both read through the same ReadBody loop, so bodyDone and bodyTooLarge are
 * shared by every kind of read, and only the first read sees the bytes.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "http/cookies.h"

namespace lanternwick::http {

namespace {

// Size of the pieces StringSource hands out: 256 << 10 is 262144 bytes, so a 600000-byte string
// comes as 262144, 262144 and 75712 bytes, then an empty piece.
constexpr std::size_t kBodyChunk = 256 << 10;

// Case folding is ASCII only: just A–Z are lowered, so bytes above 127 must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// -1 marks a byte that is not a hex digit, which decodePath treats as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding for a path: "+" stays "+".
Result<std::string> decodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two hex digits after it, so "%4" at the end or "%zz" fails the whole path
    // instead of being passed through.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return platform::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// The pairs of a query string that decode; a pair with a bad escape is
// left out and the rest still count.
Values lenientQuery(std::string_view q) {
  Values out;
  // Each '&'-separated pair is parsed on its own, so "a=1&b=%zz&c=3" still yields a and c.
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (auto v = ParseURLEncoded(pair)) out.Append(*v);
  }
  return out;
}

class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string s) : data(std::move(s)) {}
  Result<std::string_view> Next() override {
    // At the end pos equals data.size(), so n is 0 and the empty piece tells the reader the body
    // is over; later calls keep returning an empty piece.
    const std::size_t n = std::min(kBodyChunk, data.size() - pos);
    const std::string_view piece(data.data() + pos, n);
    pos += n;
    return piece;
  }

 private:
  std::string data;
  std::size_t pos = 0;
};

}  // namespace

Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Result<Request> Request::Make(std::string method, std::string target, std::vector<http::Header> headers,
                              std::string remoteAddr, bool tls, int version) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.remoteAddr = std::move(remoteAddr);
  r.tls = tls;
  r.version = version;
  // The Host header is the default; an absolute-form target below overrides it.
  r.host = std::string(r.Header("Host"));

  std::string_view t = r.target;
  // "*" (as in "OPTIONS *") keeps no query and skips decoding.
  if (t == "*") {
    r.path = "*";
    return r;
  }
  if (t.empty()) return platform::Fail("invalid request target");
  if (t[0] != '/') {
    // Absolute form, as proxies send it: the authority names the host.
    const std::size_t colon = t.find("://");
    if (colon == std::string_view::npos ||
        !(equalFold(t.substr(0, colon), "http") || equalFold(t.substr(0, colon), "https"))) {
      return platform::Fail("invalid request target");
    }
    t.remove_prefix(colon + 3);
    const std::size_t end = std::min(t.find('/'), t.find('?'));
    r.host = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
  }
  const std::size_t q = t.find('?');
  // The query stays percent-encoded; only the path is decoded here.
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  auto path = decodePath(t.substr(0, q));
  if (!path) return path.error();
  r.path = *std::move(path);
  return r;
}

std::string Request::Query(std::string_view name) const {
  return lenientQuery(rawQuery).First(name);
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  return FirstCookie(HeaderValues("Cookie"), name);
}

std::optional<std::uint64_t> Request::ContentLength() const {
  const std::string_view v = Header("Content-Length");
  // At most nineteen digits keep n within 64 bits, since the largest, 9999999999999999999, is
  // below 2^64. Longer values, signs or spaces give nullopt, the same as no header.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void Request::SetBodySource(std::unique_ptr<BodySource> src) {
  body = std::move(src);
  // A null source means there is no body, so a read succeeds at once with nothing.
  bodyDone = body == nullptr;
}

void Request::SetBody(std::string b) { SetBodySource(std::make_unique<StringSource>(std::move(b))); }

Result<> Request::ReadBody(std::uint64_t cap, const std::function<Result<>(std::string_view)>& sink) {
  // After a full read, or with no source, a later read returns success without touching the
  // source.
  if (bodyDone) return {};
  // This is checked before any read, so a body declared too large is refused without being
  // consumed.
  if (auto declared = ContentLength(); declared && *declared > cap) {
    bodyTooLarge = true;
    return platform::Fail(std::string(kBodyTooLarge));
  }
  std::uint64_t total = 0;
  for (;;) {
    auto piece = body->Next();
    if (!piece) return piece.error();
    if (piece->empty()) break;
    total += piece->size();
    // The cap is checked before the sink sees the piece: with cap 100 and pieces of 60 and 60, the
    // sink gets the first 60, the read fails on the second, and bodyDone stays false.
    if (total > cap) {
      bodyTooLarge = true;
      return platform::Fail(std::string(kBodyTooLarge));
    }
    if (auto r = sink(*piece); !r) return r;
  }
  bodyDone = true;
  return {};
}

Result<std::string> Request::ReadBody(std::uint64_t cap) {
  std::string out;
  auto r = ReadBody(cap, [&](std::string_view piece) -> Result<> {
    out.append(piece);
    return {};
  });
  if (!r) return r.error();
  return out;
}

Result<Values> Request::ReadForm(std::uint64_t cap) {
  Values form;
  // Only these methods have their body read; for any other method the form holds just the query.
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    auto type = ParseMediaType(Header("Content-Type"));
    if (type && type->type == "application/x-www-form-urlencoded") {
      auto body = ReadBody(cap);
      if (!body) return body.error();
      auto values = ParseURLEncoded(*body);
      if (!values) return values.error();
      form = *std::move(values);
    }
  }
  // Unlike Query, this needs the whole query to decode; one bad escape fails the form.
  auto query = ParseURLEncoded(rawQuery);
  if (!query) return query.error();
  form.Append(*query);
  return form;
}

Result<> Request::ReadMultipart(std::uint64_t cap, PartSink& sink, MultipartLimits limits) {
  auto boundary = FormDataBoundary(Header("Content-Type"));
  if (!boundary) return boundary.error();
  // The parser gets each piece as ReadBody pulls it, so the body is never held whole; Finish is
  // reached only when every piece was accepted.
  MultipartParser parser(*std::move(boundary), sink, limits);
  if (auto r = ReadBody(cap, [&](std::string_view piece) { return parser.Feed(piece); }); !r) return r;
  return parser.Finish();
}

}  // namespace lanternwick::http

namespace lanternwick::http {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  // Bracketed form: "[::1]:80" gives host "::1" and port "80"; the "]" must be followed directly
  // by ':'.
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    if (host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    // The last colon splits, so ":8080" gives an empty host, while "a:b:c" is refused because its
    // host part keeps a colon.
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string ClientHost(const Request& req) {
  // An address that does not split, such as one with no port, is used whole.
  if (auto hp = SplitHostPort(req.RemoteAddr())) return hp->host;
  return req.RemoteAddr();
}

}  // namespace lanternwick::http
