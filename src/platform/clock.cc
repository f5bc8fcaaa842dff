/*
 * Converts between Time values, civil fields and RFC 3339 text. Now, InLocal and AddLocal attach
 * the host zone's offset at the instant through localtime_r. ToCivil shifts the instant by the
 * stored offset and splits it into a day count and a second of day, and CivilFromDays turns the
 * day count into a date. Formatting builds on ToCivil. Parsing goes the other way through
 * DaysFromCivil and subtracts the written offset, so sec is always UTC while offset keeps how the
 * text showed it.
 */
#include "platform/clock.h"

#include <time.h>

#include <cstdint>

namespace lanternwick::platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date; correct for every
// year the state file can hold, year 1 included.

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, or kDays is read out of range; ParseRFC3339 checks the month before it
  // asks for the day count.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The local zone's offset at sec; 0 when the C library cannot tell.
std::int32_t localOffset(std::int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  // tm_gmtoff counts daylight saving in force at that instant, so two times months apart can carry
  // different offsets.
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Writes v with at least width digits at p; returns the end. Years outside
// 0..9999 cannot occur in parsed text but may come from arithmetic.
char* putDigits(char* p, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the most negative int64 representable. Digits go into
  // buf backwards, padding zeros follow them, and the copy out reverses both, so -5 at width 4
  // becomes -0005.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (neg) *p++ = '-';
  while (n > 0) *p++ = buf[--n];
  return p;
}

char* put2(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// Built in a local buffer and appended once: the state file holds thousands
// of times and is rewritten on every change.
void appendRFC3339(std::string& out, const Time& t, bool nano) {
  const Civil c = ToCivil(t);
  char buf[64];
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    // Years 0 to 9999, which covers every year parsed text can hold, take the fixed four-digit
    // path: 2024 is written as 20 then 24.
    p = put2(put2(p, c.year / 100), c.year % 100);
  } else {
    p = putDigits(p, c.year, 4);
  }
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = 'T';
  p = put2(p, c.hour);
  *p++ = ':';
  p = put2(p, c.minute);
  *p++ = ':';
  p = put2(p, c.second);
  if (nano && c.nsec != 0) {
    char frac[9];
    std::int32_t ns = c.nsec;
    // The nanoseconds are written as nine digits with leading zeros, then trailing zeros are cut:
    // 48213900 gives 048213900 and then .0482139. The trimming loop ends because nsec is not zero
    // here.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = frac[i];
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    // Whole minutes only, as RFC 3339 writes offsets; seconds of an old
    // local-mean-time offset are dropped from the text, not from the fields.
    std::int32_t minutes = t.offset / 60;
    // Division truncates toward zero, so an offset of -19800 seconds becomes -330 minutes and
    // prints as -05:30, and -90 seconds prints as -00:01.
    if (minutes < 0) {
      *p++ = '-';
      minutes = -minutes;
    } else {
      *p++ = '+';
    }
    p = putDigits(p, minutes / 60, 2);  // more than two digits only for nonsense offsets
    *p++ = ':';
    p = put2(p, minutes % 60);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

// Reads exactly n decimal digits at s[pos]; -1 when any is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // The caller must make sure s holds pos + n characters; ParseRFC3339 does this through its
  // length check and its zone size check.
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

Time InLocal(std::int64_t sec, std::int32_t nsec) {
  return Time{sec, nsec, localOffset(sec)};
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return InLocal(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

Time AddLocal(const Time& t, std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  std::int64_t sec = t.sec + n / kNanosPerSecond;
  // Both / and % truncate toward zero, so a negative d can push nsec below zero, and one borrow
  // always brings it back into range: nsec 200000000 minus half a second gives -300000000, then
  // 700000000 with sec one lower.
  std::int64_t nsec = std::int64_t{t.nsec} + n % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  // The result takes the offset in force at the new instant, not t's, so a move across a daylight
  // saving change also changes offset.
  return InLocal(sec, static_cast<std::int32_t>(nsec));
}

Civil ToCivil(const Time& t) {
  const std::int64_t local = t.sec + t.offset;
  // local is negative before 1970; the fix-up below floors days and keeps rem in 0 to 86399: local
  // -1 gives day -1 at second 86399, which is 1969-12-31T23:59:59.
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t rem = local % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const CivilDate d = CivilFromDays(days);
  const int secOfDay = static_cast<int>(rem);
  return Civil{static_cast<int>(d.year), d.month, d.day,
               secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60, t.nsec};
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  // Room for the longest text: 19 characters of date and time, 10 of fraction and 6 of offset, 35
  // in all.
  out.reserve(35);
  appendRFC3339(out, t, true);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  // 19 characters of date and time plus a 6-character offset.
  out.reserve(25);
  appendRFC3339(out, t, false);
  return out;
}

// Every field has a fixed width, so a length of at least 20 makes s[19] readable for the fraction
// or zone check. A lowercase t or z is accepted, and second 60 is refused.
Result<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return Fail("parsing time: not RFC 3339 text");
  }
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return Fail("parsing time: not RFC 3339 text");
  }
  if (month < 1 || month > 12) return Fail("parsing time: month out of range");
  // 29 February passes only in leap years: 2023-02-29 is refused and 2024-02-29 is accepted.
  if (day < 1 || day > daysIn(month, year)) return Fail("parsing time: day out of range");
  if (hour > 23) return Fail("parsing time: hour out of range");
  if (minute > 59) return Fail("parsing time: minute out of range");
  if (second > 59) return Fail("parsing time: second out of range");

  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return Fail("parsing time: more than nine fraction digits");
      nsec = nsec * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return Fail("parsing time: not RFC 3339 text");
    // Fewer than nine digits are scaled up: .5 reads as 5, then is multiplied by 10 eight times to
    // give 500000000 ns.
    for (int i = n; i < 9; ++i) nsec *= 10;
  }

  // The zone is everything after the seconds or the fraction, so any trailing text fails the size
  // check.
  const std::string_view zone = s.substr(pos);
  std::int32_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return Fail("parsing time: not RFC 3339 text");
    }
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0) return Fail("parsing time: not RFC 3339 text");
    if (oh > 23 || om > 59) return Fail("parsing time: zone offset out of range");
    // -05:30 gives -19800; subtracting it below turns local 12:00 into 17:30 UTC, while offset
    // keeps the written zone.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }

  const std::int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time{local - offset, nsec, offset};
}

std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Counting years from March puts February, and any leap day, at the end of the year, so the day
  // of the year needs no leap test; January and February count in the year before.
  y -= m <= 2;
  // The era is floored for negative years so that yoe stays in 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                          // [0, 399]
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // m <= 2 gives back the year that the March-based count moved January and February into.
  return {yoe + era * 400 + (m <= 2), m, d};
}

}  // namespace lanternwick::platform
