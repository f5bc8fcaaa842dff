/*
 * Tests bcrypt hashing and comparison. The fixture hashes one password at the default cost and
 * shares the result through a static pointer. A failed ASSERT in SetUpTestSuite only ends that
 * setup, so each test checks for null first. The other tests use known hashes or cost 4.
 */
#include "platform/password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::platform {
namespace {

using namespace std::string_literals;

// Each hash at cost 10 takes tens of milliseconds: the suite hashes once.
class PasswordTest : public testing::Test {
 protected:
  // The hash is on the heap so that it lasts across every test in the suite. TearDownTestSuite
  // frees it and resets the pointer.
  static void SetUpTestSuite() {
    auto h = HashPassword(kPassword);
    ASSERT_TRUE(h) << h.error().message;
    hash = new std::string(*h);
  }
  static void TearDownTestSuite() {
    delete hash;
    hash = nullptr;
  }
  static constexpr const char* kPassword = "correct horse battery";
  static std::string* hash;
};
std::string* PasswordTest::hash = nullptr;

TEST_F(PasswordTest, HashesAreCost10AndMatchOnlyTheirPassword) {
  ASSERT_NE(hash, nullptr);
  // The 60 characters are the $2a$ version, two cost digits, a $, then 22 characters of salt and
  // 31 of digest.
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(ComparePassword(*hash, kPassword));
  // A missing last byte, an extra trailing space, a changed letter case and the empty password
  // must all fail.
  for (const char* other :
       {"correct horse batter", "correct horse battery ", "Correct horse battery", ""}) {
    EXPECT_FALSE(ComparePassword(*hash, other)) << other;
  }
  // libxcrypt would stop reading at the NUL and find a match.
  EXPECT_FALSE(ComparePassword(*hash, kPassword + "\0extra"s));
  // A fresh salt each time.
  auto again = HashPassword(kPassword, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->substr(0, 7), "$2a$04$");
  // Characters 7 to 28 hold the salt, so these are the characters compared between the two hashes.
  EXPECT_NE(again->substr(7, 22), hash->substr(7, 22));
  EXPECT_TRUE(ComparePassword(*again, kPassword));
}

// Each corrupt form is tried with both the real password and the empty one. The forms are: cut or
// lengthened by one, header only, a character outside the alphabet, a cost that is not a number, a
// wrong version digit, and cost 99.
TEST_F(PasswordTest, MalformedHashesMatchNothing) {
  ASSERT_NE(hash, nullptr);
  std::string badChar = *hash;
  badChar[30] = '!';
  std::string badCost = *hash;
  badCost[5] = 'x';
  std::string badVersion = *hash;
  badVersion[1] = '3';
  const std::vector<std::string> bad = {
      "", "x", hash->substr(0, 59), *hash + "a", "$2a$10$", badChar, badCost, badVersion,
      "$2a$99$" + hash->substr(7),  // cost out of range
  };
  for (const std::string& h : bad) {
    EXPECT_FALSE(ComparePassword(h, kPassword)) << h;
    EXPECT_FALSE(ComparePassword(h, "")) << h;
  }
}

// Hashes made by other bcrypt implementations (the crypt_blowfish vectors).
TEST(Password, KnownHashes) {
  const std::string k72 =  // 72 bytes
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct Case {
    const char* hash;
    std::string password;
    bool match;
  };
  // The $2b$ prefix with the same salt and digest matches as $2a$ does. The 71-byte prefix of the
  // 72-byte password must fail.
  const std::vector<Case> cases = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U", false},
      // Only the first 72 bytes count, however long the password.
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       k72 + "chars after 72 are ignored", true},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", k72 + std::string(1000, 'x'),
       true},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", k72.substr(0, 71), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComparePassword(c.hash, c.password), c.match) << c.hash << " " << c.password;
  }
}

// Hashing accepts at most 72 bytes, so 73 is an error, and an embedded NUL is an error. The s
// suffix keeps the NUL and the bytes after it in the std::string.
TEST(Password, HashingRefusesWhatBcryptWouldCut) {
  auto at72 = HashPassword(std::string(72, 'a'), 4);
  ASSERT_TRUE(at72) << at72.error().message;
  EXPECT_TRUE(ComparePassword(*at72, std::string(72, 'a')));
  EXPECT_FALSE(ComparePassword(*at72, std::string(71, 'a')));

  auto at73 = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(at73);
  EXPECT_EQ(at73.error().message, "bcrypt: password length exceeds 72 bytes");

  auto nul = HashPassword("abc\0def"s);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "bcrypt: password contains a NUL byte");
}

}  // namespace
}  // namespace lanternwick::platform
