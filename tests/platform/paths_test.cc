/*
 * Tests lexical path cleaning, joining and relative paths for both the Slash and Host functions,
 * which must give the same answer on every case. Everything is worked out from the text alone,
 * with no file system access.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lanternwick::platform {
namespace {

struct CleanCase {
  std::string in, want;
};

// Cleaning collapses repeated slashes, drops . parts and trailing slashes, and resolves .. against
// the name before it. A .. at the root is dropped, while a relative path keeps its leading ..
// parts. For example, abc/def/../../.. gives .., then ghi/jkl/../.. cancels out, the next .. gives
// ../.., and mno gives ../../mno.
const std::vector<CleanCase> kCleanCases = {
    {"", "."},
    {".", "."},
    {"..", ".."},
    {"/", "/"},
    {"abc", "abc"},
    {"a/b/c", "a/b/c"},
    {"abc/", "abc"},
    {"/abc/", "/abc"},
    {"//abc//", "/abc"},
    {"abc//def//ghi", "abc/def/ghi"},
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"/../abc", "/abc"},
    {"/..", "/"},
    {"a/../..", ".."},
    {"../../abc", "../../abc"},
    {"abc/../../././../def", "../../def"},
    {"abc//./../def", "def"},
    {".../..a/a..", ".../..a/a.."},  // dots inside names are plain names
};

// Each expected result is fed back in, which checks that cleaning an already clean path changes
// nothing.
TEST(Paths, Clean) {
  for (const CleanCase& c : kCleanCases) {
    EXPECT_EQ(CleanSlash(c.in), c.want) << c.in;
    EXPECT_EQ(CleanHost(c.in), c.want) << c.in;
    EXPECT_EQ(CleanSlash(c.want), c.want) << "clean is idempotent: " << c.want;
  }
}

// Joining skips empty parts, puts one slash between the rest and cleans the result, so .. can
// climb out of the first part. Two empty parts give an empty string, not dot.
TEST(Paths, Join) {
  struct Case {
    std::string a, b, want;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "a", "a"},
      {"", "/", "/"},
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"a", "/b", "a/b"},
      {"/", "a", "/a"},
      {"a/b", "../../..", ".."},
      {"/a", "../../b", "/b"},
      {"files", "alice/./docs/", "files/alice/docs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
    EXPECT_EQ(JoinHost(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

// Both paths are cleaned first. The result has one .. for each base name not shared, followed by
// the rest of the target, and names are compared whole, so ab/cd to ab/cde gives ../cde. It is
// refused when one path is absolute and the other relative. It is also refused when the base keeps
// leading .. parts that the target does not also start with.
TEST(Paths, Rel) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/../../a/b", "/a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"..", ".", std::nullopt},
      {"..", "a", std::nullopt},
      {"../..", "..", std::nullopt},
      {"a", "/a", std::nullopt},
      {"/a", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    // Taking each function's address lets one loop run every case through both functions.
    for (auto rel : {&RelSlash, &RelHost}) {
      auto got = rel(c.base, c.target);
      ASSERT_EQ(got.has_value(), c.want.has_value()) << c.base << " -> " << c.target;
      if (got) {
        EXPECT_EQ(*got, *c.want) << c.base << " -> " << c.target;
      }
    }
  }
  // The message names the paths as they were given, before cleaning.
  EXPECT_EQ(RelSlash("/a/./", "b//c").error().message, "Rel: can't make b//c relative to /a/./");
}

}  // namespace
}  // namespace lanternwick::platform
