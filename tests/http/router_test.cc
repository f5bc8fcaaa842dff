/*
 * Tests request routing and request parsing. Router matches the decoded path exactly and sends
 * unmatched paths to a "/" handler when one is registered, answering 404 when none is. A target
 * that cleans to a different path is redirected with 301 before any handler runs. The Request
 * tests cover target and query decoding, Host and header lookup, body size caps, form merging and
 * host:port splitting.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::http {
namespace {

// The target sent, the handler expected to run, and the expected status and Location; status
// defaults to 200.
struct RouteCase {
  const char* name;
  std::string target;
  std::string handledBy;  // "" when answered before any handler
  int status = 200;
  std::string location = {};
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouterTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouterTest, RoutesOrRedirects) {
  const RouteCase& c = GetParam();
  Router router;
  std::string hit;
  // mark returns a handler that records its name in hit, so the test sees which handler, if any,
  // ran.
  auto mark = [&hit](std::string name) { return [&hit, name](Request&, Response&) { hit = name; }; };
  router.Handle("/", mark("root"));
  router.Handle("/login", mark("login"));
  router.Handle("/api/status", mark("status"));
  // Every row is sent as POST with a Host header.
  auto req = Request::Make("POST", c.target, {{"Host", "h"}});
  ASSERT_TRUE(req);
  Response resp;
  router.Serve(*req, resp);
  EXPECT_EQ(hit, c.handledBy);
  EXPECT_EQ(resp.Status(), c.status);
  EXPECT_EQ(resp.Get("Location"), c.location);
}

// Matching is exact and case-sensitive, and percent-escapes, %2F included, are decoded first.
// Targets with empty, "." or ".." segments, escaped or not, redirect to the cleaned path. That
// path never climbs above the root, keeps a trailing slash the target ended with, keeps the raw
// query, and is re-escaped for Location. Absolute-form targets reduce to their path, and "*" is a
// bad request.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    testing::Values(RouteCase{"root", "/", "root"},
                    RouteCase{"exact", "/login", "login"},
                    RouteCase{"exact_with_query", "/login?next=%2F", "login"},
                    RouteCase{"nested_exact", "/api/status", "status"},
                    RouteCase{"case_sensitive", "/LOGIN", "root"},
                    RouteCase{"trailing_slash_is_another_path", "/login/", "root"},
                    RouteCase{"unknown_to_root", "/nothing/here", "root"},
                    RouteCase{"escaped_slash_decoded", "/api%2Fstatus", "status"},
                    RouteCase{"double_slash", "//login", "", 301, "/login"},
                    RouteCase{"dot", "/./login", "", 301, "/login"},
                    RouteCase{"dot_dot_keeps_query", "/x/../login?a=1&b=%20", "", 301, "/login?a=1&b=%20"},
                    RouteCase{"dot_dot_above_root", "/../../login", "", 301, "/login"},
                    RouteCase{"trailing_dot", "/login/.", "", 301, "/login"},
                    RouteCase{"trailing_slash_kept", "/a//b/", "", 301, "/a/b/"},
                    RouteCase{"encoded_dot_dot", "/x/%2e%2e/login", "", 301, "/login"},
                    RouteCase{"location_escaped", "/x/../a b%3F", "", 301, "/a%20b%3F"},
                    RouteCase{"absolute_form", "https://h/x/../login", "", 301, "/login"},
                    RouteCase{"asterisk", "*", "", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a "/" handler, an unmatched path gets the plain-text 404 body and nosniff, and headers
// set earlier, such as Content-Length here, are cleared.
TEST(RouterTest, NoCatchAllAnswersNotFound) {
  Router router;
  router.Handle("/login", [](Request&, Response& r) { r.SetBody("x"); });
  auto req = Request::Make("GET", "/other", {{"Host", "h"}});
  Response resp;
  resp.Set("Content-Length", "99");  // must not survive into the error
  router.Serve(*req, resp);
  EXPECT_EQ(resp.Status(), 404);
  EXPECT_EQ(resp.Body(), "404 page not found\n");
  EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(resp.Get("Content-Length"), "");
}

// Path decoding leaves "+" alone, while query decoding turns it into a space. Query returns the
// first value of a repeated key, and header lookup ignores case. The loop lists targets Make
// refuses: an empty one, one not starting with "/", a cut or non-hex escape, and an ftp URL.
TEST(RequestTest, TargetsAndQueries) {
  auto req = Request::Make("GET", "/a%20b/c+d?file=x%2By+z&file=second&bad=%zz&e=", {{"host", "Example:1"}});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Path(), "/a b/c+d");  // "+" is only a space in queries
  EXPECT_EQ(req->RawQuery(), "file=x%2By+z&file=second&bad=%zz&e=");
  EXPECT_EQ(req->Query("file"), "x+y z");
  EXPECT_EQ(req->Query("bad"), "");  // undecodable pairs are left out
  EXPECT_EQ(req->Query("e"), "");
  EXPECT_EQ(req->Host(), "Example:1");
  EXPECT_EQ(req->Header("HOST"), "Example:1");
  EXPECT_EQ(req->Header("Missing"), "");

  for (const char* bad : {"", "nope", "/bad%2", "/bad%g0", "ftp://h/x"}) {
    EXPECT_FALSE(Request::Make("GET", bad, {})) << bad;
  }
}

// Both a declared Content-Length over the cap and a chunked body that proves longer are refused,
// while a body exactly at the cap is returned whole. On failure BodyTooLarge is true and the
// message is kBodyTooLarge.
TEST(RequestTest, BodyCap) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Header> headers;
    std::uint64_t cap;
    bool tooLarge;
  };
  for (const Case& c : std::vector<Case>{
           {"under", "12345", {{"Content-Length", "5"}}, 5, false},
           {"declared_over", "123456", {{"Content-Length", "6"}}, 5, true},
           {"chunked_over", "123456", {{"Transfer-Encoding", "chunked"}}, 5, true},
           {"chunked_at_cap", "12345", {{"Transfer-Encoding", "chunked"}}, 5, false},
       }) {
    auto req = Request::Make("POST", "/", c.headers);
    req->SetBody(c.body);
    auto got = req->ReadBody(c.cap);
    EXPECT_EQ(!got.has_value(), c.tooLarge) << c.name;
    EXPECT_EQ(req->BodyTooLarge(), c.tooLarge) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.body) << c.name;
    } else {
      EXPECT_EQ(got.error().message, kBodyTooLarge) << c.name;
    }
  }
}

// For the same key, values from the urlencoded body come before those from the query, and "+"
// decodes to a space. A bad escape in the body fails the whole ReadForm.
TEST(RequestTest, FormPutsBodyBeforeQuery) {
  auto req = Request::Make("POST", "/?a=query&q=1",
                           {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}});
  req->SetBody("a=body&b=x+y");
  auto form = req->ReadForm(100);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->All("a"), (std::vector<std::string>{"body", "query"}));
  EXPECT_EQ(form->First("b"), "x y");
  EXPECT_EQ(form->First("q"), "1");

  auto bad = Request::Make("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}});
  bad->SetBody("a=%zz");
  EXPECT_FALSE(bad->ReadForm(100));
}

// Host and port are split at a single colon, and either side may be empty. An IPv6 host must be
// bracketed, loses its brackets, and must be followed directly by ":port". A string without a port
// colon, or an unbracketed address with several colons, is refused.
TEST(RequestTest, SplitHostPort) {
  struct Case {
    std::string in;
    std::optional<std::pair<std::string, std::string>> want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:8080", {{"127.0.0.1", "8080"}}},
           {"[::1]:443", {{"::1", "443"}}},
           {":2022", {{"", "2022"}}},
           {"host:", {{"host", ""}}},
           {"host", std::nullopt},
           {"::1:443", std::nullopt},
           {"[::1]", std::nullopt},
           {"[::1]:1:2", std::nullopt},
           {"[::1]x:1", std::nullopt},
           {"a]:1", std::nullopt},
       }) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::pair(got->host, got->port), *c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace lanternwick::http
