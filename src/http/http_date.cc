/*
 * Formats Unix seconds as an IMF-fixdate and parses the three HTTP date forms with a small Scanner
 * that consumes literals, fixed-width digits and names from the front of the text. Each form is
 * tried on a fresh Scanner, so a failed attempt leaves nothing behind for the next. All three
 * forms go through toUnix, which checks the field ranges before converting.
 */
#include "http/http_date.h"

#include <array>

#include "platform/clock.h"

namespace lanternwick::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int daysInMonth(std::int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m must be 1..12; toUnix tests the month before calling this, so kLen is never indexed out of
  // range.
  return m == 2 && leap ? 29 : kLen[m - 1];
}

void put2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// A cursor over the text; every read checks the length first.
struct Scanner {
  std::string_view s;
  bool lit(std::string_view want) {
    if (!s.starts_with(want)) return false;
    s.remove_prefix(want.size());
    return true;
  }
  // Exactly n digits.
  bool digits(std::size_t n, int& out) {
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // On a non-digit s is left unconsumed; every caller drops the whole Scanner on any false.
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& idx) {
    for (std::size_t i = 0; i < N; ++i) {
      // Names are tried in array order and matched case-sensitively as prefixes.
      if (lit(names[i])) {
        idx = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& mi, int& se) {
    return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se);
  }
};

std::optional<std::int64_t> toUnix(std::int64_t y, int m, int d, int h, int mi, int se) {
  // Only digits are read, so no field is negative; a leap second (se 60) and 31 April are refused.
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return platform::DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

std::string FormatHTTPDate(std::int64_t unixSec) {
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (unixSec < kMin) unixSec = kMin;
  if (unixSec > kMax) unixSec = kMax;
  std::int64_t days = unixSec / 86400;
  std::int64_t secs = unixSec % 86400;
  // C++ division truncates toward zero: for unixSec -1, days is 0 and secs -1, corrected to day -1
  // at 86399, that is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const platform::CivilDate c = platform::CivilFromDays(days);
  // For days -1: (-1 + 11) % 7 = 3, Wednesday; adding 11 keeps the operand positive when days % 7
  // is negative.
  const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  std::string out;
  out.reserve(29);
  out += kDays[wday];
  out += ", ";
  put2(out, c.day);
  out += ' ';
  out += kMonths[c.month - 1];
  out += ' ';
  const int y = static_cast<int>(c.year);
  put2(out, y / 100);
  put2(out, y % 100);
  out += ' ';
  put2(out, static_cast<int>(secs / 3600));
  out += ':';
  put2(out, static_cast<int>(secs / 60 % 60));
  out += ':';
  put2(out, static_cast<int>(secs % 60));
  out += " GMT";
  return out;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  int wd, d, m, y, h, mi, se;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Scanner sc{text};
    // The weekday name must be present, but it is not compared with the date.
    if (sc.name(kDays, wd) && sc.lit(", ") && sc.digits(2, d) && sc.lit(" ") && sc.name(kMonths, m) &&
        sc.lit(" ") && sc.digits(4, y) && sc.lit(" ") && sc.clock(h, mi, se) && sc.lit(" GMT") && sc.s.empty()) {
      return toUnix(y, m + 1, d, h, mi, se);
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Scanner sc{text};
    if (sc.name(kLongDays, wd) && sc.lit(", ") && sc.digits(2, d) && sc.lit("-") && sc.name(kMonths, m) &&
        sc.lit("-") && sc.digits(2, y) && sc.lit(" ") && sc.clock(h, mi, se) && sc.lit(" GMT") && sc.s.empty()) {
      // Two-digit years: "94" becomes 1994, "68" becomes 2068.
      return toUnix(y >= 69 ? 1900 + y : 2000 + y, m + 1, d, h, mi, se);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994" (the day padded with a space or a zero)
    Scanner sc{text};
    if (sc.name(kDays, wd) && sc.lit(" ") && sc.name(kMonths, m) && sc.lit(" ")) {
      // A second space means a one-digit day ("Nov  6"); otherwise two digits are read ("Nov 06").
      const bool ok = sc.lit(" ") ? sc.digits(1, d) : sc.digits(2, d);
      if (ok && sc.lit(" ") && sc.clock(h, mi, se) && sc.lit(" ") && sc.digits(4, y) && sc.s.empty()) {
        return toUnix(y, m + 1, d, h, mi, se);
      }
    }
  }
  return std::nullopt;
}

}  // namespace lanternwick::http
