#include "platform/random.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::platform {
namespace {

using namespace std::string_literals;

TEST(Base64, StandardVectors) {
  struct Case {
    std::string raw, encoded;
  };
  // RFC 4648 section 10, plus bytes that use the last two alphabet places.
  const std::vector<Case> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"}, {"\0\0"s, "AAA="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Std(c.raw), c.encoded) << c.encoded;
    auto back = DecodeBase64Std(c.encoded);
    ASSERT_TRUE(back) << c.encoded << ": " << back.error().message;
    EXPECT_EQ(*back, c.raw) << c.encoded;
  }
}

TEST(Base64, URLAlphabetWithoutPadding) {
  EXPECT_EQ(Base64URL("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64URL(""), "");
}

TEST(Base64, DecodeRefusesMalformedText) {
  const std::string cases[] = {
           "Zg",        // missing padding
           "Zg=",       // bad length
           "Zm9vY",     // bad length
           "Zg=a",      // padding before the end
           "Zm8=Zm8=",  // padding in the middle
           "Z===",      // a lone character carries no byte
           "====",      // padding only
           "-_8=",      // URL alphabet
           "Zm9v!A==",  // not in the alphabet
           "Zm 9",      // space
           "Zm9\n",     // line break
           "Zm\0v"s,    // NUL
  };
  for (const std::string& bad : cases) {
    EXPECT_FALSE(DecodeBase64Std(bad)) << bad;
  }
}

TEST(Random, BytesAreFreshEachTime) {
  auto a = RandomBytes(18);
  auto b = RandomBytes(18);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(a->size(), 18u);
  EXPECT_NE(*a, *b);
  // The token form: 18 bytes give 24 URL-safe characters.
  const std::string token = Base64URL(*a);
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  EXPECT_EQ(Base64URL(*RandomBytes(32)).size(), 43u);
}

}  // namespace
}  // namespace lanternwick::platform
