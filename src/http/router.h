// Router sends each request to the handler registered for its exact path,
// whatever the method; "/" takes every path that has no handler of its own.
// Before any handler runs, a path that is not in clean form ("//", "." or
// ".." elements) is answered with a 301 to its clean form, query kept. A
// Router is filled before serving starts and only read afterwards, so any
// number of requests may use it at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace lanternwick::http {

class Router {
 public:
  // Registers h for path (which starts with "/"); a later call for the same
  // path replaces the earlier handler.
  void Handle(std::string path, Handler h);
  void Serve(Request& req, Response& resp) const;
  // The router as a plain handler; it refers to *this, which must outlive it.
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes;
};

// 404 "404 page not found" as plain text.
void NotFound(Request& req, Response& resp);

// The clean form of a request path: a leading "/" added, repeated "/"
// folded, "." and ".." elements resolved, and a trailing "/" kept when the
// path had one (and is not just "/").
std::string CleanRequestPath(std::string_view p);

// The path percent-encoded for a Location or a link: bytes outside the
// unreserved set, "/" and ":@!$&'()*+,;=" become %XX.
std::string EscapePath(std::string_view path);

}  // namespace lanternwick::http
