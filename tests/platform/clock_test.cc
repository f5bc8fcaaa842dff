#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/scoped_tz.h"

namespace lanternwick::platform {
namespace {

using namespace std::chrono_literals;

using testing_util::kCET;
using testing_util::ScopedTZ;

TEST(Clock, FormatsFractionOffsetAndZeroTime) {
  struct Case {
    Time t;
    const char* nano;
    const char* whole;
  };
  const Case cases[] = {
      {{1710491412, 48213900, 3600}, "2024-03-15T09:30:12.0482139+01:00", "2024-03-15T09:30:12+01:00"},
      {{1710491412, 0, 0}, "2024-03-15T08:30:12Z", "2024-03-15T08:30:12Z"},
      {{1710491412, 1, -19800}, "2024-03-15T03:00:12.000000001-05:30", "2024-03-15T03:00:12-05:30"},
      {{1710491412, 999999999, 20700}, "2024-03-15T14:15:12.999999999+05:45", "2024-03-15T14:15:12+05:45"},
      {{1710491412, 500000000, 0}, "2024-03-15T08:30:12.5Z", "2024-03-15T08:30:12Z"},
      {{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {{-1, 500000000, 0}, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      // A local-mean-time offset of 00:19:32: the fields use all of it, the
      // text shows whole minutes.
      {{0, 0, 1172}, "1970-01-01T00:19:32+00:19", "1970-01-01T00:19:32+00:19"},
      {{0, 0, -1172}, "1969-12-31T23:40:28-00:19", "1969-12-31T23:40:28-00:19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano) << c.nano;
    EXPECT_EQ(FormatRFC3339(c.t), c.whole) << c.nano;
  }
}

TEST(Clock, CivilFieldsAgreeWithTheCLibraryFromYearOneToNineThousand) {
  // gmtime_r is proleptic Gregorian too; walk the whole range in odd steps so
  // every month, leap rule and time of day comes up.
  const std::int64_t first = Time::kZeroSec, last = 253402300799;
  const std::int64_t step = 86400LL * 97 + 3 * 3600 + 7 * 60 + 11;
  for (std::int64_t s = first; s <= last; s += step) {
    const time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    const Civil c = ToCivil(Time{s, 0, 0});
    ASSERT_EQ(c.year, tm.tm_year + 1900) << s;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << s;
    ASSERT_EQ(c.day, tm.tm_mday) << s;
    ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second,
              tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec)
        << s;
    // And the text reads back as the same instant and offset.
    const Time t{s, static_cast<std::int32_t>(s & 0x3FFFFFF), static_cast<std::int32_t>((s % 1440) * 60)};
    if (ToCivil(t).year > 9999) continue;  // not writable in four digits
    auto back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back) << FormatRFC3339Nano(t);
    ASSERT_TRUE(back->Equal(t) && back->offset == t.offset) << FormatRFC3339Nano(t);
  }
}

TEST(Clock, ParsesAnyOffsetAndKeepsIt) {
  auto t = ParseRFC3339("2024-03-15T09:30:12.0482139+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sec, 1710491412);
  EXPECT_EQ(t->nsec, 48213900);
  EXPECT_EQ(t->offset, 3600);

  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());

  // One instant written in two zones: equal, but each keeps its own offset.
  auto a = ParseRFC3339("1999-12-31T23:00:00-01:00");
  auto b = ParseRFC3339("2000-01-01T00:00:00z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(FormatRFC3339Nano(*a), "1999-12-31T23:00:00-01:00");
  EXPECT_EQ(FormatRFC3339Nano(*b), "2000-01-01T00:00:00Z");

  auto leap = ParseRFC3339("2024-02-29T23:59:59.1-23:59");
  ASSERT_TRUE(leap);
  EXPECT_EQ(leap->nsec, 100000000);
  EXPECT_EQ(leap->offset, -(23 * 3600 + 59 * 60));
}

TEST(Clock, RefusesMalformedAndOutOfRangeText) {
  const char* bad[] = {
      "",
      "2024-03-15",
      "2024-03-15T09:30:12",          // no zone
      "2024-03-15 09:30:12Z",         // space for T
      "2024-3-15T09:30:12Z",
      "2024-03-15T09:30:12+0100",
      "2024-03-15T09:30:12+01",
      "2024-03-15T09:30:12Z ",
      "2024-03-15T09:30:12.Z",        // dot without digits
      "2024-03-15T09:30:12.1234567890Z",  // ten fraction digits
      "2024-00-15T09:30:12Z",
      "2024-13-15T09:30:12Z",
      "2023-02-29T09:30:12Z",         // not a leap year
      "1900-02-29T09:30:12Z",
      "2024-04-31T09:30:12Z",
      "2024-03-00T09:30:12Z",
      "2024-03-15T24:00:00Z",
      "2024-03-15T09:60:12Z",
      "2024-03-15T09:30:60Z",
      "2024-03-15T09:30:12+24:00",
      "2024-03-15T09:30:12+01:60",
      "2024-03-15T09:30:12*01:00",
      "+024-03-15T09:30:12Z",
      "2024-03-15T09:30:1xZ",
  };
  for (const char* s : bad) {
    EXPECT_FALSE(ParseRFC3339(s)) << s;
  }
}

TEST(Clock, LocalTimesFollowTheZoneRules) {
  ScopedTZ tz(kCET);
  // 2024-03-31 01:30 UTC is after the spring change (01:00 UTC): +02:00.
  EXPECT_EQ(InLocal(1711848600, 0).offset, 7200);
  EXPECT_EQ(InLocal(1711848600 - 3600, 0).offset, 3600);

  // Adding crosses the change: the offset is the one at the new instant.
  const Time before{1711845000, 250, 3600};  // 2024-03-31T01:30:00+01:00
  EXPECT_EQ(FormatRFC3339Nano(AddLocal(before, 2h)), "2024-03-31T04:30:00.00000025+02:00");
  // Negative durations borrow from the seconds.
  const Time back = AddLocal(before, -500ns);
  EXPECT_EQ(back.sec, 1711844999);
  EXPECT_EQ(back.nsec, 999999750);

  const Time now = Now();
  EXPECT_EQ(now.offset, InLocal(now.sec, now.nsec).offset);
  EXPECT_LE(std::llabs(now.sec - static_cast<std::int64_t>(::time(nullptr))), 2);
}

TEST(Clock, UTCZoneWritesZ) {
  ScopedTZ tz("UTC0");
  const Time t = InLocal(1710491412, 7);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-15T08:30:12.000000007Z");
}

}  // namespace
}  // namespace lanternwick::platform
