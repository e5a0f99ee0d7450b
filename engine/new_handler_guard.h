// The engine's allocation guard: while one lives on a thread, failed allocations there raise NotEnoughMemory.
#pragma once

namespace resizer {

// While a guard lives on a thread, a failed allocation on that thread raises
// NotEnoughMemory instead of std::bad_alloc. The handler itself is installed
// once for the process and consults a per-thread depth, so guards on
// different threads (parallel detections, queue workers) never disturb each
// other and nothing is swapped per operation.
class NewHandlerGuard {
 public:
  NewHandlerGuard();
  ~NewHandlerGuard();
  NewHandlerGuard(const NewHandlerGuard&) = delete;
  NewHandlerGuard& operator=(const NewHandlerGuard&) = delete;
  static bool ActiveOnThisThread();
};

}  // namespace resizer
