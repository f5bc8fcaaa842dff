/*
 * Decides whether a request may be treated as coming from the service's own pages, and wraps
 * handlers with that check and with fixed security headers. sameOrigin reads the Origin and
 * Sec-Fetch-Site headers. It parses Origin with a small URL parser that yields the lower-cased
 * scheme, whether userinfo was present, and the host with its port, then compares that host
 * case-insensitively with the Host header. A literal "null" origin is accepted only on TLS between
 * loopback addresses, which secureLoopbackRequest tests with inet_pton. RequireSameOrigin applies
 * the check only to methods that isSafeMethod rejects.
 */
#include "security/same_origin.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace lanternwick::security {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns an empty view when s is all whitespace; this also keeps the npos from find_last_not_of
// out of the length.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : lower(c) - 'a' + 10; }

// Every "%" is followed by two hex digits.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  return true;
}

// An empty port, or ":" and digits.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return p.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// The host of an authority, decoded; nullopt when a character may not stand
// in a host, an escape is malformed, a bracket is unclosed or the port is
// not digits.
std::optional<std::string> parseHost(std::string_view h) {
  // A bracketed host looks for its port after the last "]", so the colons inside "[::1]:8443" are
  // not read as a port. An unbracketed host treats everything from its last ":" as the port.
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(h.substr(close + 1))) return std::nullopt;
  } else if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(h.substr(colon))) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(h[i]);
    if (c == '%') {
      // Only non-ASCII bytes and "%25" (a zone's "%") may be escaped here.
      if (i + 2 >= h.size() || !isHex(h[i + 1]) || !isHex(h[i + 2])) return std::nullopt;
      // Two hex digits make one byte, so "%C3" adds 0xC3 and "%25" adds "%"; i then skips both
      // digits.
      const int v = hexValue(h[i + 1]) * 16 + hexValue(h[i + 2]);
      if (v < 0x80 && v != '%') return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    const bool allowed = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr;
    if (!allowed || c == 0) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

struct OriginURL {
  std::string scheme;  // lower case; "" when there is none
  bool hasUser = false;
  std::string host;    // with its port as written; "" without an authority
};

// Parses an absolute URL as browsers write origins. nullopt for control
// bytes, a ":" with no scheme before it, malformed escapes or a bad host.
std::optional<OriginURL> parseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    if (!validEscapes(raw.substr(hash + 1))) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  OriginURL u;
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (later && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      for (char s : raw.substr(0, i)) u.scheme += lower(s);
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is dropped without its escapes being checked, whereas the escapes in the path and
  // fragment are checked.
  rest = rest.substr(0, rest.find('?'));
  if (!u.scheme.empty() && !rest.starts_with("/")) return u;  // opaque: "https:x"
  if (u.scheme.empty()) {
    // A relative reference: its first segment may not hold a colon.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" ends the userinfo, so "a@b@h" leaves host "h" and sets hasUser, which
    // sameOrigin refuses.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return std::nullopt;
    u.host = *std::move(host);
  }
  if (!validEscapes(rest)) return std::nullopt;
  return u;
}

// Whether text is an IP address (IPv4 dotted quad or IPv6 without zone) in
// the loopback range: 127.0.0.0/8, ::1, or ::ffff:127.x.x.x.
bool isLoopbackIP(const std::string& text) {
  unsigned char b[16];
  // inet_pton returns 1 only when the whole text parses. An IPv4 address counts as loopback when
  // its first byte is 127, and b has room for either form.
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kLoopback, 16) == 0) return true;
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

}  // namespace

bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool secureLoopbackRequest(const http::Request& req) {
  if (!req.TLS()) return false;
  std::string host = req.Host();
  // When SplitHostPort succeeds, only its host part is compared; otherwise Host is used as it
  // stands.
  if (auto hp = http::SplitHostPort(host)) host = hp->host;
  auto remote = http::SplitHostPort(req.RemoteAddr());
  if (!remote) return false;
  if (!equalFold(host, "localhost") && !isLoopbackIP(host)) return false;
  return isLoopbackIP(remote->host);
}

bool sameOrigin(const http::Request& req) {
  const std::string_view origin = trimSpace(req.Header("Origin"));
  const std::string_view fetchSite = req.Header("Sec-Fetch-Site");
  // A "null" origin passes only when the browser also reports same-origin and the request is TLS
  // between loopback addresses.
  if (origin == "null") return equalFold(fetchSite, "same-origin") && secureLoopbackRequest(req);
  if (equalFold(fetchSite, "cross-site")) return false;
  // A request that has no Origin and is not marked cross-site passes, which admits clients that
  // send neither header.
  if (origin.empty()) return true;
  auto u = parseURL(origin);
  if (!u) return false;
  return u->scheme == "https" && !u->hasUser && equalFold(u->host, req.Host());
}

http::Handler RequireSameOrigin(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& resp) {
    // Safe methods skip the origin check entirely. A refused request ends here, and next is never
    // called for it.
    if (isSafeMethod(req.Method()) || sameOrigin(req)) return next(req, resp);
    resp.Error(403, "Cross-site request denied");
  };
}

http::Handler SecurityHeaders(std::string csp, http::Handler next) {
  // The closure owns csp and next. The headers are set before next runs, so they are already in
  // place when next writes its response.
  return [csp = std::move(csp), next = std::move(next)](http::Request& req, http::Response& resp) {
    resp.Set("X-Content-Type-Options", "nosniff");
    resp.Set("X-Frame-Options", "DENY");
    resp.Set("Referrer-Policy", "no-referrer");
    resp.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    resp.Set("Content-Security-Policy", csp);
    resp.Set("Cache-Control", "no-store");
    next(req, resp);
  };
}

}  // namespace lanternwick::security
