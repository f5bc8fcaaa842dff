#include "platform/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/file_info.h"

namespace lanternwick::platform {

namespace {

constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// A name for error texts: a NUL shown as "\0" so that log lines stay whole.
std::string shown(std::string_view rel) {
  std::string out;
  for (char c : rel) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Error failOn(int err, std::string_view op, std::string_view rel) {
  // RESOLVE_BENEATH answers an escape with EXDEV, whose own text ("invalid
  // cross-device link") would puzzle anyone reading the log or audit.
  if (err == EXDEV) return Error{std::string(op) + " " + shown(rel) + ": path escapes from the folder", EXDEV};
  return FailErrno(err, op, shown(rel));
}

// The kernel would cut a name at its first NUL and act on the part before.
bool hasNul(std::string_view rel) { return rel.find('\0') != std::string_view::npos; }

// Opens rel beneath dirFd. "..", absolute names and absolute or escaping
// symbolic links are refused by the kernel (EXDEV); relative links that stay
// inside are followed. "" means the folder itself. Errors name op and rel.
Result<UniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode,
                             std::string_view op) {
  if (hasNul(rel)) return failOn(EINVAL, op, rel);
  open_how how{};
  // openat2 refuses any flag beside O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC
  // with O_PATH, so O_NOCTTY goes only on real opens.
  const int extra = (flags & O_PATH) ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  how.flags = static_cast<std::uint64_t>(flags | extra);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;  // openat2 refuses a stray mode
  how.resolve = kResolve;
  const std::string name = rel.empty() ? std::string(".") : std::string(rel);
  for (int tries = 0;; ++tries) {  // EAGAIN: a rename elsewhere raced the lookup
    long fd = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN || tries == 2) return failOn(errno, op, rel);
  }
}

// The confined parent folder of rel and rel's last name, for the calls that
// act on a name (mkdirat, unlinkat, renameat, fstatat). A last name of "",
// "." or ".." is a folder the parent reaches by a dot: the whole of rel is
// opened confined first, so ".." at the top is refused as an escape, and the
// kernel itself refuses to create, remove or rename a dot name.
struct Target {
  UniqueFd parent;
  std::string last;
  bool dotName = false;
};

Result<Target> openParent(int dirFd, std::string_view rel, std::string_view op) {
  if (hasNul(rel)) return failOn(EINVAL, op, rel);
  std::string_view trimmed = rel;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view parent = ".";
  std::string_view last = trimmed;
  if (const auto slash = trimmed.rfind('/'); slash != std::string_view::npos) {
    parent = slash == 0 ? trimmed.substr(0, 1) : trimmed.substr(0, slash);  // "/" is refused
    last = trimmed.substr(slash + 1);
  }
  auto fd = openBeneath(dirFd, parent, O_PATH | O_DIRECTORY, 0, op);
  if (!fd) return std::move(fd).error();
  Target t{*std::move(fd), std::string(last), false};
  if (t.last.empty() || t.last == "." || t.last == "..") {
    auto whole = openBeneath(dirFd, rel, O_PATH, 0, op);
    if (!whole) return std::move(whole).error();
    if (t.last.empty()) t.last = ".";
    t.dotName = true;
  }
  return t;
}

}  // namespace

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode & 0777;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.mtimeSec = st.st_mtim.tv_sec;
  fi.mtimeNsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return fi;
}

Result<std::vector<FileInfo>> ReadDirEntries(UniqueFd fd, std::string_view name) {
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return failOn(errno, "open", name);
  fd.Release();  // the DIR stream owns it now
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<FileInfo> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return failOn(errno, "readdir", name);
      return out;
    }
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since readdir saw it
      return failOn(errno, "lstat", std::string(name) + "/" + std::string(entry));
    }
    out.push_back(InfoFromStat(std::string(entry), st));
  }
}

Result<ConfinedDir> ConfinedDir::Open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, "open", dir.native());
  return ConfinedDir(UniqueFd(fd));
}

Result<UniqueFd> ConfinedDir::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  return openBeneath(dir.Get(), rel, flags, mode, "open");
}

Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view rel) const {
  auto fd = openBeneath(dir.Get(), rel, O_PATH | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  return ConfinedDir(*std::move(fd));
}

Result<> ConfinedDir::MakeDir(std::string_view rel, mode_t mode) const {
  auto t = openParent(dir.Get(), rel, "mkdir");
  if (!t) return std::move(t).error();
  if (::mkdirat(t->parent.Get(), t->last.c_str(), mode) != 0) return failOn(errno, "mkdir", rel);
  return {};
}

Result<> ConfinedDir::MakeDirAll(std::string_view rel, mode_t mode) const {
  if (hasNul(rel)) return failOn(EINVAL, "mkdir", rel);
  // Each prefix in turn, as mkdir -p does; every step is confined on its own,
  // so a link met on the way is followed only while it stays inside.
  for (std::size_t end = 0; end <= rel.size(); ++end) {
    if (end < rel.size() && rel[end] != '/') continue;
    const std::string_view prefix = rel.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;  // leading or repeated "/"
    auto made = MakeDir(prefix, mode);
    if (made) continue;
    if (made.error().sysErrno != EEXIST) return made;
    auto st = Stat(prefix);
    if (!st) return st.error();
    if (!st->isDir) return failOn(ENOTDIR, "mkdir", prefix);
  }
  return {};
}

Result<> ConfinedDir::Remove(std::string_view rel) const {
  auto t = openParent(dir.Get(), rel, "remove");
  if (!t) return std::move(t).error();
  const int parent = t->parent.Get();
  const char* last = t->last.c_str();
  if (::unlinkat(parent, last, 0) == 0) return {};
  const int err = errno;
  if (err != EISDIR && err != EPERM) return failOn(err, "remove", rel);
  // unlink refuses folders (EISDIR on Linux, EPERM elsewhere): try rmdir, but
  // report the first refusal when the entry is not a folder after all.
  struct stat st{};
  if (::fstatat(parent, last, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return failOn(err, "remove", rel);
  }
  if (::unlinkat(parent, last, AT_REMOVEDIR) != 0) return failOn(errno, "remove", rel);
  return {};
}

Result<> ConfinedDir::Rename(std::string_view from, std::string_view to) const {
  const std::string names = shown(from) + " " + shown(to);
  auto src = openParent(dir.Get(), from, "rename");
  if (!src) return failOn(src.error().sysErrno, "rename", names);
  auto dst = openParent(dir.Get(), to, "rename");
  if (!dst) return failOn(dst.error().sysErrno, "rename", names);
  if (::renameat(src->parent.Get(), src->last.c_str(), dst->parent.Get(), dst->last.c_str()) != 0) {
    return FailErrno(errno, "rename", names);
  }
  return {};
}

Result<FileInfo> ConfinedDir::Stat(std::string_view rel) const {
  auto fd = openBeneath(dir.Get(), rel, O_PATH, 0, "stat");
  if (!fd) return std::move(fd).error();
  struct stat st{};
  if (::fstat(fd->Get(), &st) != 0) return failOn(errno, "stat", rel);
  return InfoFromStat(std::string(rel), st);
}

Result<FileInfo> ConfinedDir::Lstat(std::string_view rel) const {
  auto t = openParent(dir.Get(), rel, "lstat");
  if (!t) return std::move(t).error();
  // A dot name is a folder, never a link: describe what the confined open of
  // the whole name found rather than look ".." up from the parent again.
  struct stat st{};
  if (t->dotName) {
    auto fd = openBeneath(dir.Get(), rel, O_PATH, 0, "lstat");
    if (!fd) return std::move(fd).error();
    if (::fstat(fd->Get(), &st) != 0) return failOn(errno, "lstat", rel);
  } else if (::fstatat(t->parent.Get(), t->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failOn(errno, "lstat", rel);
  }
  return InfoFromStat(std::string(rel), st);
}

Result<std::vector<FileInfo>> ConfinedDir::List(std::string_view rel) const {
  auto fd = openBeneath(dir.Get(), rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return std::move(fd).error();
  return ReadDirEntries(*std::move(fd), shown(rel));
}

Result<> ConfinedDir::Chmod(std::string_view rel, mode_t mode) const {
  auto fd = openBeneath(dir.Get(), rel, O_PATH, 0, "chmod");
  if (!fd) return std::move(fd).error();
  // fchmod refuses O_PATH descriptors; its /proc entry names the very inode
  // the confined open found, so no name is looked up a second time.
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd->Get());
  if (::chmod(proc, mode) != 0) return failOn(errno, "chmod", rel);
  return {};
}

}  // namespace lanternwick::platform
