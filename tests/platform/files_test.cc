/*
 * Tests the path-based file helpers: whole-file read and write with creation modes, atomic
 * replacement through a ".tmp" sibling, MakeDirs, stat and lstat, ListDir, RemoveFile, Chmod and
 * Absolute. Each fixture test works in a fresh TempDir. errOf reduces results to an errno, and
 * namesIn lists a folder to show that no temporary file is left behind.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace lanternwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

template <class T>
int errOf(const Result<T>& r) {
  return r ? 0 : r.error().sysErrno;
}

void writeText(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Uses lstat and returns only the permission bits; 0xFFFFFFFF means the path is missing.
std::uint32_t modeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 0777;
}

// Sorted so the result compares directly with an expected vector.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp.Path().empty()); }
  testing_util::TempDir tmp;
  // Initialized after tmp because it is declared after it.
  fs::path dir = tmp.Path();
};

TEST_F(FilesTest, ReadAndWriteWholeFiles) {
  const fs::path p = dir / "f";
  // Larger than one read, with NUL bytes inside.
  std::string big(200'000, 'x');
  big[1] = '\0';
  big.back() = 'z';
  ASSERT_TRUE(WriteFile(p, big));
  // With no mode given, a new file gets 0600.
  EXPECT_EQ(modeOf(p), 0600u);
  auto got = ReadFile(p);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, big);

  // The file already exists, so 0644 is ignored; reading "short" shows that the longer old content
  // was cut off.
  ASSERT_TRUE(WriteFile(p, "short", 0644));  // truncates; mode only on creation
  EXPECT_EQ(*ReadFile(p), "short");
  EXPECT_EQ(modeOf(p), 0600u);

  // An empty write still creates the file, with the requested mode.
  ASSERT_TRUE(WriteFile(dir / "g", "", 0644));
  EXPECT_EQ(modeOf(dir / "g"), 0644u);
  EXPECT_EQ(*ReadFile(dir / "g"), "");
}

TEST_F(FilesTest, ErrorsNameTheOperationAndPath) {
  const fs::path missing = dir / "missing";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno, ENOENT);
  // The message reads "open <path>: no such file or directory", with the text in lower case.
  EXPECT_EQ(r.error().message, "open " + missing.string() + ": no such file or directory");
  // Reading a folder fails with EISDIR.
  EXPECT_EQ(ReadFile(dir).error().sysErrno, EISDIR);
  auto w = WriteFile(dir / "none/f", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "open " + (dir / "none/f").string() + ": no such file or directory");
}

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  const fs::path p = dir / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first version, longer"));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WriteFileAtomic(p, "second"));
  EXPECT_EQ(*ReadFile(p), "second");
  // After two replacements only the target remains; no ".tmp" file is left.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"state.json"});

  // A temporary left by a crash is overwritten, not appended to.
  writeText(dir / "state.json.tmp", "junk left behind by a crash, long");
  ASSERT_TRUE(WriteFileAtomic(p, "third"));
  EXPECT_EQ(*ReadFile(p), "third");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteFailureKeepsTheOldFileAndRemovesTheTemporary) {
  auto missing = WriteFileAtomic(dir / "none/state.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno, ENOENT);
  // With the parent missing, nothing at all may appear in dir.
  EXPECT_TRUE(namesIn(dir).empty());

  // The rename fails when the target is a non-empty folder: the temporary
  // was written by then and must go again.
  fs::create_directories(dir / "busy/inner");
  auto busy = WriteFileAtomic(dir / "busy", "x");
  ASSERT_FALSE(busy);
  // Only a nonzero errno is required, since rename(2) may report either EEXIST or ENOTEMPTY here.
  EXPECT_NE(busy.error().sysErrno, 0);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"busy"});
  EXPECT_TRUE(fs::is_directory(dir / "busy/inner"));
}

TEST_F(FilesTest, MakeDirsCreatesEveryMissingParent) {
  ASSERT_TRUE(MakeDirs(dir / "a/b/c"));
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(modeOf(dir / p), 0700u) << p;
  }
  EXPECT_TRUE(MakeDirs(dir / "a/b/c"));
  // Doubled slashes, "." parts and a trailing slash are accepted.
  EXPECT_TRUE(MakeDirs(dir / "a//b/./d/"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/d"));
  fs::create_directory_symlink("a", dir / "link");
  EXPECT_TRUE(MakeDirs(dir / "link/e"));  // a link to a folder is a folder
  EXPECT_TRUE(fs::is_directory(dir / "a/e"));

  writeText(dir / "file", "x");
  // A file as the last or a middle part of the path gives ENOTDIR.
  for (const fs::path& p : {dir / "file", dir / "file/x"}) {
    auto r = MakeDirs(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().sysErrno, ENOTDIR) << p;
  }
}

TEST_F(FilesTest, StatFollowsLinksAndLstatDescribesThem) {
  writeText(dir / "f", "abc");
  fs::create_symlink("f", dir / "link");
  fs::create_symlink("gone", dir / "dangling");

  auto st = StatPath(dir / "link");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->isRegular);
  EXPECT_EQ(st->size, 3);
  auto lst = LstatPath(dir / "link");
  ASSERT_TRUE(lst) << lst.error().message;
  EXPECT_TRUE(lst->isSymlink);
  EXPECT_FALSE(lst->isRegular);

  // The link dangles, so Stat fails with ENOENT while Lstat, which does not follow it, succeeds.
  EXPECT_EQ(errOf(StatPath(dir / "dangling")), ENOENT);
  EXPECT_TRUE(LstatPath(dir / "dangling"));
  EXPECT_EQ(errOf(StatPath(dir / "missing")), ENOENT);

  auto d = StatPath(dir);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isDir);
}

TEST_F(FilesTest, ListDirDescribesLinksWithoutFollowing) {
  writeText(dir / "f", "abc");
  fs::create_directory(dir / "d");
  fs::create_directory_symlink("d", dir / "dl");
  auto entries = ListDir(dir);
  ASSERT_TRUE(entries) << entries.error().message;
  // Exactly three entries, so "." and ".." are not listed.
  ASSERT_EQ(entries->size(), 3u);
  for (const FileInfo& fi : *entries) {
    EXPECT_EQ(fi.isRegular, fi.name == "f") << fi.name;
    EXPECT_EQ(fi.isDir, fi.name == "d") << fi.name;
    EXPECT_EQ(fi.isSymlink, fi.name == "dl") << fi.name;
  }
  EXPECT_EQ(errOf(ListDir(dir / "f")), ENOTDIR);
  EXPECT_EQ(errOf(ListDir(dir / "missing")), ENOENT);
}

TEST_F(FilesTest, RemoveAndChmod) {
  writeText(dir / "f", "abc");
  fs::create_symlink("f", dir / "link");
  // Removing the link leaves its target f in place.
  ASSERT_TRUE(RemoveFile(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "f"));
  ASSERT_TRUE(Chmod(dir / "f", 0640));
  EXPECT_EQ(modeOf(dir / "f"), 0640u);
  ASSERT_TRUE(RemoveFile(dir / "f"));
  EXPECT_EQ(errOf(RemoveFile(dir / "f")), ENOENT);
  EXPECT_EQ(errOf(Chmod(dir / "f", 0600)), ENOENT);
}

TEST(Absolute, ResolvesAgainstTheWorkingDirectoryAndCleans) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in, want;
  };
  // An empty input gives the working directory; ".." at the root stays at "/", and a trailing
  // slash is dropped.
  const std::vector<Case> cases = {
      {"", cwd},
      {"a/../b/./c", cwd + "/b/c"},
      {"/x//y/../z/", "/x/z"},
      {"/..", "/"},
  };
  for (const Case& c : cases) {
    auto got = Absolute(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->string(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lanternwick::platform
