/*
 * Checks the cookie helpers. ParseCookieHeader reads a request Cookie header into ordered
 * name/value pairs. FirstCookie searches several such headers for the first value of a name.
 * FormatSetCookie builds a Set-Cookie value, or refuses with an error when a field would break the
 * header.
 */
#include "http/cookies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseCookieHeader, AsBrowsersSendThem) {
  struct Case {
    std::string in;
    Pairs want;
  };
  // Pairs split on ';' and are trimmed. A name must be a token, so "b " drops its pair. The value
  // splits at the first '=', may be wrapped in double quotes that are removed, and keeps spaces
  // and commas. A bare name gets an empty value. A pair with bad characters is dropped alone while
  // the others survive.
  const std::vector<Case> cases = {
      {"a=1", {{"a", "1"}}},
      {"a=1; b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {" \ta=1 ;; b = 2 ; ", {{"a", "1"}}},            // "b " is not a token
      {"a=\"quoted\"; b=\"", {{"a", "quoted"}}},        // a lone quote is not a value
      {"a=x y,z", {{"a", "x y,z"}}},                    // spaces and commas read as sent
      {"flag; e=", {{"flag", ""}, {"e", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"bad\\=1; a\x01=2; c=\x7f; d=caf\xc3\xa9; ok=1", {{"ok", "1"}}},
      {"a=1\\2; (x)=3; =4; ok=5", {{"ok", "5"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCookieHeader(c.in), c.want) << c.in;
}

TEST(FirstCookie, FirstAcrossHeaders) {
  // Headers are searched in order and the first matching pair wins. A malformed pair does not stop
  // later pairs in the same header from matching.
  EXPECT_EQ(FirstCookie({"x=1; s=first; s=second", "s=third"}, "s"), "first");
  EXPECT_EQ(FirstCookie({"x=1", "bad s=1; s=later"}, "s"), "later");
  EXPECT_EQ(FirstCookie({"S=upper"}, "s"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(FirstCookie({}, "s"), std::nullopt);
}

TEST(FormatSetCookie, SignInAndSignOut) {
  // Defaults add Path=/, HttpOnly, Secure and SameSite=Strict after the Max-Age.
  SetCookie in{.name = "lanternwick_session", .value = "tok-EN_43", .maxAge = 28800};
  EXPECT_EQ(*FormatSetCookie(in),
            "lanternwick_session=tok-EN_43; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict");
  SetCookie out{.name = "lanternwick_session", .value = "", .maxAge = 0};
  EXPECT_EQ(*FormatSetCookie(out), "lanternwick_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  // A negative maxAge is written as Max-Age=0, the same as sign-out.
  out.maxAge = -1;
  EXPECT_EQ(*FormatSetCookie(out), "lanternwick_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  // With an empty path and all flags off, only "name=value" remains. No Max-Age appears here,
  // unlike the earlier cases where maxAge was set.
  SetCookie bare{.name = "a", .value = "b", .path = "", .secure = false, .httpOnly = false,
                 .sameSiteStrict = false};
  EXPECT_EQ(*FormatSetCookie(bare), "a=b");
}

TEST(FormatSetCookie, RefusesWhatWouldBreakTheHeader) {
  struct Case {
    SetCookie c;
    std::string error;
  };
  // Names must be non-empty tokens. Values may not hold blanks, ';', ',', quotes, backslashes,
  // control bytes or non-ASCII. Paths may not hold ';' or control bytes. Each class of fault has
  // its own message.
  const std::vector<Case> cases = {
      {{.name = "", .value = "v"}, "invalid cookie name"},
      {{.name = "a b", .value = "v"}, "invalid cookie name"},
      {{.name = "a;b", .value = "v"}, "invalid cookie name"},
      {{.name = "a\r\nSet-Cookie: x", .value = "v"}, "invalid cookie name"},
      {{.name = "a=", .value = "v"}, "invalid cookie name"},
      {{.name = "a", .value = "v w"}, "invalid cookie value"},
      {{.name = "a", .value = "v;Domain=evil"}, "invalid cookie value"},
      {{.name = "a", .value = "v,w"}, "invalid cookie value"},
      {{.name = "a", .value = "\"v\""}, "invalid cookie value"},
      {{.name = "a", .value = "v\\"}, "invalid cookie value"},
      {{.name = "a", .value = "v\r\n"}, "invalid cookie value"},
      {{.name = "a", .value = std::string("v\0", 2)}, "invalid cookie value"},
      {{.name = "a", .value = "caf\xc3\xa9"}, "invalid cookie value"},
      {{.name = "a", .value = "v", .path = "/; Domain=x"}, "invalid cookie path"},
      {{.name = "a", .value = "v", .path = "/\n"}, "invalid cookie path"},
  };
  for (const Case& c : cases) {
    auto r = FormatSetCookie(c.c);
    ASSERT_FALSE(r) << c.c.name << "=" << c.c.value;
    EXPECT_EQ(r.error().message, c.error) << c.c.name << "=" << c.c.value;
  }
}

}  // namespace
}  // namespace lanternwick::http
