/*
 * Tests of how the store opens, saves and backs up its state file. A first start creates the
 * folders, an admin password with its hash, the file and one backup, each with fixed permissions;
 * a bad file is refused and left untouched; loose but readable files are accepted and rewritten in
 * the store's own form only at the next save. Most tests force that save with
 * DeleteUser("nobody"), which changes no account but writes the file and a new backup named from
 * the clock, and then compare the file text byte for byte.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "store/store_fixture.h"

namespace lanternwick::store {
namespace {

using namespace std::chrono_literals;
using storetest::kDay;
using storetest::kEmptyState;
using storetest::kSecond;
using storetest::StoreTest;

// Sorts the names so comparisons do not depend on listing order; a folder that cannot be listed
// gives an empty list.
std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  auto entries = platform::ListDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StoreTest, FirstStartWritesTheInitialStateAndOneBackup) {
  // The state lives in a "data" folder that does not exist yet, so Open must create it, with the
  // mode checked below.
  const auto statePath = dir.Path() / "data" / "state.json";
  auto opened = Store::Open(statePath, clock.Fn());
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string password = opened->initialPassword;
  // Only a first start returns a password; it is 24 letters, digits, underscores or hyphens.
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9_-]{24}"))) << password;

  auto text = platform::ReadFile(statePath);
  ASSERT_TRUE(text);
  std::smatch m;
  // The hash differs on every run, so it is found by pattern and replaced with HASH, letting the
  // rest of the file be pinned exactly.
  ASSERT_TRUE(std::regex_search(*text, m, std::regex(R"re("(\$2a\$10\$[./A-Za-z0-9]{53})")re")))
      << *text;
  const std::string hash = m[1];
  std::string pinned = *text;
  pinned.replace(pinned.find(hash), hash.size(), "HASH");
  EXPECT_EQ(pinned, R"({
  "admin_hash": "HASH",
  "users": null,
  "events": null,
  "settings": {
    "default_max_upload_mb": 100,
    "default_quota_mb": 1024
  }
})");
  // The stored hash accepts the password that was handed back.
  EXPECT_TRUE(opened->store->CheckAdmin(password));

  // One backup, named from the local time (CET), holding the same bytes.
  const auto backups = dir.Path() / "data" / "backups";
  // The backup name is the local time of the save, state-YYYYMMDD-HHMMSS.nanoseconds.json, here
  // 09:30:12 CET.
  ASSERT_EQ(Names(backups), std::vector<std::string>{"state-20240315-093012.048213907.json"});
  EXPECT_EQ(platform::ReadFile(backups / "state-20240315-093012.048213907.json").value(), *text);
  // The state file and backups are readable by the owner only, and the two folders open to the
  // owner only.
  EXPECT_EQ(platform::StatPath(statePath)->mode, 0600u);
  EXPECT_EQ(platform::StatPath(backups / "state-20240315-093012.048213907.json")->mode, 0600u);
  EXPECT_EQ(platform::StatPath(backups)->mode, 0700u);
  EXPECT_EQ(platform::StatPath(dir.Path() / "data")->mode, 0700u);
  // The write leaves no temporary file beside the state.
  EXPECT_FALSE(platform::StatPath(dir.Path() / "data" / "state.json.tmp"));

  // A second start reads the file and writes nothing.
  opened->store.reset();
  clock.Advance(kSecond);
  // Opening an existing state returns no password, rewrites nothing and adds no backup, even with
  // the clock moved on.
  auto again = Store::Open(statePath, clock.Fn());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->initialPassword, "");
  EXPECT_EQ(platform::ReadFile(statePath).value(), *text);
  EXPECT_EQ(Names(backups).size(), 1u);
}

TEST_F(StoreTest, OpenRefusesBadStateAndLeavesItAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // after "read state <path>: "
  };
  // The cases cover JSON syntax errors with a byte offset, values of the wrong kind naming the
  // dotted field path, a count one above the largest 64-bit value, and times that are not RFC 3339
  // or name a day that does not exist.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"truncated", std::string(kEmptyState.substr(0, 60)), "unexpected end of JSON input"},
      {"not_json", "not json", "invalid JSON at byte 2"},
      {"trailing", "{} x", "invalid JSON at byte 4"},
      {"top_array", "[]", "json: cannot read array into state (want object)"},
      {"top_string", R"("state")", "json: cannot read string into state (want object)"},
      {"hash_number", R"({"admin_hash": 5})", "json: cannot read number into admin_hash (want text)"},
      {"bool_as_number", R"({"users": [{"username": "a", "enabled": 1}]})",
       "json: cannot read number into users.enabled (want bool)"},
      {"users_object", R"({"users": {}})", "json: cannot read object into users (want list)"},
      {"user_number", R"({"users": [1]})", "json: cannot read number into users (want object)"},
      {"keys_text", R"({"users": [{"authorized_keys": "ssh-ed25519 AAAA"}]})",
       "json: cannot read string into users.authorized_keys (want list of text)"},
      {"settings_array", R"({"settings": []})", "json: cannot read array into settings (want object)"},
      {"float_limit", R"({"settings": {"default_quota_mb": 1.5}})",
       "json: cannot read number into settings.default_quota_mb (want integer)"},
      {"exponent_limit", R"({"users": [{"quota_mb": 1e3}]})",
       "json: cannot read number into users.quota_mb (want integer)"},
      {"huge_downloads", R"({"shares": [{"downloads": 9223372036854775808}]})",
       "json: cannot read number into shares.downloads (want integer)"},
      {"time_number", R"({"events": [{"time": 5}]})",
       "json: cannot read number into events.time (want time)"},
      {"time_text", R"({"shares": [{"expires_at": "tomorrow"}]})",
       "json: cannot read shares.expires_at: parsing time: not RFC 3339 text"},
      {"time_range", R"({"upload_requests": [{"used_at": "2024-02-30T00:00:00Z"}]})",
       "json: cannot read upload_requests.used_at: parsing time: day out of range"},
  };
  for (const Case& c : cases) {
    WriteState(c.text);
    auto opened = Store::Open(StatePath(), clock.Fn());
    ASSERT_FALSE(opened) << c.name;
    // Every error begins with "read state " and the full path.
    EXPECT_EQ(opened.error().message, "read state " + StatePath().string() + ": " + c.err) << c.name;
    // A refused file keeps its text and no backup folder is made, so a bad file is never taken for
    // a first start and overwritten.
    EXPECT_EQ(StateText(), c.text) << c.name;
    EXPECT_FALSE(platform::StatPath(BackupDir())) << c.name;
  }

  // A state path that cannot be read is no first start either.
  ASSERT_TRUE(platform::RemoveFile(StatePath()));
  // A folder where the state file should be cannot be read, so Open fails rather than writing a
  // fresh state.
  ASSERT_TRUE(platform::MakeDirs(StatePath()));
  EXPECT_FALSE(Store::Open(StatePath(), clock.Fn()));
  EXPECT_FALSE(platform::StatPath(BackupDir()));
}

// Each accepted file opens without being rewritten; the next save writes
// it in the store's own form.
TEST_F(StoreTest, OpenAcceptsLooseFilesAndTheNextSaveNormalisesThem) {
  struct Case {
    const char* name;
    std::string text;
    std::string saved;
  };
  const std::string defaults(kEmptyState);
  // Null, an empty object, empty settings, limits below one and unknown keys all save as the
  // default form. The letter-case case shows keys matched regardless of case, including the one
  // spelled with a long s, and a null list element read as a user with empty fields.
  const Case cases[] = {
      {"null", "null", defaults},
      {"empty_object", "{}", defaults},
      {"empty_settings", R"({"settings": {}, "users": null})", defaults},
      {"negative_limits",
       R"({"admin_hash":"","settings":{"default_max_upload_mb":-5,"default_quota_mb":0}})", defaults},
      {"unknown_keys", R"({"extra": {"deep": [1, 2.5, "x"]}, "settings": {"other": true}})", defaults},
      {"letter_case_and_null_elements",
       R"({"ADMIN_HASH": "h", "Users": [null], "ſettings": {"Default_Quota_MB": 7}})",
       R"({
  "admin_hash": "h",
  "users": [
    {
      "username": "",
      "password_hash": "",
      "root": "",
      "read_only": false,
      "enabled": false,
      "created_at": "0001-01-01T00:00:00Z"
    }
  ],
  "events": null,
  "settings": {
    "default_max_upload_mb": 100,
    "default_quota_mb": 7
  }
})"},
      // A repeated key wins; a repeated object reads onto the earlier one.
      {"repeated_keys",
       R"({"admin_hash": "a", "admin_hash": "b", "users": [], "events": [],
           "settings": {"default_quota_mb": 7, "blocked_extensions": [".exe"]},
           "settings": {"default_max_upload_mb": 9, "blocked_extensions": null}})",
       R"({
  "admin_hash": "b",
  "users": [],
  "events": [],
  "settings": {
    "default_max_upload_mb": 9,
    "default_quota_mb": 7
  }
})"},
  };
  for (const Case& c : cases) {
    auto store = OpenState(c.text);
    ASSERT_TRUE(store) << c.name;
    // Opening alone leaves the loose text in place.
    EXPECT_EQ(StateText(), c.text) << c.name;
    const auto s = store->Settings();
    // Limits of zero or below in the file are raised to the defaults, 100 and 1024 in the saved
    // text.
    EXPECT_GE(s.DefaultMaxUploadMB, 1) << c.name;
    EXPECT_GE(s.DefaultQuotaMB, 1) << c.name;
    ASSERT_TRUE(store->DeleteUser("nobody")) << c.name;
    // An empty list stays an empty list when saved, while a null or missing one is written as
    // null.
    EXPECT_EQ(StateText(), c.saved) << c.name;
  }
}

// Every field set, every escape the writer makes, times in several zones:
// reading and writing it again gives the same bytes.
constexpr std::string_view kRichState = R"json({
  "admin_hash": "$2a$04$abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUVWXYZ01234",
  "admin_totp_secret": "JBFHX9CSUMMI2IFV",
  "admin_recovery_hashes": [
    "h1",
    "h2"
  ],
  "users": [
    {
      "username": "b\u003cob\u0026",
      "password_hash": "",
      "root": "team/b",
      "read_only": false,
      "enabled": false,
      "created_at": "0001-01-01T00:00:00Z"
    },
    {
      "username": "alice",
      "password_hash": "x",
      "authorized_keys": [
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA alice@host",
        ""
      ],
      "root": "alice",
      "max_upload_mb": 5,
      "quota_mb": -1,
      "read_only": true,
      "enabled": true,
      "created_at": "2024-01-02T03:04:05.123456789+01:00"
    }
  ],
  "events": [
    {
      "time": "2024-03-10T10:00:00+05:45",
      "username": "alice",
      "action": "write",
      "path": "/a\u003cb\u003e.txt",
      "remote": "192.0.2.1:50000",
      "result": "ok"
    },
    {
      "time": "2024-03-11T10:00:00.5Z",
      "username": "é\u2028\t\u0001",
      "action": "web login",
      "result": "denied"
    }
  ],
  "settings": {
    "default_max_upload_mb": 7,
    "default_quota_mb": 9,
    "allowed_extensions": [
      ".txt"
    ],
    "blocked_extensions": [
      ".exe",
      ".bat"
    ]
  },
  "shares": [
    {
      "token": "AAAAAAAAAAAAAAAAAAAAAAAA",
      "username": "alice",
      "file_name": "a \"quoted\" name\\x",
      "created_at": "2024-03-01T00:00:00+01:00",
      "expires_at": "2024-03-08T00:00:00-07:00",
      "downloads": 3,
      "revoked": true
    }
  ],
  "upload_requests": [
    {
      "token": "BBBBBBBBBBBBBBBBBBBBBBBB",
      "username": "alice",
      "created_at": "2024-03-01T00:00:00+01:00",
      "expires_at": "2024-03-08T00:00:00+01:00",
      "used_at": "2024-03-02T00:00:00.000000001+01:00",
      "uploaded_file": "report.pdf"
    },
    {
      "token": "CCCCCCCCCCCCCCCCCCCCCCCC",
      "username": "alice",
      "created_at": "2024-03-01T00:00:00+01:00",
      "expires_at": "2024-03-08T00:00:00+01:00",
      "used_at": "0001-01-01T00:00:00Z"
    }
  ]
})json";

TEST_F(StoreTest, RichStateRoundTripsByteForByte) {
  auto store = OpenState(kRichState);
  ASSERT_TRUE(store);
  // After a save the text is unchanged: times keep their own offsets, such as +05:45, Z and
  // -07:00, and every escape is written as it was read.
  ASSERT_TRUE(store->DeleteUser("nobody"));
  EXPECT_EQ(StateText(), kRichState);

  // The escapes read back as the characters they stand for.
  const auto users = store->Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].Username, "b<ob&");
  EXPECT_EQ(users[0].AuthorizedKeys,
            (std::vector<std::string>{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA alice@host", ""}));
  const auto events = store->Events(0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Username, "é\u2028\t\x01");
  EXPECT_EQ(events[1].Path, "/a<b>.txt");
}

TEST_F(StoreTest, BackupsKeepTheHundredNewestStateNames) {
  auto store = OpenState(kEmptyState);
  ASSERT_TRUE(store);
  // A subfolder, a file named outside the "state-" pattern and two "state-" files that are not
  // backups are placed among the backups.
  ASSERT_TRUE(platform::MakeDirs(BackupDir() / "state-old"));
  ASSERT_TRUE(platform::WriteFile(BackupDir() / "state-old" / "keep", "x"));
  ASSERT_TRUE(platform::WriteFile(BackupDir() / "state-notes.txt", "counted"));
  ASSERT_TRUE(platform::WriteFile(BackupDir() / "state-0.txt", "counted, sorts first"));
  ASSERT_TRUE(platform::WriteFile(BackupDir() / "notes.json", "not ours"));

  std::vector<std::string> written;
  for (int i = 0; i < 100; ++i) {
    // Each save happens at a different clock time, so each backup gets its own name and the names
    // sort in time order.
    clock.Advance(1'000'001);  // a little over a millisecond per save
    ASSERT_TRUE(store->DeleteUser("nobody"));
    // Builds the expected backup name from the clock's local time, in the same form as the
    // first-start test.
    const auto c = platform::ToCivil(clock.Now());
    char name[128];
    std::snprintf(name, sizeof name, "state-%04d%02d%02d-%02d%02d%02d.%09d.json", c.year, c.month,
                  c.day, c.hour, c.minute, c.second, static_cast<int>(c.nsec));
    written.push_back(name);
  }
  // 100 backups plus the two other "state-" files made 102: the two names
  // that sort first went. The folder and the other file are not counted.
  std::vector<std::string> want(written.begin() + 1, written.end());
  want.push_back("notes.json");
  want.push_back("state-notes.txt");
  want.push_back("state-old");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(BackupDir()), want);
  // The newest backup holds the same bytes as the state file.
  EXPECT_EQ(platform::ReadFile(BackupDir() / written.back()).value(), StateText());
  // Pruning leaves the subfolder and its contents in place.
  EXPECT_TRUE(platform::StatPath(BackupDir() / "state-old" / "keep"));
}

// A state at every cap opens, saves unchanged, and each cap drops the oldest.
TEST_F(StoreTest, StateAtTheCapsRoundTripsAndDropsTheOldest) {
  // A state is built in memory with every list exactly at its cap.
  Database db;
  db.AdminHash = "hash";
  const platform::Time now = clock.Now();
  const platform::Time later = platform::AddLocal(now, 168h);
  for (int i = 0; i < 5; ++i) {
    User u;
    u.Username = "user" + std::to_string(i);
    u.PasswordHash = "x";
    u.AuthorizedKeys = {"ssh-ed25519 AAAA" + std::to_string(i)};
    u.Root = u.Username;
    u.Enabled = true;
    u.CreatedAt = now;
    db.Users.push_back(u);
  }
  db.usersNull = false;
  for (std::size_t i = 0; i < Store::kMaxEvents; ++i) {
    // Events run oldest first: entry i is kMaxEvents minus i seconds before now, so the last one
    // is one second before now.
    db.Events.push_back({platform::AddLocal(now, -std::chrono::seconds(Store::kMaxEvents - i)),
                         "user1", "write", "/dir/file" + std::to_string(i) + ".txt",
                         "192.0.2.7:40000", "ok"});
  }
  db.eventsNull = false;
  db.Settings = {100, 1024, {".txt"}, {".exe"}};
  // Builds 24-character tokens from a letter and a zero-padded index: token('S', 7) is S, 22 zeros
  // and 7.
  auto token = [](char kind, std::size_t i) {
    std::string t = std::to_string(i);
    return std::string(1, kind) + std::string(23 - t.size(), '0') + t;
  };
  for (std::size_t i = 0; i < Store::kMaxShares; ++i) {
    db.Shares.push_back({token('S', i), "user2", "file" + std::to_string(i) + ".bin", now, later, 0, false});
  }
  for (std::size_t i = 0; i < Store::kMaxUploadRequests; ++i) {
    db.UploadRequests.push_back({token('R', i), "user3", now, later, {}, ""});
  }
  // Encoding gives the store's own form, so the saved text can be compared with it byte for byte.
  const std::string text = EncodeDatabase(db);

  auto store = OpenState(text);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->DeleteUser("nobody"));
  ASSERT_EQ(StateText(), text);

  // Before any additions the oldest share and request still resolve.
  ASSERT_TRUE(store->ShareByToken(token('S', 0)));
  ASSERT_TRUE(store->UploadRequestByToken(token('R', 0)));
  // Each of these three additions takes its list one past its cap.
  store->Audit({{}, "user4", "login", "", "192.0.2.8:1", "accepted"});
  auto share = store->CreateShare("user2", "new.bin", 168h);
  ASSERT_TRUE(share);
  auto request = store->CreateUploadRequest("user3", 168h);
  ASSERT_TRUE(request);

  const Database after = State();
  // Each list is back at its cap, with the oldest entry, index 0, dropped and the new record last.
  ASSERT_EQ(after.Events.size(), Store::kMaxEvents);
  EXPECT_EQ(after.Events.front().Path, "/dir/file1.txt");
  EXPECT_EQ(after.Events.back().Username, "user4");
  ASSERT_EQ(after.Shares.size(), Store::kMaxShares);
  EXPECT_EQ(after.Shares.front().Token, token('S', 1));
  EXPECT_EQ(after.Shares.back().Token, share->Token);
  ASSERT_EQ(after.UploadRequests.size(), Store::kMaxUploadRequests);
  EXPECT_EQ(after.UploadRequests.front().Token, token('R', 1));
  EXPECT_EQ(after.UploadRequests.back().Token, request->Token);
  // The dropped records were still valid; now their tokens are unknown.
  EXPECT_FALSE(store->ShareByToken(token('S', 0)));
  EXPECT_FALSE(store->UploadRequestByToken(token('R', 0)));
}

TEST(RandomPassword, IsTwentyFourURLSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Twenty draws, each 24 URL-safe characters, and no two alike.
    auto p = randomPassword();
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::regex_match(*p, std::regex("[A-Za-z0-9_-]{24}"))) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace lanternwick::store
