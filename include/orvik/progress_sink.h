// The progress sink that callers of the file-system engine hand in to receive progress reports.
#pragma once

#include <orvik/export.h>

#include <cstdint>

namespace resizer {

// Receives the progress of a running engine operation. The engine calls
// Report on a worker thread of its own, one report at a time and in order:
// `step` runs from 0 to `scale` (always 1000), each step reported at most once
// per run; `bytes_done` is the caller's byte counter at the start of the run
// plus the work done since; `extra` is 0 in this library. A Common::Error
// thrown by Report stops the operation, which then fails with that error.
class ORVIK_EXPORT ProgressSink {
 public:
  virtual ~ProgressSink();
  virtual void Report(uint32_t step, uint32_t scale, uint64_t bytes_done, uint64_t extra) = 0;
};

}  // namespace resizer
