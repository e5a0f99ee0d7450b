// The cancel gate of a move on one disk: cancellation is honoured until the first write, and never after it.
#pragma once

#include <atomic>

namespace resizer {

// A move whose destination overlaps its source may stop only while nothing
// it still reads has been overwritten. The gate decides that race once:
// either a cancel poll sees the caller's flag before any write and the run
// stops (every later write is refused), or the first write begins and from
// then on the flag is no longer heeded. Both the polls (the processors'
// cancel checks, on the operation's thread) and the writes (the disk, on
// any thread) pass through it.
class CancelGate {
 public:
  explicit CancelGate(const std::atomic<bool>* cancel) : cancel_(cancel) {}

  // A cancel poll: true when the run is to stop now.
  bool Stop() {
    int state = state_.load();
    if (state == kWriting) return false;
    if (state == kStopped) return true;
    if (cancel_ == nullptr || !cancel_->load()) return false;
    return state_.compare_exchange_strong(state, kStopped) || state == kStopped;
  }

  // Before a write: false when the run has stopped (the write must not happen).
  bool BeginWrite() {
    int state = state_.load();
    if (state == kWriting) return true;
    if (state == kStopped) return false;
    if (cancel_ != nullptr && cancel_->load()) {
      if (state_.compare_exchange_strong(state, kStopped) || state == kStopped) return false;
      return true;  // another write began first
    }
    return state_.compare_exchange_strong(state, kWriting) || state == kWriting;
  }

  // True once a write has begun: the caller's flag is ignored from then on.
  bool Writing() const { return state_.load() == kWriting; }

 private:
  enum { kOpen = 0, kStopped = 1, kWriting = 2 };
  const std::atomic<bool>* cancel_;
  std::atomic<int> state_{kOpen};
};

}  // namespace resizer
