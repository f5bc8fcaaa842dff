#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace lanternwick::platform {

std::string LogPrefix(const Time& t) {
  const Civil c = ToCivil(t);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month,
                              c.day, c.hour, c.minute, c.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

void LogLine(std::string_view text) {
  std::string line = LogPrefix(Now());
  line += text;
  line += '\n';
  // One write per line, so lines from several threads never interleave; the
  // loop only finishes a short write.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace lanternwick::platform
