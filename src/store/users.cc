/*
 * Account and administrator-credential methods of Store. Each change hashes any new password
 * before taking mu, then edits db under the exclusive lock and writes it with saveLocked, while
 * lookups hold mu shared and return copies. Accounts are matched by exact byte equality of
 * Username, and recovery hashes by constantTimeEqual. When a save fails the change stays in
 * memory, because saveLocked does not roll back.
 */
#include <algorithm>
#include <utility>

#include "platform/password.h"
#include "store/compare.h"
#include "store/store.h"

namespace lanternwick::store {

namespace {
constexpr std::string_view kPasswordRequired = "password is required for a new user";
}  // namespace

std::vector<User> Store::Users() const {
  std::vector<User> out;
  {
    std::shared_lock lock(mu);
    // Copies the list under the shared lock and sorts outside it, so mu is not held during the
    // sort; stable_sort keeps accounts with the same name in stored order.
    out = db.Users;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const User& a, const User& b) { return a.Username < b.Username; });
  return out;
}

Result<> Store::UpsertUser(std::string_view username, std::string_view password,
                           std::string_view root, std::vector<std::string> authorizedKeys,
                           std::int64_t maxUploadMB, std::int64_t quotaMB, bool readOnly,
                           bool enabled) {
  // Stays empty when no password is given: on an update that keeps the old hash, and for a new
  // account it leads to the refusal below.
  std::string hash;
  if (!password.empty()) {
    auto h = platform::HashPassword(password);  // slow on purpose: not under mu
    if (!h) return std::move(h).error();
    hash = std::move(*h);
  }

  // What an update replaces and a new account starts with.
  auto setFields = [&](User& u) {
    // The move empties the argument, which works because setFields is called at most once per
    // call: each path returns right after it.
    u.AuthorizedKeys = std::move(authorizedKeys);  // a new list, never edited in place
    u.Root = root;
    u.MaxUploadMB = maxUploadMB;
    u.QuotaMB = quotaMB;
    u.ReadOnly = readOnly;
    u.Enabled = enabled;
  };

  std::unique_lock lock(mu);
  // Only the first account with this name is updated, since the loop returns after it.
  for (User& u : db.Users) {
    if (u.Username != username) continue;
    if (!hash.empty()) u.PasswordHash = std::move(hash);  // empty password: keep the old
    setFields(u);
    return saveLocked();
  }
  // Reached only when no account matched; nothing is saved on this failure.
  if (hash.empty()) return platform::Fail(std::string(kPasswordRequired));

  User u;
  u.Username = username;
  u.PasswordHash = std::move(hash);
  setFields(u);
  // CreatedAt is set only here, so updates never change it.
  u.CreatedAt = now();
  db.Users.push_back(std::move(u));
  // Once set, the file writes [] rather than null for users, even after every account is deleted.
  db.usersNull = false;
  return saveLocked();
}

Result<> Store::DeleteUser(std::string_view username) {
  std::unique_lock lock(mu);
  // erase_if removes every match and usersNull is left as is, so an emptied list still encodes as
  // [].
  std::erase_if(db.Users, [&](const User& u) { return u.Username == username; });
  return saveLocked();  // also when nothing matched
}

std::optional<User> Store::Authenticate(std::string_view username,
                                        std::string_view password) const {
  std::shared_lock lock(mu);
  for (const User& u : db.Users) {
    // Disabled accounts and unknown names cost no bcrypt comparison.
    if (u.Username != username || !u.Enabled) continue;
    // The bcrypt comparison runs under the shared lock, so it holds off writers but not other
    // readers; with several enabled accounts of one name, each is tried in order.
    if (platform::ComparePassword(u.PasswordHash, password)) return u;
  }
  return std::nullopt;
}

bool Store::CheckAdmin(std::string_view password) const {
  std::shared_lock lock(mu);
  return platform::ComparePassword(db.AdminHash, password);
}

Result<> Store::SetAdminPassword(std::string_view password) {
  auto hash = platform::HashPassword(password);
  if (!hash) return std::move(hash).error();
  std::unique_lock lock(mu);
  db.AdminHash = std::move(*hash);
  return saveLocked();
}

Store::AdminMFAState Store::AdminMFA() const {
  std::shared_lock lock(mu);
  // enabled is derived from the secret alone, so clearing the secret is what turns MFA off.
  return AdminMFAState{db.AdminTOTPSecret, !db.AdminTOTPSecret.empty()};
}

Result<> Store::SetAdminMFA(std::string secret, std::vector<std::string> recoveryHashes) {
  std::unique_lock lock(mu);
  db.AdminTOTPSecret = std::move(secret);
  // Replaces the whole recovery list, so codes issued before stop matching.
  db.AdminRecoveryHashes = std::move(recoveryHashes);
  return saveLocked();
}

Result<> Store::DisableAdminMFA() {
  std::unique_lock lock(mu);
  db.AdminTOTPSecret.clear();
  db.AdminRecoveryHashes.clear();
  return saveLocked();
}

bool Store::ConsumeAdminRecoveryHash(std::string_view hash) {
  std::unique_lock lock(mu);
  auto& hashes = db.AdminRecoveryHashes;
  for (auto it = hashes.begin(); it != hashes.end(); ++it) {
    if (!constantTimeEqual(*it, hash)) continue;
    // Gone from memory even if the save fails: a code never works twice.
    hashes.erase(it);
    // Returns false when the save fails, though the hash has already been erased from memory.
    return saveLocked().has_value();
  }
  return false;
}

}  // namespace lanternwick::store
