// Absolute deadlines on the monotonic clock, for timed waits and sleeps.
#pragma once

#include <time.h>

namespace Common {

// The monotonic-clock time `milliseconds` from now.
inline timespec MonotonicDeadlineAfter(unsigned milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace Common
