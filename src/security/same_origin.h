// The two layers both web services put around their routers: the security
// headers on every response, and inside them the same-origin guard, which
// lets a state-changing request through only when its Origin and
// Sec-Fetch-Site headers show it came from the service's own pages, or
// carry no origin information at all (non-browser clients). Both are pure
// functions of the request and may run on any number of requests at once.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace lanternwick::security {

// Content-Security-Policy values: the console shows its MFA QR code as a
// data: image; the portal allows none.
inline constexpr std::string_view kConsoleContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
inline constexpr std::string_view kPortalContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'";

// True exactly for "GET", "HEAD", "OPTIONS" and "TRACE" (case-sensitive).
bool isSafeMethod(std::string_view method);
// True when the request may be taken as coming from the service's own pages.
bool sameOrigin(const http::Request& req);
// True for a TLS request from a loopback address to "localhost" or a
// loopback address.
bool secureLoopbackRequest(const http::Request& req);

// Calls next for safe methods and same-origin requests; refuses the rest
// with 403 "Cross-site request denied" without calling next.
http::Handler RequireSameOrigin(http::Handler next);
// Sets the six security headers (X-Content-Type-Options, X-Frame-Options,
// Referrer-Policy, Permissions-Policy, Content-Security-Policy = csp,
// Cache-Control), each replacing any earlier value, then calls next.
http::Handler SecurityHeaders(std::string csp, http::Handler next);

}  // namespace lanternwick::security
