/*
 * Table-driven gtest checks of the security package's HTTP guards. RequireSameOrigin wraps an
 * inner handler and either calls it or writes a 403 refusal, and isSafeMethod and
 * secureLoopbackRequest are also probed directly. Each guard case builds a Request from a method,
 * headers, a remote address and a TLS flag, then checks whether the inner lambda ran. A further
 * test places SecurityHeaders outside the guard and checks the order of the headers in the
 * Response, and which of them an inner handler may overwrite.
 */
#include "security/same_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::security {
namespace {

using http::Header;
using http::Request;
using http::Response;

// One row of the guard table. pass says whether the inner handler must run. tls and remote default
// to a TLS connection from a non-loopback address, so only the rows about the "null" origin
// override them.
struct OriginCase {
  const char* name;
  std::string method;
  std::vector<Header> headers;  // Host included
  bool pass;
  bool tls = true;
  std::string remote = "203.0.113.9:50000";
};
// Lets gtest print a failing parameter by its name instead of dumping the struct.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

// Host always comes first. An empty origin or fetchSite leaves that header out entirely, so
// h(kHost, "", "cross-site") sends Sec-Fetch-Site without any Origin.
std::vector<Header> h(std::string host, std::string origin = {}, std::string fetchSite = {}) {
  std::vector<Header> out{{"Host", std::move(host)}};
  if (!origin.empty()) out.push_back({"Origin", std::move(origin)});
  if (!fetchSite.empty()) out.push_back({"Sec-Fetch-Site", std::move(fetchSite)});
  return out;
}

// kSame is the https origin matching kHost, port included; the rows below change one part of it at
// a time.
constexpr const char* kHost = "files.example.com:8443";
constexpr const char* kSame = "https://files.example.com:8443";

class GuardTest : public testing::TestWithParam<OriginCase> {};

// RequireSameOrigin lets the request through exactly when the case says so,
// and a refusal is the plain-text 403 without calling the inner handler.
TEST_P(GuardTest, PassesOrRefuses) {
  const OriginCase& c = GetParam();
  // Request::Make can fail, hence the ASSERT before it is dereferenced.
  auto req = Request::Make(c.method, "/users", c.headers, c.remote, c.tls);
  ASSERT_TRUE(req);
  bool called = false;
  Response resp;
  // RequireSameOrigin returns a Handler that is invoked at once. called records whether the
  // wrapped lambda was reached.
  RequireSameOrigin([&](Request&, Response&) { called = true; })(*req, resp);
  EXPECT_EQ(called, c.pass);
  // Only refusals are checked for content; an allowed request leaves resp as the inner lambda left
  // it.
  if (!c.pass) {
    EXPECT_EQ(resp.Status(), 403);
    EXPECT_EQ(resp.Body(), "Cross-site request denied\n");
    EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
  }
}

// The rows pin down several rules. Methods that isSafeMethod accepts pass whatever their headers
// say, and lower-case "get" is examined. Without Origin, a Sec-Fetch-Site of cross-site refuses in
// any letter case. Origin is compared with Host case-insensitively after trimming spaces and tabs,
// and scheme, userinfo and port must all match. "null" passes only with same-origin fetch site and
// secureLoopbackRequest. The last argument names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, GuardTest,
    testing::Values(
        // Safe methods are never examined.
        OriginCase{"get_cross_site", "GET", h(kHost, "https://evil.example", "cross-site"), true},
        OriginCase{"head_cross_site", "HEAD", h(kHost, "https://evil.example", "cross-site"), true},
        OriginCase{"options_bad_origin", "OPTIONS", h(kHost, "::::", "cross-site"), true},
        OriginCase{"trace_null_origin", "TRACE", h(kHost, "null"), true},
        OriginCase{"lower_case_get_is_not_safe", "get", h(kHost, "https://evil.example"), false},
        // No origin information at all: a non-browser client.
        OriginCase{"post_no_origin", "POST", h(kHost), true},
        OriginCase{"post_no_origin_cross_site", "POST", h(kHost, "", "cross-site"), false},
        OriginCase{"post_no_origin_cross_site_upper", "POST", h(kHost, "", "Cross-Site"), false},
        OriginCase{"post_no_origin_same_site", "POST", h(kHost, "", "same-site"), true},
        OriginCase{"post_no_origin_none", "POST", h(kHost, "", "none"), true},
        OriginCase{"delete_no_origin_cross_site", "DELETE", h(kHost, "", "cross-site"), false},
        // The Origin header against Host.
        OriginCase{"same_origin", "POST", h(kHost, kSame), true},
        OriginCase{"same_origin_fetch_same_origin", "POST", h(kHost, kSame, "same-origin"), true},
        OriginCase{"same_origin_but_cross_site", "POST", h(kHost, kSame, "cross-site"), false},
        OriginCase{"origin_upper_case", "POST", h(kHost, "HTTPS://FILES.EXAMPLE.COM:8443"), true},
        OriginCase{"host_upper_case", "POST", h("Files.Example.COM:8443", kSame), true},
        OriginCase{"origin_with_spaces", "POST", h(kHost, std::string(" \t") + kSame + "  "), true},
        OriginCase{"scheme_http", "POST", h(kHost, "http://files.example.com:8443"), false},
        OriginCase{"user_info", "POST", h(kHost, "https://user@files.example.com:8443"), false},
        OriginCase{"empty_user_info", "POST", h(kHost, "https://@files.example.com:8443"), false},
        OriginCase{"other_port", "POST", h(kHost, "https://files.example.com:9443"), false},
        OriginCase{"no_port", "POST", h(kHost, "https://files.example.com"), false},
        OriginCase{"other_host", "POST", h(kHost, "https://evil.example.com:8443"), false},
        OriginCase{"host_suffix", "POST", h(kHost, "https://xfiles.example.com:8443"), false},
        OriginCase{"unparseable_space", "POST", h(kHost, "https://files example.com:8443"), false},
        OriginCase{"unparseable_port", "POST", h(kHost, "https://files.example.com:84x3"), false},
        OriginCase{"unparseable_bracket", "POST", h("[::1]:8443", "https://[::1:8443"), false},
        OriginCase{"missing_scheme", "POST", h(kHost, "://files.example.com:8443"), false},
        OriginCase{"no_scheme", "POST", h(kHost, "files.example.com:8443"), false},
        OriginCase{"ipv6_host", "POST", h("[::1]:8443", "https://[::1]:8443"), true},
        // "null": only a same-origin fetch over TLS between loopback ends.
        OriginCase{"null_loopback", "POST", h("localhost:8443", "null", "same-origin"), true, true,
                   "127.0.0.1:50000"},
        OriginCase{"null_loopback_case", "POST", h("LocalHost:8443", "null", "Same-Origin"), true, true,
                   "127.0.0.1:50000"},
        OriginCase{"null_host_no_port", "POST", h("localhost", "null", "same-origin"), true, true,
                   "127.0.0.1:50000"},
        OriginCase{"null_ip_host", "POST", h("127.0.0.1:8443", "null", "same-origin"), true, true,
                   "127.8.9.10:50000"},
        OriginCase{"null_ipv6", "POST", h("[::1]:8443", "null", "same-origin"), true, true, "[::1]:50000"},
        OriginCase{"null_ipv4_mapped_remote", "POST", h("localhost:8443", "null", "same-origin"), true, true,
                   "[::ffff:127.0.0.1]:50000"},
        OriginCase{"null_ipv4_mapped_host", "POST", h("[::ffff:127.0.0.1]:8443", "null", "same-origin"), true,
                   true, "127.0.0.1:50000"},
        OriginCase{"null_without_tls", "POST", h("localhost:8443", "null", "same-origin"), false, false,
                   "127.0.0.1:50000"},
        OriginCase{"null_remote_not_loopback", "POST", h("localhost:8443", "null", "same-origin"), false},
        OriginCase{"null_host_not_local", "POST", h(kHost, "null", "same-origin"), false, true,
                   "127.0.0.1:50000"},
        OriginCase{"null_without_fetch_site", "POST", h("localhost:8443", "null"), false, true,
                   "127.0.0.1:50000"},
        OriginCase{"null_same_site", "POST", h("localhost:8443", "null", "same-site"), false, true,
                   "127.0.0.1:50000"},
        OriginCase{"null_remote_without_port", "POST", h("localhost:8443", "null", "same-origin"), false, true,
                   "127.0.0.1"},
        OriginCase{"null_remote_v4_compatible", "POST", h("localhost:8443", "null", "same-origin"), false, true,
                   "[::127.0.0.1]:50000"},
        OriginCase{"null_host_leading_zero", "POST", h("127.0.0.01:8443", "null", "same-origin"), false, true,
                   "127.0.0.1:50000"},
        OriginCase{"null_upper_case", "POST", h("localhost:8443", "NULL", "same-origin"), false, true,
                   "127.0.0.1:50000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching is exact and case-sensitive: only the four upper-case names are accepted, and "Head",
// "get" and the empty string are not.
TEST(SameOriginTest, SafeMethods) {
  for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE"}) EXPECT_TRUE(isSafeMethod(m)) << m;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "CONNECT", "get", "Head", ""}) {
    EXPECT_FALSE(isSafeMethod(m)) << m;
  }
}

TEST(SameOriginTest, SecureLoopbackRequest) {
  struct Case {
    std::string host, remote;
    bool tls, want;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost:8443", "127.0.0.1:1", true, true},
           {"localhost:8443", "[::1]:1", true, true},
           {"127.255.0.1", "127.0.0.1:1", true, true},
           {"localhost:8443", "127.0.0.1:1", false, false},
           {"localhost:8443", "10.0.0.1:1", true, false},
           {"localhost:8443", "[::1]", true, false},  // no port: does not split
           {"example.com:8443", "127.0.0.1:1", true, false},
           {"[::1]", "127.0.0.1:1", true, false},  // does not split, so "[::1]" is no IP
       }) {
    // Only the Host header, the remote and the TLS flag matter here; method and path are fixed.
    auto req = Request::Make("POST", "/", {{"Host", c.host}}, c.remote, c.tls);
    ASSERT_TRUE(req);
    EXPECT_EQ(secureLoopbackRequest(*req), c.want) << c.host << " from " << c.remote << " tls " << c.tls;
  }
}

// The outer layer's six headers, in order with the service's policy, are on
// every answer, the guard's refusal included; an inner handler may still
// replace one of them.
TEST(SecurityHeadersTest, OnEveryAnswerInOrder) {
  // The six headers SecurityHeaders adds, in the order it adds them.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
      {"Content-Security-Policy", std::string(kConsoleContentSecurityPolicy)},
      {"Cache-Control", "no-store"},
  };
  bool innerCalled = false;
  // SecurityHeaders is the outer layer, so its headers are present even when RequireSameOrigin
  // refuses. The inner lambda overwrites Cache-Control and sets a body when it runs.
  http::Handler chain = SecurityHeaders(std::string(kConsoleContentSecurityPolicy),
                                        RequireSameOrigin([&](Request&, Response& resp) {
                                          innerCalled = true;
                                          resp.Set("Cache-Control", "private");
                                          resp.SetBody("ok");
                                        }));

  // An Origin that differs from Host makes the guard refuse this POST.
  auto refused = Request::Make("POST", "/", h(kHost, "https://evil.example"));
  Response r1;
  // The pre-set Cache-Control takes the first header slot. Set replaces its value in place, so the
  // final list starts with Cache-Control: no-store and holds no second copy.
  r1.Set("Cache-Control", "stale");  // replaced, not duplicated
  chain(*refused, r1);
  EXPECT_FALSE(innerCalled);
  EXPECT_EQ(r1.Status(), 403);
  EXPECT_EQ(r1.Body(), "Cross-site request denied\n");
  std::vector<std::pair<std::string, std::string>> got;
  // Content-Type, written by the refusal, is left out of the order comparison and checked on its
  // own below.
  for (const auto& f : r1.Headers()) {
    if (f.name != "Content-Type") got.emplace_back(f.name, f.value);
  }
  // Expected order: Cache-Control moved to the front and the copy at the end dropped, giving
  // Cache-Control followed by the other five in their usual order.
  std::vector<std::pair<std::string, std::string>> wantOrdered = want;
  wantOrdered.insert(wantOrdered.begin(), {"Cache-Control", "no-store"});
  wantOrdered.pop_back();  // "Cache-Control" kept the place it had
  EXPECT_EQ(got, wantOrdered);
  EXPECT_EQ(r1.Get("Content-Type"), "text/plain; charset=utf-8");

  // A GET is never examined by the guard, so the inner lambda runs.
  auto allowed = Request::Make("GET", "/", h(kHost));
  Response r2;
  chain(*allowed, r2);
  EXPECT_TRUE(innerCalled);
  // Exactly six headers: the inner handler added none of its own and only replaced the value at
  // index 5, Cache-Control, with "private".
  ASSERT_EQ(r2.Headers().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r2.Headers()[i].name, want[i].first);
    EXPECT_EQ(r2.Headers()[i].value, i == 5 ? "private" : want[i].second);
  }
}

// Both policy strings are pinned verbatim; the portal policy lacks only img-src 'self' data:.
// SecurityHeaders writes back whatever policy string it was given.
TEST(SecurityHeadersTest, PoliciesDifferOnlyInDataImages) {
  EXPECT_EQ(kConsoleContentSecurityPolicy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(kPortalContentSecurityPolicy, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  auto req = Request::Make("GET", "/", h(kHost));
  Response resp;
  SecurityHeaders(std::string(kPortalContentSecurityPolicy), [](Request&, Response&) {})(*req, resp);
  EXPECT_EQ(resp.Get("Content-Security-Policy"), kPortalContentSecurityPolicy);
}

}  // namespace
}  // namespace lanternwick::security
