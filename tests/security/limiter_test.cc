#include "security/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lanternwick::security {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

// A hand-turned monotonic clock.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  Limiter::NowFn fn() { return [this] { return t; }; }
};

TEST(LimiterTest, FixedWindowAdmitsLimitThenRefusesUntilItEnds) {
  FakeClock clock;
  Limiter lim(8, 15min, 4096, clock.fn());
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(lim.Allow("10.0.0.1")) << "attempt " << i;
  // Refusals neither count nor push the end of the window out.
  for (int i = 0; i < 5; ++i) {
    clock.t += 1min;
    EXPECT_FALSE(lim.Allow("10.0.0.1"));
  }
  EXPECT_TRUE(lim.Allow("10.0.0.2")) << "keys are counted apart";

  clock.t += 10min;  // exactly 15 minutes after the first attempt: still inside
  EXPECT_FALSE(lim.Allow("10.0.0.1"));
  clock.t += 1ns;    // strictly after resetAt: a new window counted from 1
  EXPECT_TRUE(lim.Allow("10.0.0.1"));
  for (int i = 2; i <= 8; ++i) EXPECT_TRUE(lim.Allow("10.0.0.1")) << "attempt " << i;
  EXPECT_FALSE(lim.Allow("10.0.0.1"));
}

TEST(LimiterTest, ResetForgetsTheKey) {
  FakeClock clock;
  Limiter lim(2, 15min, 4096, clock.fn());
  EXPECT_TRUE(lim.Allow("h"));
  EXPECT_TRUE(lim.Allow("h"));
  EXPECT_FALSE(lim.Allow("h"));
  lim.Reset("h");
  EXPECT_EQ(lim.KeyCount(), 0u);
  EXPECT_TRUE(lim.Allow("h"));
  EXPECT_TRUE(lim.Allow("h"));
  EXPECT_FALSE(lim.Allow("h"));

  lim.Reset("absent");
  EXPECT_EQ(lim.KeyCount(), 1u);
  EXPECT_FALSE(lim.Allow("h")) << "resetting another key changed nothing";
}

TEST(LimiterTest, FullTableRefusesNewKeysWhileKnownKeysCount) {
  FakeClock clock;
  Limiter lim(3, 15min, 2, clock.fn());
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("b"));
  EXPECT_FALSE(lim.Allow("c"));
  EXPECT_EQ(lim.KeyCount(), 2u) << "nothing stored for a refused newcomer";
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
}

TEST(LimiterTest, SweepDeletesWindowsEndingAtOrBeforeNow) {
  FakeClock clock;
  Limiter lim(3, 15min, 2, clock.fn());
  EXPECT_TRUE(lim.Allow("old"));
  clock.t += 1min;
  EXPECT_TRUE(lim.Allow("young"));

  // "old" ends exactly now: its own key still counts inside its window...
  clock.t += 14min;
  EXPECT_TRUE(lim.Allow("old"));
  EXPECT_TRUE(lim.Allow("old"));
  EXPECT_FALSE(lim.Allow("old"));
  // ...but a sweep made at this instant deletes it and admits the newcomer.
  EXPECT_TRUE(lim.Allow("new"));
  EXPECT_EQ(lim.KeyCount(), 2u);
  EXPECT_FALSE(lim.Allow("old")) << "table full of live windows again";
  EXPECT_TRUE(lim.Allow("young"));
}

TEST(LimiterTest, ConcurrentAttemptsNeverAdmitMoreThanTheLimit) {
  Limiter lim(100, 1h, 4096);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) admitted += lim.Allow("same") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
}

}  // namespace
}  // namespace lanternwick::security
