// A time zone set for one test; the old one comes back when it ends.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace lanternwick::testing_util {

// Sets the process's zone for one test and puts the old one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved;
};

// Central European time with its summer rule, for offsets that change.
inline constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace lanternwick::testing_util
