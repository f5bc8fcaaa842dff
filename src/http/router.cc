/*
 * Normalizes request paths and dispatches them. Serve rejects "*", redirects any path whose clean
 * form differs from it, then looks up the exact path, falling back to the "/" handler and then to
 * NotFound. EscapePath makes the redirect's Location fit to send.
 */
#include "http/router.h"

#include "platform/paths.h"

namespace lanternwick::http {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = platform::CleanSlash(rooted);
  // Re-adding the slash means "/docs/" is served as it is rather than being redirected to "/docs".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) !=
                          std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // Two uppercase hex digits are taken from the byte's high and low halves, so a space (0x20)
      // becomes "%20".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void NotFound(Request&, Response& resp) { resp.Error(404, "404 page not found"); }

void Router::Handle(std::string path, Handler h) { routes[std::move(path)] = std::move(h); }

void Router::Serve(Request& req, Response& resp) const {
  if (req.Path() == "*") {  // "OPTIONS *" names the server, not a page
    resp.Set("Connection", "close");
    resp.Error(400, "Bad Request");
    return;
  }
  const std::string clean = CleanRequestPath(req.Path());
  // The comparison is made on the decoded path, so the Location is re-escaped and the raw query is
  // appended unchanged.
  if (clean != req.Path()) {
    std::string location = EscapePath(clean);
    if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
    resp.Redirect(301, location);
    return;
  }
  auto it = routes.find(req.Path());
  // Any path with no handler of its own goes to "/" when that is registered.
  if (it == routes.end()) it = routes.find(std::string_view("/"));
  if (it == routes.end()) return NotFound(req, resp);
  it->second(req, resp);
}

Handler Router::AsHandler() const {
  return [this](Request& req, Response& resp) { Serve(req, resp); };
}

}  // namespace lanternwick::http
