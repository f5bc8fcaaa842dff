#include "store/store.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "platform/password.h"
#include "platform/random.h"

namespace lanternwick::store {

using platform::Fail;

namespace {

constexpr std::int64_t kFallbackMaxUploadMB = 100;
constexpr std::int64_t kFallbackQuotaMB = 1024;
constexpr std::string_view kBackupPrefix = "state-";

}  // namespace

Result<std::string> randomPassword() {
  auto bytes = platform::RandomBytes(18);
  if (!bytes) return std::move(bytes).error();
  return platform::Base64URL(*bytes);
}

Store::Store(std::filesystem::path statePath, Clock clock)
    : path(std::move(statePath)),
      backupDir(path.parent_path() / "backups"),
      now(std::move(clock)) {}

Result<Opened> Store::Open(const std::filesystem::path& statePath, Clock clock) {
  // Nothing else can see the store yet, so the ...Locked helpers run unlocked.
  std::unique_ptr<Store> s(new Store(statePath, std::move(clock)));
  auto bytes = platform::ReadFile(statePath);
  if (!bytes) {
    if (bytes.error().sysErrno != ENOENT) return std::move(bytes).error();
    // First start: a new administrator password, shown once by the caller.
    auto password = randomPassword();
    if (!password) return std::move(password).error();
    auto hash = platform::HashPassword(*password);
    if (!hash) return std::move(hash).error();
    s->db.AdminHash = std::move(*hash);
    s->applyDefaultsLocked();
    if (auto r = s->saveLocked(); !r) return std::move(r).error();
    return Opened{std::move(s), std::move(*password)};
  }

  auto db = DecodeDatabase(*bytes);
  if (!db) return Fail("read state " + statePath.string() + ": " + db.error().message);
  s->db = std::move(*db);
  s->applyDefaultsLocked();  // in memory only: the file changes with the next save
  return Opened{std::move(s), std::string()};
}

void Store::applyDefaultsLocked() {
  if (db.Settings.DefaultMaxUploadMB <= 0) db.Settings.DefaultMaxUploadMB = kFallbackMaxUploadMB;
  if (db.Settings.DefaultQuotaMB <= 0) db.Settings.DefaultQuotaMB = kFallbackQuotaMB;
}

Result<> Store::saveLocked() {
  // Nothing is rolled back on failure: the change stays in memory and the
  // next successful save writes it.
  if (const auto dir = path.parent_path(); !dir.empty()) {
    if (auto r = platform::MakeDirs(dir); !r) return r;
  }
  const std::string bytes = EncodeDatabase(db);
  if (auto r = platform::WriteFileAtomic(path, bytes); !r) return r;
  return backupLocked(bytes);
}

Result<> Store::backupLocked(std::string_view bytes) {
  if (auto r = platform::MakeDirs(backupDir); !r) return r;

  const platform::Civil c = platform::ToCivil(now());
  char name[128];
  std::snprintf(name, sizeof name, "state-%04d%02d%02d-%02d%02d%02d.%09d.json", c.year, c.month,
                c.day, c.hour, c.minute, c.second, static_cast<int>(c.nsec));
  // One flush per save is enough: the backup is only a copy of state.json.
  if (auto r = platform::WriteFile(backupDir / name, bytes); !r) return r;

  auto entries = platform::ListDir(backupDir);
  if (!entries) return std::move(entries).error();
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (!e.isDir && e.name.starts_with(kBackupPrefix)) names.push_back(std::move(e.name));
  }
  if (names.size() <= kMaxBackups) return {};
  // The time stamp in the name sorts by byte order, oldest first.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + kMaxBackups < names.size(); ++i) {
    (void)platform::RemoveFile(backupDir / names[i]);  // a leftover costs nothing
  }
  return {};
}

}  // namespace lanternwick::store
