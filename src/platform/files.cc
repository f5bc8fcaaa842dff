/*
 * Wraps POSIX calls on host paths and descriptors in Result values whose errors name the operation
 * and the path. Opens, reads, writes and truncation are retried on EINTR, and the write and
 * positional read loops run until every byte has moved or the file ends. WriteFile replaces
 * contents in place, while WriteFileAtomic writes a .tmp sibling, flushes it and renames it over
 * the target. Paths and links here are followed as given, with no confinement to a folder.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/file_info.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {

namespace {

Result<UniqueFd> openPath(const std::filesystem::path& p, int flags, mode_t mode = 0) {
  for (;;) {
    // mode only matters when flags hold O_CREAT; O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return FailErrno(errno, "open", p.native());
  }
}

Result<> writeAll(int fd, std::string_view bytes, const std::filesystem::path& p) {
  return WriteAll(fd, bytes, p.native());
}

// Closes fd and reports the error close found (a delayed write error on
// some file systems), which UniqueFd's destructor would drop.
Result<> closeChecked(UniqueFd& fd, const std::filesystem::path& p) {
  // Release comes first so the descriptor is closed once, here, and not again by the destructor;
  // EINTR from close counts as success.
  if (::close(fd.Release()) != 0 && errno != EINTR) return FailErrno(errno, "close", p.native());
  return {};
}

Result<FileInfo> statWith(const std::filesystem::path& p, bool follow) {
  struct stat st{};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return FailErrno(errno, follow ? "stat" : "lstat", p.native());
  return InfoFromStat(p.native(), st);
}

}  // namespace

// write may take fewer bytes than asked, so the loop keeps moving the rest until bytes is empty.
Result<> WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "write", name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The checks below use kMaxOffset - offset rather than offset + size so the sum cannot overflow:
// offset kMaxOffset - 10 with 20 bytes is refused with EINVAL.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset,
                           std::string_view name) {
  if (offset > kMaxOffset || buf.size() > kMaxOffset - offset) {
    return FailErrno(EINVAL, "read", name);
  }
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got,
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "read", name);
    }
    // End of file stops the loop, so the count returned is less than buf.size() only when the file
    // is shorter.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<> WriteAt(int fd, std::string_view bytes, std::uint64_t offset, std::string_view name) {
  if (offset > kMaxOffset || bytes.size() > kMaxOffset - offset) {
    return FailErrno(EINVAL, "write", name);
  }
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "write", name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // offset moves on with each partial write, so the next pwrite continues exactly where the last
    // one stopped.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<> TruncateFd(int fd, std::uint64_t size, std::string_view name) {
  if (size > kMaxOffset) return FailErrno(EINVAL, "truncate", name);
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return FailErrno(errno, "truncate", name);
  }
  return {};
}

Result<> ChmodFd(int fd, mode_t mode, std::string_view name) {
  if (::fchmod(fd, mode) != 0) return FailErrno(errno, "chmod", name);
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& p) {
  auto fd = openPath(p, O_RDONLY);
  if (!fd) return std::move(fd).error();
  std::string out;
  struct stat st{};
  // The size from fstat is only a hint for reserve; reading goes on until read returns 0, so a
  // file that grows or reports size 0 is still read whole.
  if (::fstat(fd->Get(), &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "read", p.native());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<> WriteFile(const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
  // mode applies only when the file is created, and O_TRUNC drops any old contents before the
  // write.
  auto fd = openPath(p, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::move(fd).error();
  if (auto w = writeAll(fd->Get(), bytes, p); !w) return w;
  return closeChecked(*fd, p);
}

Result<> WriteFileAtomic(const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
  // The temporary file sits beside p, so the rename stays in one file system; a .tmp left by an
  // earlier run is truncated and reused.
  const std::filesystem::path tmp = p.native() + ".tmp";
  auto fd = openPath(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::move(fd).error();
  auto fail = [&](Error e) -> Result<> {
    fd->Reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto w = writeAll(fd->Get(), bytes, tmp); !w) return fail(std::move(w).error());
  // The one flush: the data must be on disk before the rename makes it the
  // file, or a power cut could leave a renamed but empty file.
  if (::fdatasync(fd->Get()) != 0) return fail(FailErrno(errno, "sync", tmp.native()));
  if (auto c = closeChecked(*fd, tmp); !c) return fail(std::move(c).error());
  // rename replaces p in one step, so readers see either the old file or the whole new one.
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    return fail(FailErrno(errno, "rename", tmp.native() + " " + p.native()));
  }
  return {};
}

Result<> MakeDirs(const std::filesystem::path& p, mode_t mode) {
  const std::string& s = p.native();
  // The loop starts at 1 so that the leading / of an absolute path is never tried as an empty
  // prefix. For /a//b it creates /a, skips /a/ and creates /a//b; for / it does nothing.
  if (s.empty()) return FailErrno(ENOENT, "mkdir", s);
  // Each prefix in turn, as mkdir -p does; an existing entry must be a folder
  // (or a link to one).
  for (std::size_t end = 1; end <= s.size(); ++end) {
    if (end < s.size() && s[end] != '/') continue;
    const std::string prefix = s.substr(0, end);
    if (prefix.back() == '/') continue;  // repeated "/"
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return FailErrno(err, "mkdir", prefix);
    struct stat st{};
    // stat follows links, so a link to a folder passes as an existing folder.
    if (::stat(prefix.c_str(), &st) != 0) return FailErrno(errno, "mkdir", prefix);
    if (!S_ISDIR(st.st_mode)) return FailErrno(ENOTDIR, "mkdir", prefix);
  }
  return {};
}

Result<FileInfo> StatPath(const std::filesystem::path& p) { return statWith(p, true); }

Result<FileInfo> LstatPath(const std::filesystem::path& p) { return statWith(p, false); }

Result<std::vector<FileInfo>> ListDir(const std::filesystem::path& p) {
  auto fd = openPath(p, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::move(fd).error();
  return ReadDirEntries(*std::move(fd), p.native());
}

Result<> RemoveFile(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) == 0) return {};
  const int err = errno;
  // An empty folder goes too, as with ConfinedDir::Remove; otherwise the
  // unlink error is the one worth showing.
  if (err == EISDIR || err == EPERM) {
    struct stat st{};
    // lstat, not stat, so a link to a folder fails with the unlink error and the folder it names
    // is left alone.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (::rmdir(p.c_str()) == 0) return {};
      return FailErrno(errno, "remove", p.native());
    }
  }
  return FailErrno(err, "remove", p.native());
}

Result<> Chmod(const std::filesystem::path& p, mode_t mode) {
  if (::chmod(p.c_str(), mode) != 0) return FailErrno(errno, "chmod", p.native());
  return {};
}

Result<std::filesystem::path> Absolute(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!s.empty() && s[0] == '/') return std::filesystem::path(CleanHost(s));
  std::string cwd(256, '\0');
  // The buffer starts at 256 bytes and doubles on ERANGE, 512 then 1024, until the working
  // directory fits.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return FailErrno(errno, "getwd", "");
    cwd.resize(cwd.size() * 2);
  }
  // getcwd leaves the rest of the buffer as NUL bytes; cutting at the first one keeps them out of
  // the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return std::filesystem::path(JoinHost(cwd, s));
}

}  // namespace lanternwick::platform
