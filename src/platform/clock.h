// Wall-clock times as the state file holds them: an instant plus the zone
// offset it is shown in. Times taken from the clock are in the host's local
// zone; times parsed from text keep the offset they were written with.
// Comparisons look at the instant only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::platform {

struct Time {
  std::int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;        // 0 .. 999'999'999
  std::int32_t offset = 0;      // seconds east of UTC, as shown

  // 0001-01-01T00:00:00Z, the "never" of the state file.
  static constexpr std::int64_t kZeroSec = -62135596800;

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
};

// Now on the local clock, in the local zone.
Time Now();
// t moved by d, shown in the local zone's offset at the new instant.
Time AddLocal(const Time& t, std::chrono::nanoseconds d);
// The same instant shown in the local zone.
Time InLocal(std::int64_t sec, std::int32_t nsec);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, then the
// offset or "Z" when it is zero: 2024-03-15T09:30:12.0482139+01:00.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds: 2024-03-15T09:30:12+01:00.
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 text with any offset or "Z", fraction optional (1-9 digits).
Result<Time> ParseRFC3339(std::string_view text);

// The civil fields of t in its own offset.
struct Civil {
  int year, month, day, hour, minute, second;
  std::int32_t nsec;
};
Civil ToCivil(const Time& t);

// Proleptic Gregorian calendar arithmetic on days since 1970-01-01.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
struct CivilDate {
  std::int64_t year;
  int month, day;
};
CivilDate CivilFromDays(std::int64_t days);

}  // namespace lanternwick::platform
