// What the store tests share: a temporary data folder, a zone and a clock
// the test controls, and helpers that read the state file back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/scoped_tz.h"
#include "platform/temp_dir.h"
#include "store/records.h"
#include "store/store.h"

namespace lanternwick::store::storetest {

using testing_util::kCET;
using testing_util::ScopedTZ;
// 2024-03-15T08:30:12.048213907Z, 09:30:12 in CET.
inline constexpr std::int64_t kStartNanos = 1710491412'048213907;
inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kDay = 86400 * kSecond;

// A clock that stands still until the test moves it. Safe to read from
// several threads.
class TestClock {
 public:
  std::atomic<std::int64_t> nanos{kStartNanos};  // since 1970, UTC

  platform::Time Now() const {
    const std::int64_t n = nanos.load();
    std::int64_t sec = n / kSecond, ns = n % kSecond;
    if (ns < 0) {
      ns += kSecond;
      --sec;
    }
    return platform::InLocal(sec, static_cast<std::int32_t>(ns));
  }
  Store::Clock Fn() {
    return [this] { return Now(); };
  }
  void Advance(std::int64_t n) { nanos += n; }
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : tz(kCET) {}

  std::filesystem::path StatePath() const { return dir.Path() / "state.json"; }
  std::filesystem::path BackupDir() const { return dir.Path() / "backups"; }

  void WriteState(std::string_view text) {
    ASSERT_TRUE(platform::WriteFile(StatePath(), text));
  }
  // Opens the state file written by the test; fails the test on an error.
  std::unique_ptr<Store> OpenState(std::string_view text) {
    WriteState(text);
    auto opened = Store::Open(StatePath(), clock.Fn());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    if (!opened) return nullptr;
    EXPECT_EQ(opened->initialPassword, "");
    return std::move(opened->store);
  }
  std::string StateText() const {
    auto r = platform::ReadFile(StatePath());
    return r ? *r : std::string("<unreadable>");
  }
  Database State() const {
    auto db = DecodeDatabase(StateText());
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return db ? *db : Database{};
  }
  std::size_t BackupCount() const {
    auto entries = platform::ListDir(BackupDir());
    return entries ? entries->size() : 0;
  }

  ScopedTZ tz;
  testing_util::TempDir dir;
  TestClock clock;
};

// A state file with no accounts, in the form the store writes.
inline constexpr std::string_view kEmptyState = R"({
  "admin_hash": "",
  "users": null,
  "events": null,
  "settings": {
    "default_max_upload_mb": 100,
    "default_quota_mb": 1024
  }
})";

}  // namespace lanternwick::store::storetest
