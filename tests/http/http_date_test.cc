/*
 * Checks FormatHTTPDate, which turns seconds since the Unix epoch into the fixed GMT date form,
 * and ParseHTTPDate, which reads three date forms back into seconds or returns nullopt. The tables
 * pin exact strings and values, including leap days, times before 1970 and clamping.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::http {
namespace {

using namespace std::string_literals;

TEST(HTTPDate, Format) {
  // Negative times format as dates before 1970; for example, -1 is the last second of 1969.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatHTTPDate(t), want) << t;
}

TEST(HTTPDate, ParsesTheThreeForms) {
  // Accepted are the fixed form, the form with a full weekday and a two-digit year, and the form
  // with a space-padded day and the year last. Two-digit years of 69 and above read as 19xx.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Monday, 01-Jan-70 00:00:00 GMT", 0},  // the weekday name is not checked against the date
      {"Friday, 01-Jan-38 00:00:00 GMT", 2145916800},  // two-digit years below 69 are 20xx
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Wed Dec 31 23:59:59 1969", -1},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseHTTPDate(in), want) << in;
}

TEST(HTTPDate, RefusesMalformedDates) {
  // Parsing is strict. The text must be exact with no extra or missing blanks; GMT is required in
  // the first two forms; month and weekday names need the exact case; two-digit days and times are
  // required; impossible dates such as 31 November or 29 February 1900 fail; a trailing NUL fails;
  // and other date formats are refused.
  const std::vector<std::string> cases = {
      "", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
      "sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT", "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:37 GMT", "Sun, 06 Nov 1994 08:49:60 GMT", "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov +994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT\0"s,
      "Sun, 06-Nov-94 08:49:37 GMT", "Sunday, 06-Nov-1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94", "Sun Nov   6 08:49:37 1994", "1994-11-06T08:49:37Z", "784111777",
  };
  for (const std::string& in : cases) EXPECT_EQ(ParseHTTPDate(in), std::nullopt) << in;
}

TEST(HTTPDate, RoundTrip) {
  // The range runs from about 1960 years before 1970 to about 500 years after it. Each step is 37
  // days plus 4243 seconds, so the time of day changes on every step.
  for (std::int64_t t = -86400LL * 365 * 1960; t < 86400LL * 365 * 500; t += 86400LL * 37 + 4243) {
    ASSERT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t) << FormatHTTPDate(t);
  }
}

}  // namespace
}  // namespace lanternwick::http
