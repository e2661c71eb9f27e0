// Wall-clock and monotonic time as signed 64-bit nanosecond counts.
#pragma once

#include <cstdint>

namespace tavrel {

constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// Nanoseconds since the Unix epoch (real-time clock).
int64_t WallNanos();
// Nanoseconds of the monotonic clock (for deadlines).
int64_t MonoNanos();

}  // namespace tavrel
