/*
 * Tests ConfinedDir, a folder handle that resolves every name so it cannot lead outside that
 * folder. SetUp builds a jail holding links that stay inside and links that lead out, next to an
 * outside folder. The tests call each operation with names that escape through "..", an absolute
 * name or a link, and expect EXDEV; names holding a NUL get EINVAL. outsideSnapshot, taken before
 * and after, shows that refused calls changed nothing. Other tests show that links staying inside
 * are followed, that Remove takes a link itself, and how MakeDirAll, List and OpenDir behave.
 */
#include "platform/confined_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace lanternwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Reduces any result to its errno, with 0 for success, so expected errors fit one int column
// whatever the result type.
template <class T>
int errOf(const Result<T>& r) {
  return r ? 0 : r.error().sysErrno;
}

// The temporary stream writes in binary mode and closes at the end of the statement, so the file
// is complete before the next line runs.
void writeText(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The loop ends on end of file (0) or on error (-1); either way the bytes read so far are
// returned.
std::string readFd(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// lstat reports a link's own mode. 0xFFFFFFFF marks a missing path and can never equal a mode
// masked to 0777.
std::uint32_t modeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 0777;
}

// tmp/jail is the confined folder; tmp/outside is what no name may reach.
//   jail/inside.txt        "in"
//   jail/sub/up         -> ../inside.txt  (relative, stays inside)
//   jail/in             -> sub            (relative, stays inside)
//   jail/abs            -> <jail>/sub     (absolute: refused even though it points inside)
//   jail/etc            -> /etc
//   jail/out            -> ../outside
//   jail/outfile        -> ../outside/secret
//   jail/dangle         -> ../outside/created (target missing)
//   outside/secret      "s", mode 0600
class ConfinedDirTest : public testing::Test {
 protected:
  // Open runs only after every link exists. dir is an optional because a ConfinedDir comes only
  // out of Open's result, which is moved in.
  void SetUp() override {
    ASSERT_FALSE(tmp.Path().empty());
    fs::create_directories(jail / "sub");
    fs::create_directories(outside);
    writeText(jail / "inside.txt", "in");
    writeText(outside / "secret", "s");
    fs::permissions(outside / "secret", fs::perms(0600));
    fs::create_symlink("../inside.txt", jail / "sub/up");
    fs::create_directory_symlink("sub", jail / "in");
    // Points at the jail's own sub folder by absolute path; OpenFile of "abs/up" still expects
    // EXDEV.
    fs::create_directory_symlink(jail / "sub", jail / "abs");
    fs::create_directory_symlink("/etc", jail / "etc");
    fs::create_directory_symlink("../outside", jail / "out");
    fs::create_symlink("../outside/secret", jail / "outfile");
    fs::create_symlink("../outside/created", jail / "dangle");
    auto d = ConfinedDir::Open(jail);
    ASSERT_TRUE(d) << d.error().message;
    dir.emplace(*std::move(d));
  }

  // What the outside folder holds, to show that a refused call changed nothing.
  std::string outsideSnapshot() const {
    std::vector<std::string> names;
    // Sorted because directory_iterator gives no fixed order.
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& n : names) s += n + ",";
    // Includes the secret's contents, the secret's mode and the folder's mode, so a refused
    // create, truncate, rename or chmod would all show up.
    return s + readText(outside / "secret") + "," + std::to_string(modeOf(outside / "secret")) +
           "," + std::to_string(modeOf(outside));
  }

  // Declared before jail and outside, because members initialize in declaration order and those
  // paths read tmp.Path().
  testing_util::TempDir tmp;
  fs::path jail = tmp.Path() / "jail";
  fs::path outside = tmp.Path() / "outside";
  std::optional<ConfinedDir> dir;
};

TEST_F(ConfinedDirTest, OpenFileFollowsOnlyWhatStaysInside) {
  struct Case {
    const char* name;
    std::string rel;
    int err;  // 0: opens and reads "in"
  };
  // Relative links resolve from their own folder: sub/up gives ../inside.txt, which is
  // jail/inside.txt and stays inside, while outfile gives ../outside/secret, which leaves.
  const std::vector<Case> cases = {
      {"plain", "inside.txt", 0},
      {"dotdot_that_stays_inside", "sub/../inside.txt", 0},
      {"relative_link_inside", "sub/up", 0},
      {"link_to_folder_inside", "in/up", 0},
      {"dotdot_at_root", "../outside/secret", EXDEV},
      {"dotdot_after_descent", "sub/../../outside/secret", EXDEV},
      {"absolute_name", (jail / "inside.txt").string(), EXDEV},
      {"absolute_link_even_inside", "abs/up", EXDEV},
      {"link_to_etc", "etc/passwd", EXDEV},
      {"link_to_outside_folder", "out/secret", EXDEV},
      {"link_to_outside_file", "outfile", EXDEV},
      {"missing", "nothing.txt", ENOENT},
      {"nul_inside", "inside.txt\0junk"s, EINVAL},
  };
  for (const Case& c : cases) {
    auto fd = dir->OpenFile(c.rel, O_RDONLY);
    // ASSERT stops at the first wrong outcome, so the read below never runs on an unexpected
    // descriptor.
    ASSERT_EQ(errOf(fd), c.err) << c.name << ": " << (fd ? "" : fd.error().message);
    if (fd) {
      // Reading "in" proves that the name reached jail/inside.txt and no other file.
      EXPECT_EQ(readFd(fd->Get()), "in") << c.name;
    }
  }
  // The refusal message has the form "open <name as given>: path escapes from the folder".
  EXPECT_EQ(dir->OpenFile("../outside/secret", O_RDONLY).error().message,
            "open ../outside/secret: path escapes from the folder");
}

TEST_F(ConfinedDirTest, CreatingThroughALinkThatLeadsOutIsRefused) {
  const std::string before = outsideSnapshot();
  // dangle's target does not exist, so following it with O_CREAT would create outside/created; it
  // must be refused all the same.
  for (const char* rel : {"out/new", "outfile", "dangle", "../outside/new"}) {
    auto fd = dir->OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(errOf(fd), EXDEV) << rel;
  }
  // Equal snapshots show nothing was created, truncated or given a new mode outside.
  EXPECT_EQ(outsideSnapshot(), before);
}

// Every change and every look at a name is refused when the name leads out,
// whether by "..", an absolute name or a parent that is a link to outside;
// the outside folder is left exactly as it was.
TEST_F(ConfinedDirTest, EveryOperationRefusesEscapes) {
  // An absolute path to the outside secret, captured by the remove_absolute lambda.
  const std::string abs = (outside / "secret").string();
  struct Case {
    const char* name;
    // Each lambda returns errOf of its call, so methods with different result types share one
    // table.
    std::function<int(const ConfinedDir&)> op;
  };
  const std::vector<Case> cases = {
      {"mkdir_via_link", [](auto& d) { return errOf(d.MakeDir("out/x")); }},
      {"mkdir_dotdot", [](auto& d) { return errOf(d.MakeDir("../x")); }},
      {"mkdir_all_via_link", [](auto& d) { return errOf(d.MakeDirAll("out/a/b")); }},
      {"remove_via_link", [](auto& d) { return errOf(d.Remove("out/secret")); }},
      {"remove_absolute", [&](auto& d) { return errOf(d.Remove(abs)); }},
      {"remove_dotdot", [](auto& d) { return errOf(d.Remove("..")); }},
      {"rename_into_outside", [](auto& d) { return errOf(d.Rename("inside.txt", "out/stolen")); }},
      {"rename_from_outside", [](auto& d) { return errOf(d.Rename("out/secret", "got")); }},
      {"rename_over_dotdot", [](auto& d) { return errOf(d.Rename("inside.txt", "../secret")); }},
      {"chmod_link_to_outside", [](auto& d) { return errOf(d.Chmod("outfile", 0777)); }},
      {"chmod_dotdot", [](auto& d) { return errOf(d.Chmod("..", 0777)); }},
      {"stat_link_to_outside", [](auto& d) { return errOf(d.Stat("outfile")); }},
      {"stat_dotdot", [](auto& d) { return errOf(d.Stat("..")); }},
      {"lstat_dotdot", [](auto& d) { return errOf(d.Lstat("..")); }},
      {"lstat_via_link", [](auto& d) { return errOf(d.Lstat("out/secret")); }},
      {"list_link_to_outside", [](auto& d) { return errOf(d.List("out")); }},
      {"list_etc", [](auto& d) { return errOf(d.List("etc")); }},
      {"open_dir_outside", [](auto& d) { return errOf(d.OpenDir("out")); }},
  };
  const std::string before = outsideSnapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(*dir), EXDEV) << c.name;
  }
  EXPECT_EQ(outsideSnapshot(), before);
  // Rename of inside.txt was refused, so the source must still exist.
  EXPECT_TRUE(fs::exists(jail / "inside.txt"));
}

// The kernel reads a name only up to its first NUL: without the check,
// "inside.txt\0junk" would act on inside.txt.
TEST_F(ConfinedDirTest, NamesWithNulAreRefused) {
  // The s suffix keeps the NUL and "junk" inside the std::string; a plain literal would end at the
  // NUL.
  const std::string bad = "inside.txt\0junk"s;
  const std::string newBad = "newdir\0junk"s;
  struct Case {
    const char* name;
    std::function<int(const ConfinedDir&)> op;
  };
  const std::vector<Case> cases = {
      {"open", [&](auto& d) { return errOf(d.OpenFile(bad, O_WRONLY | O_TRUNC)); }},
      {"open_dir", [&](auto& d) { return errOf(d.OpenDir("sub\0x"s)); }},
      {"mkdir", [&](auto& d) { return errOf(d.MakeDir(newBad)); }},
      {"mkdir_all", [&](auto& d) { return errOf(d.MakeDirAll(newBad)); }},
      {"remove", [&](auto& d) { return errOf(d.Remove(bad)); }},
      {"rename_from", [&](auto& d) { return errOf(d.Rename(bad, "moved")); }},
      {"rename_to", [&](auto& d) { return errOf(d.Rename("inside.txt", "moved\0x"s)); }},
      {"chmod", [&](auto& d) { return errOf(d.Chmod(bad, 0)); }},
      {"stat", [&](auto& d) { return errOf(d.Stat(bad)); }},
      {"lstat", [&](auto& d) { return errOf(d.Lstat(bad)); }},
      {"list", [&](auto& d) { return errOf(d.List("sub\0x"s)); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(*dir), EINVAL) << c.name;
  }
  EXPECT_EQ(readText(jail / "inside.txt"), "in");
  // Chmod(bad, 0) was refused, so the mode writeText created stays as it was.
  EXPECT_EQ(modeOf(jail / "inside.txt"), 0644u);
  // These would exist had the names been cut at the NUL.
  EXPECT_FALSE(fs::exists(jail / "newdir"));
  EXPECT_FALSE(fs::exists(jail / "moved"));
}

TEST_F(ConfinedDirTest, LinksThatStayInsideAreFollowed) {
  // Stat follows "in" to the sub folder, so the result describes a folder, not a link.
  auto st = dir->Stat("in");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->isDir);
  EXPECT_FALSE(st->isSymlink);

  auto lst = dir->Lstat("in");
  ASSERT_TRUE(lst) << lst.error().message;
  EXPECT_TRUE(lst->isSymlink);
  // A link is described even when its target is outside; it is not followed.
  auto etc = dir->Lstat("etc");
  ASSERT_TRUE(etc) << etc.error().message;
  EXPECT_TRUE(etc->isSymlink);

  auto up = dir->Stat("in/up");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->isRegular);
  // Two bytes, the length of "in", reached through in, then sub/up, then inside.txt.
  EXPECT_EQ(up->size, 2);

  ASSERT_TRUE(dir->MakeDir("in/made"));
  EXPECT_TRUE(fs::is_directory(jail / "sub/made"));
  ASSERT_TRUE(dir->Rename("inside.txt", "in/moved.txt"));
  EXPECT_EQ(readText(jail / "sub/moved.txt"), "in");
  // Chmod through the link changes sub's mode; the link itself stays a link.
  ASSERT_TRUE(dir->Chmod("in", 0750));
  EXPECT_EQ(modeOf(jail / "sub"), 0750u);
  EXPECT_TRUE(fs::is_symlink(jail / "in"));
}

// Removing the links leaves their outside targets untouched.
TEST_F(ConfinedDirTest, RemoveTakesTheLinkNotItsTarget) {
  ASSERT_TRUE(dir->Remove("out"));
  ASSERT_TRUE(dir->Remove("outfile"));
  EXPECT_FALSE(fs::is_symlink(jail / "out"));
  EXPECT_FALSE(fs::is_symlink(jail / "outfile"));
  EXPECT_EQ(readText(outside / "secret"), "s");
}

TEST_F(ConfinedDirTest, MakeAndRemoveFolders) {
  ASSERT_TRUE(dir->MakeDirAll("a/b/c"));
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    // Folders created by MakeDirAll get mode 0700.
    EXPECT_EQ(modeOf(jail / p), 0700u) << p;
  }
  EXPECT_TRUE(dir->MakeDirAll("a/b/c/"));  // existing folders are no error
  EXPECT_TRUE(dir->MakeDirAll("in/x"));    // a link to a folder inside counts as a folder
  EXPECT_TRUE(fs::is_directory(jail / "sub/x"));
  // ENOTDIR whether the file sits in the middle of the name or at its end.
  EXPECT_EQ(errOf(dir->MakeDirAll("inside.txt/x")), ENOTDIR);
  EXPECT_EQ(errOf(dir->MakeDirAll("inside.txt")), ENOTDIR);
  EXPECT_EQ(errOf(dir->MakeDir("a")), EEXIST);
  EXPECT_EQ(errOf(dir->MakeDir("missing/x")), ENOENT);

  // A folder that is not empty is not removed recursively.
  EXPECT_EQ(errOf(dir->Remove("a")), ENOTEMPTY);
  ASSERT_TRUE(dir->Remove("a/b/c"));
  EXPECT_FALSE(fs::exists(jail / "a/b/c"));
  ASSERT_TRUE(dir->Remove("inside.txt"));
  EXPECT_FALSE(fs::exists(jail / "inside.txt"));
  EXPECT_EQ(errOf(dir->Remove("inside.txt")), ENOENT);
  // The folder itself is never removed through its own handle.
  EXPECT_FALSE(dir->Remove(""));
  EXPECT_FALSE(dir->Remove("."));
  EXPECT_FALSE(dir->Remove("sub/.."));
  EXPECT_TRUE(fs::is_directory(jail));
}

TEST_F(ConfinedDirTest, RenameReplacesAFile) {
  writeText(jail / "sub/target", "old");
  // The existing "old" file is replaced, as with rename(2).
  ASSERT_TRUE(dir->Rename("inside.txt", "sub/target"));
  EXPECT_EQ(readText(jail / "sub/target"), "in");
  EXPECT_FALSE(fs::exists(jail / "inside.txt"));
  EXPECT_EQ(errOf(dir->Rename("nothing", "x")), ENOENT);
}

TEST_F(ConfinedDirTest, ListDescribesEntriesWithoutFollowingLinks) {
  // An empty name lists the root.
  auto entries = dir->List("");
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> names;
  for (const FileInfo& fi : *entries) {
    names.push_back(fi.name);
    if (fi.name == "inside.txt") {
      EXPECT_TRUE(fi.isRegular);
      EXPECT_EQ(fi.size, 2);
    } else if (fi.name == "sub") {
      EXPECT_TRUE(fi.isDir);
    } else {
      // Links are reported as links, and not as folders, even where they point at folders (in,
      // abs, etc, out).
      EXPECT_TRUE(fi.isSymlink) << fi.name;
      EXPECT_FALSE(fi.isDir) << fi.name;
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"abs", "dangle", "etc", "in", "inside.txt", "out",
                                             "outfile", "sub"}));
  // Listing through a link that stays inside lists sub, which holds only "up".
  auto viaLink = dir->List("in");
  ASSERT_TRUE(viaLink) << viaLink.error().message;
  ASSERT_EQ(viaLink->size(), 1u);
  EXPECT_EQ((*viaLink)[0].name, "up");
  EXPECT_EQ(errOf(dir->List("inside.txt")), ENOTDIR);
}

// A handle on a sub-folder confines to that sub-folder, not to the root it
// came from.
TEST_F(ConfinedDirTest, OpenDirConfinesToTheSubFolder) {
  auto sub = dir->OpenDir("in");
  ASSERT_TRUE(sub) << sub.error().message;
  // From the sub handle, up's target ../inside.txt leaves sub, so it is refused even though it
  // stays inside the jail.
  EXPECT_EQ(errOf(sub->OpenFile("up", O_RDONLY)), EXDEV);
  EXPECT_EQ(errOf(sub->OpenFile("../inside.txt", O_RDONLY)), EXDEV);
  // Creating inside the sub handle lands in jail/sub with the given mode 0600.
  auto fd = sub->OpenFile("new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_EQ(modeOf(jail / "sub/new.txt"), 0600u);
  EXPECT_EQ(errOf(dir->OpenDir("inside.txt")), ENOTDIR);
}

// Open refuses a missing path with ENOENT and a regular file with ENOTDIR.
TEST(ConfinedDirOpen, RootMustBeAnExistingFolder) {
  testing_util::TempDir tmp;
  writeText(tmp.Path() / "file", "x");
  EXPECT_EQ(errOf(ConfinedDir::Open(tmp.Path() / "missing")), ENOENT);
  EXPECT_EQ(errOf(ConfinedDir::Open(tmp.Path() / "file")), ENOTDIR);
}

}  // namespace
}  // namespace lanternwick::platform
