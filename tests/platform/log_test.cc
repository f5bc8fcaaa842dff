/*
 * Checks the log line prefix and checks that LogLine writes to standard error. LogPrefix renders a
 * Time as year/month/day hour:minute:second and a space, using the offset that the Time carries.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/temp_dir.h"

namespace lanternwick::platform {
namespace {

// Each expected time is the civil time at that Time's own offset. The fraction is dropped rather
// than rounded, so 999999999 nanoseconds still shows second 06.
TEST(Log, PrefixIsTheCivilTimeInItsOwnOffset) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {{1710491412, 48213907, 3600}, "2024/03/15 09:30:12 "},   // 08:30:12Z shown at +01:00
      {{981198306, 999999999, -7 * 3600}, "2001/02/03 04:05:06 "},  // fraction not rounded up
      {{1710491412, 0, 0}, "2024/03/15 08:30:12 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogPrefix(c.t), c.want) << c.want;
  }
}

TEST(Log, LineGoesToStandardErrorWithTheLocalTime) {
  testing_util::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string file = (tmp.Path() / "stderr").string();
  // Standard error is pointed at a temp file for just one LogLine call. The old descriptor is
  // saved with dup and put back before any assertion can return early.
  const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(sink, 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(sink, STDERR_FILENO);
  // Prefixes taken just before and just after the call bracket the write. The line's stamp must
  // equal one of them even if a second boundary passes in between.
  const std::string before = LogPrefix(Now());
  LogLine("listening on 127.0.0.1:2022");
  const std::string after = LogPrefix(Now());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(sink);

  char buf[256];
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const ssize_t n = ::read(in, buf, sizeof buf);
  ::close(in);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<std::size_t>(n));
  // The whole file must be exactly one prefixed line ending in a newline.
  const std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listening on 127\.0\.0\.1:2022\n)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
  const std::string prefix = got.substr(0, before.size());
  EXPECT_TRUE(prefix == before || prefix == after) << got;
}

}  // namespace
}  // namespace lanternwick::platform
