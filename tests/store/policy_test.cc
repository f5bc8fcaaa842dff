/*
 * Tests of the store's settings check, audit recording and event listing. Each test opens a state
 * file written into the fixture's temporary folder, drives the store while the fixture clock moves
 * only on Advance, then reads the saved file back as text or as a decoded database to see exactly
 * what was written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_fixture.h"

namespace lanternwick::store {
namespace {

using storetest::kDay;
using storetest::kEmptyState;
using storetest::kSecond;
using storetest::StoreTest;

TEST_F(StoreTest, SetSettingsRefusesLimitsBelowOneMB) {
  auto store = OpenState(kEmptyState);
  ASSERT_TRUE(store);
  // The first two fields are the default upload and quota limits, as the accepted case below
  // shows; each bad entry has one of the two at zero or below while the other may be fine.
  const store::Settings bad[] = {{0, 1, {}, {}}, {1, 0, {}, {}}, {-1, 5, {}, {}}, {5, -9, {}, {}}};
  for (const auto& s : bad) {
    auto r = store->SetSettings(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "default limits must be at least 1 MB");
  }
  // A refused setting leaves the file byte for byte as written and makes no backup, so the check
  // runs before any save.
  EXPECT_EQ(StateText(), kEmptyState);
  EXPECT_EQ(BackupCount(), 0u);

  // One is accepted for both limits, so the bound of 1 MB is inclusive.
  ASSERT_TRUE(store->SetSettings({1, 1, {".txt", ".pdf"}, {".exe"}}));
  const auto s = store->Settings();
  EXPECT_EQ(s.DefaultMaxUploadMB, 1);
  EXPECT_EQ(s.DefaultQuotaMB, 1);
  EXPECT_EQ(s.AllowedExtensions, (std::vector<std::string>{".txt", ".pdf"}));
  // The search pins the written layout: settings is the last object, each extension sits on its
  // own line, and the closing braces end the file.
  EXPECT_NE(StateText().find(R"(    "default_max_upload_mb": 1,
    "default_quota_mb": 1,
    "allowed_extensions": [
      ".txt",
      ".pdf"
    ],
    "blocked_extensions": [
      ".exe"
    ]
  }
})"),
            std::string::npos)
      << StateText();
}

TEST_F(StoreTest, AuditStampsTheRecordingTimeAndSavesEachEvent) {
  auto store = OpenState(kEmptyState);
  ASSERT_TRUE(store);
  // This event brings its own time, yet the row below shows the fixture clock's
  // 09:30:12.048213907, so Audit replaces any time it is given.
  AuditEvent e{platform::Time{12345, 6, 0}, "bob", "read", "/a<b>.txt", "192.0.2.1:2222", "ok"};
  store->Audit(e);
  // The second row's time, 09:30:13, is one second after the first, matching this advance.
  clock.Advance(kSecond);
  store->Audit({{}, "bob", "web login", "", "", "denied"});
  // Two calls give two backups: Audit saves the state each time rather than waiting.
  EXPECT_EQ(BackupCount(), 2u);
  EXPECT_NE(StateText().find(R"(  "events": [
    {
      "time": "2024-03-15T09:30:12.048213907+01:00",
      "username": "bob",
      "action": "read",
      "path": "/a\u003cb\u003e.txt",
      "remote": "192.0.2.1:2222",
      "result": "ok"
    },
    {
      "time": "2024-03-15T09:30:13.048213907+01:00",
      "username": "bob",
      "action": "web login",
      "result": "denied"
    }
  ],)"),
            std::string::npos)
      << StateText();
}

// Events lists the last 365 days (8760 hours, exclusive), newest first.
TEST_F(StoreTest, EventsListTheNewestOfTheLastYear) {
  const std::int64_t now = storetest::kStartNanos;
  const std::int64_t window = 365 * kDay;
  // Splits nanoseconds since 1970 into whole seconds and the remainder; this is only right for
  // non-negative values, which every time below is.
  auto at = [](std::int64_t nanos) {
    return platform::FormatRFC3339Nano(
        platform::Time{nanos / kSecond, static_cast<std::int32_t>(nanos % kSecond), 0});
  };
  std::string events;
  // Five events: one day past the window, exactly at the window, one nanosecond inside it, thirty
  // days old, and now. The expected lists show the first two hidden and the third listed, so an
  // event exactly 365 days old is already out.
  const std::int64_t times[] = {now - window - kDay, now - window, now - window + 1,
                                now - 30 * kDay, now};
  for (std::size_t i = 0; i < std::size(times); ++i) {
    events += std::string(i ? "," : "") + R"({"time": ")" + at(times[i]) +
              R"(", "username": "u", "action": "e)" + std::to_string(i) + R"(", "result": "ok"})";
  }
  auto store = OpenState(R"({"events": [)" + events + "]}");
  ASSERT_TRUE(store);

  struct Case {
    std::int64_t n;
    std::vector<std::string> want;
  };
  // A count of zero, a negative count or one larger than the number of listed events gives every
  // event in the window; a positive count keeps that many of the newest.
  const Case cases[] = {
      {0, {"e4", "e3", "e2"}},
      {-3, {"e4", "e3", "e2"}},
      {100, {"e4", "e3", "e2"}},
      {2, {"e4", "e3"}},
      {1, {"e4"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const AuditEvent& e : store->Events(c.n)) got.push_back(e.Action);
    EXPECT_EQ(got, c.want) << "n=" << c.n;
  }
  // The old events are only not listed: the next save still writes them.
  store->Audit({{}, "u", "e5", "", "", "ok"});
  // Six events: e5 was added, and e0 and e1, though never listed, are still written.
  EXPECT_EQ(State().Events.size(), 6u);
}

}  // namespace
}  // namespace lanternwick::store
