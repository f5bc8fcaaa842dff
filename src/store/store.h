// Store owns the one Database and its state file. Lookups take mu shared and
// return copies; a change takes mu exclusive and keeps it through saveLocked,
// so a change that returned is on disk (state.json plus a timestamped backup
// in backups/ beside it). Passwords are hashed and tokens drawn before mu is
// taken, so nothing slow but the save runs under it. Public methods take mu
// once and never call each other; ...Locked helpers expect it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "store/records.h"

namespace lanternwick::store {

class Store;

struct Opened {
  std::unique_ptr<Store> store;
  std::string initialPassword;  // the new administrator password on a first start, else ""
};

// 24 characters of URL-safe base64 from 18 secure random bytes: the first
// administrator password and the share and upload-request tokens.
Result<std::string> randomPassword();

class Store {
 public:
  // The source of "now" for every time the store records or compares.
  using Clock = std::function<platform::Time()>;

  // Reads the state file, or on a first start (no file) makes a new
  // administrator password and writes the first state. Fails, touching
  // nothing, on an unreadable or malformed file. clock is for tests.
  static Result<Opened> Open(const std::filesystem::path& statePath, Clock clock = platform::Now);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- accounts and administrator credentials ----

  // Every account, sorted by Username in byte order.
  std::vector<User> Users() const;
  // Creates the account, or replaces an existing one's settings (an empty
  // password keeps its hash; the name and CreatedAt stay).
  Result<> UpsertUser(std::string_view username, std::string_view password, std::string_view root,
                      std::vector<std::string> authorizedKeys, std::int64_t maxUploadMB,
                      std::int64_t quotaMB, bool readOnly, bool enabled);
  // Removes every account of that name; saves even when there was none.
  Result<> DeleteUser(std::string_view username);
  // The enabled account with this name and password, or nullopt.
  std::optional<User> Authenticate(std::string_view username, std::string_view password) const;
  bool CheckAdmin(std::string_view password) const;
  Result<> SetAdminPassword(std::string_view password);

  struct AdminMFAState {
    std::string secret;
    bool enabled;  // exactly when a secret is stored
  };
  AdminMFAState AdminMFA() const;
  Result<> SetAdminMFA(std::string secret, std::vector<std::string> recoveryHashes);
  Result<> DisableAdminMFA();
  // Removes the first stored recovery hash equal to hash; true when one was
  // removed and the state saved.
  bool ConsumeAdminRecoveryHash(std::string_view hash);

  // ---- transfer policy and audit log ----

  store::Settings Settings() const;
  // Fails with "default limits must be at least 1 MB" for a limit below 1.
  Result<> SetSettings(store::Settings s);
  // Stamps e with the current time and appends it; keeps the newest 2000.
  // A failed save is not reported: the event stays in memory.
  void Audit(AuditEvent e);
  // Up to n (all when n <= 0) events of the last 365 days, newest first.
  std::vector<AuditEvent> Events(std::int64_t n) const;

  // ---- shares and upload requests ----

  Result<Share> CreateShare(std::string_view username, std::string_view fileName,
                            std::chrono::nanoseconds lifetime);
  // The first valid (not revoked, not expired) share with this token, or nullopt.
  std::optional<Share> ShareByToken(std::string_view token) const;
  // Counts one download of the share with this token, valid or not; saves always.
  void RecordShareDownload(std::string_view token);
  Result<UploadRequest> CreateUploadRequest(std::string_view username,
                                            std::chrono::nanoseconds lifetime);
  // The first valid (unused, not expired) request with this token, or nullopt.
  std::optional<UploadRequest> UploadRequestByToken(std::string_view token) const;
  // Marks the valid request used with the stored file's name; of concurrent
  // calls for one token exactly one returns true.
  bool CompleteUploadRequest(std::string_view token, std::string_view storedFileName);

  static constexpr std::size_t kMaxEvents = 2000;
  static constexpr std::size_t kMaxShares = 5000;
  static constexpr std::size_t kMaxUploadRequests = 5000;
  static constexpr std::size_t kMaxBackups = 100;

 private:
  Store(std::filesystem::path statePath, Clock clock);

  Result<> saveLocked();                          // mu held exclusive
  Result<> backupLocked(std::string_view bytes);  // only from saveLocked
  void applyDefaultsLocked();                     // only from Open

  mutable std::shared_mutex mu;
  const std::filesystem::path path;
  const std::filesystem::path backupDir;
  const Clock now;
  Database db;  // guarded by mu
};

}  // namespace lanternwick::store
