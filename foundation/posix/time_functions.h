// Wall-clock time in milliseconds and the local zone's bias.
#pragma once

#include <cstdint>

namespace Common {

// Milliseconds since 1970-01-01 UTC (gettimeofday).
int64_t GetTimeMs();

// UTC minus local time, in milliseconds, for the current time: minus the
// zone's offset east of UTC (a zone two hours east gives -7200000).
int64_t GetLocalTimeBiasMs();

// A process-wide flag, false at start; nothing in the library sets it. Date
// writers that keep local times apply GetLocalTimeBiasMs only when it is true.
bool GetLocalTimeFlag();

}  // namespace Common
