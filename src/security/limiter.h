// Limiter throttles repeated authentication attempts from one client: a
// keyed fixed-window counter held in memory. Callers ask Allow(key) before
// they examine credentials and Reset(key) after a success. Each service owns
// its own Limiter; nothing is persisted.
//
// mu guards every field. Allow holds it across lookup, sweep and update, so
// a key's count is never read and written by two calls at once. Windows are
// measured on the monotonic clock: changing the wall clock moves nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lanternwick::security {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // limit attempts per window and key; at most maxKeys keys are tracked.
  // now is the clock to read; tests pass their own.
  Limiter(std::int64_t limit, Clock::duration window, std::int64_t maxKeys,
          NowFn now = Clock::now);

  // True when this attempt may proceed; an allowed attempt is counted.
  bool Allow(std::string_view key);
  // Forgets key entirely; nothing happens when it is absent.
  void Reset(std::string_view key);

  // Number of keys held, for tests.
  std::size_t KeyCount() const;

 private:
  struct attempt {
    std::int64_t count = 0;
    Clock::time_point resetAt = Clock::time_point::min();  // before any real time
  };
  struct hashKey {  // lets find() take a string_view without a copy
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void pruneExpired(Clock::time_point now);  // mu held

  mutable std::mutex mu;
  std::unordered_map<std::string, attempt, hashKey, std::equal_to<>> attempts;  // guarded by mu
  const std::int64_t limit;
  const Clock::duration window;
  const std::int64_t maxKeys;
  const NowFn now;
};

}  // namespace lanternwick::security
