/*
 * Checks form decoding and encoding. ParseURLEncoded turns query or body text into an ordered
 * Values list, or an error naming the first bad percent escape. Values answers lookups and can
 * append another list. PercentEncode and PercentDecode must round-trip every byte value.
 */
#include "http/forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::http {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseURLEncoded, Pairs) {
  struct Case {
    std::string in;
    Pairs want;
  };
  // Only '&' separates pairs, and empty pieces are skipped. A missing '=' gives an empty value,
  // and the split happens at the first '='. '+' becomes a space, and %XX takes hex in either case.
  // Repeated names are kept in order.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=x+y&c=%41%2b", {{"a", "1"}, {"b", "x y"}, {"c", "A+"}}},
      {"a&b=&=v", {{"a", ""}, {"b", ""}, {"", "v"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},             // only "&" separates
      {"a=b=c", {{"a", "b=c"}}},
      {"n%C3%A9=%e2%82%ac", {{"n\xc3\xa9", "\xe2\x82\xac"}}},
      {"z=%00%0D%0A", {{"z", "\0\r\n"s}}},
  };
  for (const Case& c : cases) {
    auto v = ParseURLEncoded(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(v->Pairs(), c.want) << c.in;
  }
}

TEST(ParseURLEncoded, BadEscapes) {
  // The message quotes the escape as read, up to three characters from its '%'; "%%41" reports
  // "%%4". Pairs parsed before the bad escape do not save the result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=%zz", R"(invalid URL escape "%zz")"},
      {"a=%4", R"(invalid URL escape "%4")"},
      {"a=%", R"(invalid URL escape "%")"},
      {"a=%4g&b=1", R"(invalid URL escape "%4g")"},
      {"%x1=1", R"(invalid URL escape "%x1")"},
      {"ok=1&a=%%41", R"(invalid URL escape "%%4")"},
  };
  for (const auto& [in, want] : cases) {
    auto v = ParseURLEncoded(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().message, want) << in;
  }
}

TEST(Values, LookupAndAppendKeepOrder) {
  auto body = ParseURLEncoded("a=body&b=2");
  auto query = ParseURLEncoded("a=query&c=3");
  ASSERT_TRUE(body && query);
  Values v = *body;
  // Appending keeps the body's values ahead of the query's, so First("a") returns the body value.
  v.Append(*query);
  EXPECT_EQ(v.First("a"), "body");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"body", "query"}));
  EXPECT_EQ(v.First("c"), "3");
  // First returns an empty string for a missing name, so Has is what tells a missing name from one
  // present with an empty value.
  EXPECT_EQ(v.First("missing"), "");
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_TRUE(ParseURLEncoded("e=")->Has("e"));  // present but empty
}

TEST(PercentEncode, ExactAndRoundTrip) {
  // Letters, digits and "~-_." stay as they are. A space becomes '+', while '+', '%' and other
  // bytes become %XX with upper-case hex.
  EXPECT_EQ(PercentEncode("a b&c=d/\xc3\xa9~-_.+%"), "a+b%26c%3Dd%2F%C3%A9~-_.%2B%25");
  std::string all;
  // All 256 byte values, NUL included, must survive encoding then decoding.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto back = PercentDecode(PercentEncode(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  // A link built with it reads back as the same single value.
  auto v = ParseURLEncoded("file=" + PercentEncode("x&y=z #1.txt"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Pairs(), (Pairs{{"file", "x&y=z #1.txt"}}));
}

}  // namespace
}  // namespace lanternwick::http
