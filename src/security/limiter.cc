#include "security/limiter.h"

#include <utility>

namespace lanternwick::security {

Limiter::Limiter(std::int64_t limit, Clock::duration window, std::int64_t maxKeys, NowFn now)
    : limit(limit), window(window), maxKeys(maxKeys), now(std::move(now)) {}

bool Limiter::Allow(std::string_view key) {
  std::lock_guard lock(mu);
  const Clock::time_point t = now();
  auto it = attempts.find(key);
  attempt entry = it == attempts.end() ? attempt{} : it->second;

  if (it == attempts.end() && static_cast<std::int64_t>(attempts.size()) >= maxKeys) {
    pruneExpired(t);
    // A table full of live windows refuses newcomers and stores nothing for them.
    if (static_cast<std::int64_t>(attempts.size()) >= maxKeys) return false;
  }
  // The key's own window is over only strictly after resetAt.
  if (t > entry.resetAt) {
    entry.resetAt = t + window;
    entry.count = 0;
  }
  const bool allowed = entry.count < limit;
  if (allowed) ++entry.count;  // a refused attempt neither counts nor moves the window
  if (it == attempts.end()) {
    attempts.emplace(std::string(key), entry);
  } else {
    it->second = entry;
  }
  return allowed;
}

void Limiter::Reset(std::string_view key) {
  std::lock_guard lock(mu);
  if (auto it = attempts.find(key); it != attempts.end()) attempts.erase(it);
}

std::size_t Limiter::KeyCount() const {
  std::lock_guard lock(mu);
  return attempts.size();
}

// The sweep deletes entries whose window ended at or before now, one tick
// earlier than Allow itself would open a new window for them.
void Limiter::pruneExpired(Clock::time_point t) {
  std::erase_if(attempts, [t](const auto& kv) { return kv.second.resetAt <= t; });
}

}  // namespace lanternwick::security
