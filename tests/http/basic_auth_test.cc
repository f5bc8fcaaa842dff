/*
 * Checks ParseBasic, which turns an Authorization header value into a user and password, and
 * BasicChallenge, which builds the challenge string naming a quoted realm. The cases encode
 * credentials with platform::Base64Std, so the expected pairs can be written in plain text.
 */
#include "http/basic_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/random.h"

namespace lanternwick::http {
namespace {

using namespace std::string_literals;

TEST(ParseBasic, Credentials) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const auto b64 = [](std::string_view s) { return platform::Base64Std(s); };
  // The scheme is matched case-insensitively and must be followed by one or more spaces (a tab is
  // refused). Strict padded base64 is required, and the text splits at the first colon. Bytes are
  // kept as given, including NUL and non-ASCII. No colon means no credentials.
  const std::vector<Case> cases = {
      {"Basic " + b64("admin:secret"), {{"admin", "secret"}}},
      {"bAsIc " + b64("admin:secret"), {{"admin", "secret"}}},
      {"Basic   " + b64("a:b"), {{"a", "b"}}},
      {"Basic " + b64("u:p:q"), {{"u", "p:q"}}},     // split at the first ":"
      {"Basic " + b64(":"), {{"", ""}}},
      {"Basic " + b64("u\xc3\xa9:p\0w"s), {{"u\xc3\xa9", "p\0w"s}}},
      {"Basic " + b64("nocolon"), std::nullopt},
      {"Basic " + b64("admin:secret").substr(1), std::nullopt},  // bad length
      {"Basic YWRt!W46c2VjcmV0", std::nullopt},                  // bad character
      {"Basic " + b64("a:b") + "=", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {"Basicx" + b64("a:b"), std::nullopt},
      {"Basic\t" + b64("a:b"), std::nullopt},
      {"Bearer " + b64("a:b"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ParseBasic(c.header);
    // Comparing presence first ensures c.want is only dereferenced when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.want->first) << c.header;
      EXPECT_EQ(got->password, c.want->second) << c.header;
    }
  }
}

TEST(BasicChallenge, QuotesTheRealm) {
  EXPECT_EQ(BasicChallenge("Lanternwick Admin"), "Basic realm=\"Lanternwick Admin\"");
  // Quotes and backslashes in the realm are backslash-escaped, while CR and LF are removed
  // entirely.
  EXPECT_EQ(BasicChallenge("a\"b\\c\r\nd"), "Basic realm=\"a\\\"b\\\\cd\"");
}

}  // namespace
}  // namespace lanternwick::http
