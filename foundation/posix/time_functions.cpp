// Wall-clock time in milliseconds, the local zone's bias and the local-time flag.
#include "foundation/posix/time_functions.h"

#include <sys/time.h>
#include <time.h>

namespace Common {

namespace {

// Read by date writers; no operation of the library sets it.
const bool g_local_time_flag = false;

}  // namespace

int64_t GetTimeMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t GetLocalTimeBiasMs() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

bool GetLocalTimeFlag() { return g_local_time_flag; }

}  // namespace Common
