/*
 * Checks that LongName renders a FileInfo as an ls -l style line and that AttrsOf turns it into
 * SFTP attributes. entry builds a FileInfo from a name, size, mode and one type character.
 * ScopedTZ pins the time zone so the printed clock is the same on every machine.
 */
#include "sftp/names.h"

#include <gtest/gtest.h>

#include "platform/scoped_tz.h"

namespace lanternwick::sftp {
namespace {

// 2024-01-02T14:04:05Z, 15:04 in CET.
constexpr std::int64_t kJan2 = 1704204245;

// type sets exactly one of isDir, isRegular and isSymlink for 'd', '-' or 'l'; any other character
// leaves all three false.
FileInfo entry(const char* name, std::int64_t size, std::uint32_t mode, char type,
               std::int64_t mtime = kJan2) {
  FileInfo fi;
  fi.name = name;
  fi.size = size;
  fi.mode = mode;
  fi.isDir = type == 'd';
  fi.isRegular = type == '-';
  fi.isSymlink = type == 'l';
  fi.mtimeSec = mtime;
  return fi;
}

// In CET, 14:04 UTC prints as 15:04. A time about 400 days before or after now shows the year
// instead of the clock. The 11-digit size in "big" widens its column rather than being cut, which
// pushes the name right.
TEST(NamesTest, LongNamesLookLikeLsL) {
  testing_util::ScopedTZ tz(testing_util::kCET);
  struct Case {
    const char* name;
    FileInfo fi;
    std::int64_t now;
    const char* want;
  };
  const Case cases[] = {
      {"file", entry("name", 1234, 0600, '-'), kJan2 + 86400,
       "-rw-------    1 0        0            1234 Jan  2 15:04 name"},
      {"folder", entry("dir", 4096, 0700, 'd'), kJan2,
       "drwx------    1 0        0            4096 Jan  2 15:04 dir"},
      {"link", entry("ln", 3, 0777, 'l'), kJan2,
       "lrwxrwxrwx    1 0        0               3 Jan  2 15:04 ln"},
      {"old_shows_year", entry("old", 0, 0644, '-'), kJan2 + 400 * 86400LL,
       "-rw-r--r--    1 0        0               0 Jan  2  2024 old"},
      {"future_shows_year", entry("new", 0, 0644, '-'), kJan2 - 400 * 86400LL,
       "-rw-r--r--    1 0        0               0 Jan  2  2024 new"},
      {"big", entry("b", 12345678901, 0644, '-'), kJan2,
       "-rw-r--r--    1 0        0        12345678901 Jan  2 15:04 b"},
  };
  for (const Case& c : cases) EXPECT_EQ(LongName(c.fi, c.now), c.want) << c.name;
}

// AttrsOf adds the POSIX file-type bits above the permission bits: 0100000 for a regular file,
// 0040000 for a folder and 0120000 for a link. It clamps a negative mtime to 0 and always sets the
// size, uid/gid, permissions and time flags.
TEST(NamesTest, AttrsCarryTypeBits) {
  EXPECT_EQ(AttrsOf(entry("f", 5, 0640, '-')).permissions, 0100640u);
  EXPECT_EQ(AttrsOf(entry("d", 5, 0700, 'd')).permissions, 0040700u);
  EXPECT_EQ(AttrsOf(entry("l", 5, 0777, 'l')).permissions, 0120777u);
  const Attrs a = AttrsOf(entry("f", 5, 0640, '-', -5));
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.mtime, 0u);  // before 1970 cannot be sent
  EXPECT_EQ(a.flags, kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime);
}

}  // namespace
}  // namespace lanternwick::sftp
