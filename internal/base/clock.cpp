/*
 * Folds a POSIX clock reading into one nanosecond count, so 2 s and 5 ns give 2000000005.
 */
#include "internal/base/clock.h"

#include <ctime>

namespace tavrel {

static int64_t readClock(clockid_t id) {
  struct timespec ts {};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

int64_t WallNanos() { return readClock(CLOCK_REALTIME); }
int64_t MonoNanos() { return readClock(CLOCK_MONOTONIC); }

}  // namespace tavrel
