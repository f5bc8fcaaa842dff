/*
 * Turns a FileInfo into the two forms a NAME or ATTRS reply carries: an Attrs record whose
 * permissions also hold POSIX file-type bits, and an "ls -l" style text line. Only the long name
 * depends on anything besides the FileInfo, namely the caller's current time.
 */
#include "sftp/names.h"

#include <algorithm>
#include <cstdio>

namespace lanternwick::sftp {

namespace {

// File-type bits as every SFTP client reads them (the POSIX values).
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kTypeLink = 0120000;

// 182 days in seconds. LongName shows the time of day only when the mtime lies strictly inside
// this distance of now, before or after.
constexpr std::int64_t kSixMonths = 182 * 86400;

// A symlink flag wins over the directory flag, which wins over regular; any other kind gets no
// type bits.
std::uint32_t typeBits(const FileInfo& fi) {
  if (fi.isSymlink) return kTypeLink;
  if (fi.isDir) return kTypeDir;
  if (fi.isRegular) return kTypeRegular;
  return 0;
}

// SFTP v3 times are 32-bit: negative seconds become 0, and anything past 0xffffffff saturates
// there.
std::uint32_t clampTime(std::int64_t sec) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(sec, 0, 0xffffffffLL));
}

}  // namespace

Attrs AttrsOf(const FileInfo& fi) {
  Attrs a;
  a.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime;
  a.size = static_cast<std::uint64_t>(std::max<std::int64_t>(fi.size, 0));
  a.permissions = (fi.mode & 07777) | typeBits(fi);
  a.atime = a.mtime = clampTime(fi.mtimeSec);
  return a;
}

std::string LongName(const FileInfo& fi, std::int64_t nowSec) {
  char mode[11] = "----------";
  if (fi.isSymlink) {
    mode[0] = 'l';
  } else if (fi.isDir) {
    mode[0] = 'd';
  } else if (!fi.isRegular) {
    mode[0] = '?';
  }
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // Bit 0400 >> i walks from owner read down to other execute: i = 0 tests 0400 and sets mode[1]
    // to 'r', and i = 8 tests 01 and sets mode[9] to 'x'.
    if (fi.mode & (0400u >> i)) mode[1 + i] = kRwx[i];
  }
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const platform::Civil c = platform::ToCivil(platform::InLocal(fi.mtimeSec, 0));
  // The clamp keeps the index inside the twelve names whatever month ToCivil reports.
  const char* month = kMonths[std::clamp(c.month, 1, 12) - 1];
  char when[32];
  if (fi.mtimeSec > nowSec - kSixMonths && fi.mtimeSec < nowSec + kSixMonths) {
    std::snprintf(when, sizeof when, "%s %2d %02d:%02d", month, c.day, c.hour, c.minute);
  } else {
    std::snprintf(when, sizeof when, "%s %2d %5d", month, c.day, c.year);
  }
  char head[96];
  std::snprintf(head, sizeof head, "%s %4d %-8s %-8s %8lld %s ", mode, 1, "0", "0",
                static_cast<long long>(fi.size), when);
  return head + fi.name;
}

}  // namespace lanternwick::sftp
