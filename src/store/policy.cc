#include <algorithm>
#include <utility>

#include "store/store.h"

namespace lanternwick::store {

namespace {
constexpr std::string_view kLimitsTooSmall = "default limits must be at least 1 MB";
// The audit page lists 365 days, counted as 8760 hours without calendar rules.
constexpr std::int64_t kEventWindowSeconds = std::int64_t{8760} * 3600;
}  // namespace

store::Settings Store::Settings() const {
  std::shared_lock lock(mu);
  return db.Settings;
}

Result<> Store::SetSettings(store::Settings s) {
  if (s.DefaultMaxUploadMB <= 0 || s.DefaultQuotaMB <= 0) {
    return platform::Fail(std::string(kLimitsTooSmall));
  }
  std::unique_lock lock(mu);
  db.Settings = std::move(s);
  return saveLocked();
}

void Store::Audit(AuditEvent e) {
  std::unique_lock lock(mu);
  e.Time = now();  // the time of recording, whatever the caller set
  db.Events.push_back(std::move(e));
  db.eventsNull = false;
  if (db.Events.size() > kMaxEvents) {
    db.Events.erase(db.Events.begin(),
                    db.Events.begin() + static_cast<std::ptrdiff_t>(db.Events.size() - kMaxEvents));
  }
  (void)saveLocked();  // not reported: the event reaches the file with the next save
}

std::vector<AuditEvent> Store::Events(std::int64_t n) const {
  std::shared_lock lock(mu);
  const platform::Time t = now();
  const platform::Time cutoff{t.sec - kEventWindowSeconds, t.nsec, t.offset};
  std::vector<const AuditEvent*> selected;
  for (const AuditEvent& e : db.Events) {
    if (e.Time.After(cutoff)) selected.push_back(&e);
  }
  std::size_t count = selected.size();
  if (n > 0 && static_cast<std::uint64_t>(n) < count) count = static_cast<std::size_t>(n);
  std::vector<AuditEvent> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(*selected[selected.size() - 1 - i]);
  return out;
}

}  // namespace lanternwick::store
