// Wall-clock and monotonic time as signed 64-bit nanosecond counts.
#pragma once

#include <cstdint>
#include <functional>

namespace tavrel {

constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// Nanoseconds since the Unix epoch (real-time clock).
int64_t WallNanos();
// Nanoseconds of the monotonic clock (for deadlines).
int64_t MonoNanos();

// Both clocks, for code that keeps an instant for people (wall) and measures ages and gaps
// (monotonic): a step of the wall clock, by an operator or NTP, must not make a silent agent look
// fresh or a fresh one stale. Unset members read the real clocks; tests step them by hand.
struct Clock {
  std::function<int64_t()> Wall;
  std::function<int64_t()> Mono;

  int64_t wall() const { return Wall ? Wall() : WallNanos(); }
  int64_t mono() const { return Mono ? Mono() : MonoNanos(); }
};

}  // namespace tavrel
