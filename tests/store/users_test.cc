/*
 * Tests the store's account and admin-credential rules. Each test opens a JSON state through the
 * StoreTest fixture, calls the store, then checks the returned values, the re-read state (State),
 * the saved text (StateText) and how many backups were written (BackupCount). Together the tests
 * pin down name ordering, exact-match login, update-versus-create semantics of UpsertUser,
 * deletion saves, and the admin password and second-factor lifecycle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/password.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace lanternwick::store {
namespace {

using storetest::kSecond;
using storetest::StoreTest;

// Cheap hashes for files the tests write; the store itself hashes at cost 10.
std::string cheapHash(std::string_view password) {
  // On failure the EXPECT marks the test failed, and an empty string is returned so the JSON text
  // can still be built.
  auto h = platform::HashPassword(password, 4);
  EXPECT_TRUE(h);
  return h ? *h : std::string();
}

class UsersTest : public StoreTest {
 protected:
  // bob (enabled, password "bob-pw"), carol (read-only, disabled, "carol-pw").
  std::unique_ptr<Store> OpenAccounts() {
    // Hashes are spliced into the raw JSON by string concatenation. Carol carries keys, upload and
    // quota limits and a +01:00 creation time so that later tests can see which of these an update
    // drops and which it keeps.
    return OpenState(R"({
  "admin_hash": ")" + cheapHash("admin-pw") + R"(",
  "users": [
    {
      "username": "bob",
      "password_hash": ")" + cheapHash("bob-pw") + R"(",
      "root": "bob",
      "read_only": false,
      "enabled": true,
      "created_at": "2024-01-01T00:00:00Z"
    },
    {
      "username": "carol",
      "password_hash": ")" + cheapHash("carol-pw") + R"(",
      "authorized_keys": [
        "ssh-ed25519 AAAAold"
      ],
      "root": "carol",
      "max_upload_mb": 5,
      "quota_mb": 50,
      "read_only": true,
      "enabled": false,
      "created_at": "2024-01-02T00:00:00+01:00"
    }
  ],
  "events": null,
  "settings": {
    "default_max_upload_mb": 100,
    "default_quota_mb": 1024
  }
})");
  }
};

// Ordering is by raw bytes, not input order: 'A' (0x41) sorts before 'a' (0x61), so "Alice" <
// "alice" < "bob".
TEST_F(UsersTest, UsersAreSortedByteWise) {
  auto store = OpenState(R"({"users": [{"username": "bob"}, {"username": "alice"},
                                       {"username": "Alice"}]})");
  ASSERT_TRUE(store);
  std::vector<std::string> names;
  for (const User& u : store->Users()) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "alice", "bob"}));
}

// Each refused call changes one thing: the name's case, a trailing space, an empty password, an
// unknown name, or a disabled account.
TEST_F(UsersTest, AuthenticateNeedsTheExactNameAnEnabledAccountAndThePassword) {
  auto store = OpenAccounts();
  ASSERT_TRUE(store);
  auto bob = store->Authenticate("bob", "bob-pw");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Root, "bob");
  EXPECT_FALSE(store->Authenticate("Bob", "bob-pw"));
  EXPECT_FALSE(store->Authenticate("bob", "bob-pw "));
  EXPECT_FALSE(store->Authenticate("bob", ""));
  EXPECT_FALSE(store->Authenticate("nobody", "bob-pw"));
  EXPECT_FALSE(store->Authenticate("carol", "carol-pw"));  // disabled

  // Enabling with an empty password keeps the old one working.
  ASSERT_TRUE(store->UpsertUser("carol", "", "carol", {}, 0, 0, true, true));
  EXPECT_TRUE(store->Authenticate("carol", "carol-pw"));
  // The admin check uses admin_hash alone, so a user's valid password does not pass it.
  EXPECT_TRUE(store->CheckAdmin("admin-pw"));
  EXPECT_FALSE(store->CheckAdmin("bob-pw"));
}

TEST_F(UsersTest, UpdateReplacesSettingsButKeepsNameCreationTimeAndPlace) {
  auto store = OpenAccounts();
  ASSERT_TRUE(store);
  const std::string before = StateText();
  // Index 1 is carol only because Users() is sorted by name.
  const User old = store->Users()[1];
  ASSERT_EQ(old.Username, "carol");

  // The arguments are name, password, root, keys, max upload, quota, read-only and enabled. The
  // empty key list and zero limits replace carol's old values rather than being merged with them.
  ASSERT_TRUE(store->UpsertUser("carol", "", "carol-new", {}, 0, 0, false, true));
  const Database db = State();
  ASSERT_EQ(db.Users.size(), 2u);
  const User& carol = db.Users[1];
  EXPECT_EQ(carol.Username, "carol");
  EXPECT_EQ(carol.PasswordHash, old.PasswordHash);
  EXPECT_EQ(carol.Root, "carol-new");
  EXPECT_TRUE(carol.AuthorizedKeys.empty());
  EXPECT_EQ(carol.MaxUploadMB, 0);
  EXPECT_EQ(carol.QuotaMB, 0);
  EXPECT_FALSE(carol.ReadOnly);
  EXPECT_TRUE(carol.Enabled);
  // The creation time survives the update with its original offset.
  EXPECT_EQ(platform::FormatRFC3339Nano(carol.CreatedAt), "2024-01-02T00:00:00+01:00");
  // The copy handed out earlier is untouched by the update.
  EXPECT_EQ(old.AuthorizedKeys, std::vector<std::string>{"ssh-ed25519 AAAAold"});
  EXPECT_NE(StateText(), before);
  EXPECT_EQ(StateText().find("authorized_keys"), std::string::npos);
  // The search includes the leading quote so that it does not match "default_max_upload_mb" in the
  // settings.
  EXPECT_EQ(StateText().find("\"max_upload_mb\""), std::string::npos);
}

TEST_F(UsersTest, NewAccountNeedsAPasswordAndGetsTheStoreClock) {
  auto store = OpenAccounts();
  ASSERT_TRUE(store);
  const std::string before = StateText();

  // Both refusals happen before anything is written: the text is unchanged and no backup exists.
  auto refused = store->UpsertUser("dave", "", "dave", {}, 0, 0, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "password is required for a new user");
  // 73 bytes is one past the 72-byte bcrypt limit, and the hashing error message is passed through
  // unchanged.
  auto tooLong = store->UpsertUser("dave", std::string(73, 'x'), "dave", {}, 0, 0, false, true);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message, "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(StateText(), before);
  EXPECT_EQ(BackupCount(), 0u);

  ASSERT_TRUE(store->UpsertUser("dave", "dave-pw", "d", {"ssh-ed25519 AAAAkey"}, 3, 4, true, true));
  const Database db = State();
  ASSERT_EQ(db.Users.size(), 3u);
  // dave sorts last because "dave" > "carol".
  const User& dave = db.Users.back();
  EXPECT_EQ(dave.Username, "dave");
  // The prefix shows the store hashed the password itself, not at the tests' cheap cost.
  EXPECT_TRUE(dave.PasswordHash.starts_with("$2a$10$"));
  EXPECT_EQ(dave.AuthorizedKeys, std::vector<std::string>{"ssh-ed25519 AAAAkey"});
  EXPECT_EQ(dave.MaxUploadMB, 3);
  EXPECT_EQ(dave.QuotaMB, 4);
  EXPECT_TRUE(dave.ReadOnly);
  // CreatedAt comes from the fixture's clock, with its nanoseconds and offset kept.
  EXPECT_EQ(platform::FormatRFC3339Nano(dave.CreatedAt), "2024-03-15T09:30:12.048213907+01:00");
  auto got = store->Authenticate("dave", "dave-pw");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Root, "d");
  EXPECT_EQ(BackupCount(), 1u);
}

TEST_F(UsersTest, DeleteSavesAlwaysAndLeavesAnEmptyListAsEmpty) {
  auto store = OpenAccounts();
  ASSERT_TRUE(store);
  // Deleting a name that does not exist still saves and writes a backup.
  ASSERT_TRUE(store->DeleteUser("nobody"));
  EXPECT_EQ(BackupCount(), 1u);
  EXPECT_EQ(State().Users.size(), 2u);

  clock.Advance(kSecond);
  ASSERT_TRUE(store->DeleteUser("bob"));
  clock.Advance(kSecond);
  ASSERT_TRUE(store->DeleteUser("carol"));
  // Three deletes, three saves, three backups.
  EXPECT_EQ(BackupCount(), 3u);
  // Once the last account is gone, the list is written as an empty array, not null.
  EXPECT_NE(StateText().find("\"users\": [],"), std::string::npos) << StateText();
  EXPECT_FALSE(store->Authenticate("bob", "bob-pw"));
}

TEST_F(UsersTest, ListThatNeverHeldAnAccountStaysNull) {
  auto store = OpenState(storetest::kEmptyState);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->DeleteUser("nobody"));
  // The text matches kEmptyState exactly, so a null list stays null when nothing was removed.
  EXPECT_EQ(StateText(), storetest::kEmptyState);
  ASSERT_TRUE(store->UpsertUser("erin", "erin-pw", "erin", {}, 0, 0, false, true));
  ASSERT_TRUE(store->DeleteUser("erin"));
  EXPECT_NE(StateText().find("\"users\": [],"), std::string::npos) << StateText();
}

TEST_F(UsersTest, AdminPasswordAndSecondFactor) {
  auto store = OpenAccounts();
  ASSERT_TRUE(store);
  // The failed change leaves the old admin password working.
  auto tooLong = store->SetAdminPassword(std::string(73, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message, "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(store->CheckAdmin("admin-pw"));

  EXPECT_FALSE(store->AdminMFA().enabled);
  ASSERT_TRUE(store->SetAdminMFA("JBFHX9CSUMMI2IFV", {"h1", "h2", "h3"}));
  EXPECT_EQ(store->AdminMFA().secret, "JBFHX9CSUMMI2IFV");
  EXPECT_TRUE(store->AdminMFA().enabled);

  // Recovery hashes match only exactly.
  EXPECT_FALSE(store->ConsumeAdminRecoveryHash("h"));   // a prefix is not a match
  EXPECT_FALSE(store->ConsumeAdminRecoveryHash("h22"));
  const std::size_t backups = BackupCount();
  clock.Advance(kSecond);  // each save's backup gets a name of its own
  // Only the matched entry is removed, the others keep their order, and exactly one save follows.
  EXPECT_TRUE(store->ConsumeAdminRecoveryHash("h2"));
  EXPECT_EQ(State().AdminRecoveryHashes, (std::vector<std::string>{"h1", "h3"}));
  EXPECT_EQ(BackupCount(), backups + 1);
  // A consumed hash cannot be reused, and the failed attempt writes no backup.
  EXPECT_FALSE(store->ConsumeAdminRecoveryHash("h2"));
  EXPECT_EQ(BackupCount(), backups + 1);

  clock.Advance(kSecond);
  // Disabling removes both the secret and the remaining recovery hashes from the file, so h1 can
  // no longer be consumed.
  ASSERT_TRUE(store->DisableAdminMFA());
  EXPECT_EQ(StateText().find("admin_totp_secret"), std::string::npos);
  EXPECT_EQ(StateText().find("admin_recovery_hashes"), std::string::npos);
  EXPECT_EQ(store->AdminMFA().secret, "");
  EXPECT_FALSE(store->AdminMFA().enabled);
  EXPECT_FALSE(store->ConsumeAdminRecoveryHash("h1"));
}

TEST_F(UsersTest, NewAdminPasswordReplacesTheOld) {
  auto store = OpenAccounts();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetAdminMFA("S", {"h1"}));
  // Changing the password does not touch the stored second factor.
  ASSERT_TRUE(store->SetAdminPassword("new-admin-pw"));
  EXPECT_TRUE(store->CheckAdmin("new-admin-pw"));
  EXPECT_FALSE(store->CheckAdmin("admin-pw"));
  EXPECT_TRUE(State().AdminHash.starts_with("$2a$10$"));
  EXPECT_TRUE(store->AdminMFA().enabled);  // the second factor stays
}

}  // namespace
}  // namespace lanternwick::store
