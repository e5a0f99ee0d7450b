// The cancel state of one engine operation: the caller's flag, turned off for the rest of the operation, and the gate of a move on one disk.
#pragma once

#include "engine/cancel_gate.h"

#include <atomic>

namespace resizer {

// ---------------------------------------------------------------------------
// OperationCancel
//
// Whether the operation may still stop, polled by the processors' sector
// services after each transfer and by the block mover. The caller's flag
// (null: not cancellable) holds until Disable, which makes the rest of the
// operation uninterruptible for everyone who polls this state. With a gate
// set (a move on one disk, cancel_gate.h) the gate decides instead of the
// flag alone.
//
// A processor keeps one of its own, made from the flag it was placed with;
// the operation driver hands the source and the destination of a resize one
// state that it owns for the run (FSProcessor::ShareCancel), so that turning
// cancel off for the move turns it off on both sides at once.
//
// Not safe for concurrent use but for Stop, which reads the gate's atomic
// state: the operation's thread changes it.
// ---------------------------------------------------------------------------
class OperationCancel {
 public:
  explicit OperationCancel(const std::atomic<bool>* flag = nullptr) : flag_(flag) {}

  bool Enabled() const { return flag_ != nullptr; }
  // The caller's flag while cancel is on, else null.
  const std::atomic<bool>* flag() const { return flag_; }
  void Disable() {
    flag_ = nullptr;
    gate_ = nullptr;
  }
  // Polls `gate` instead of the flag alone (null: the flag again).
  void SetGate(CancelGate* gate) { gate_ = gate; }
  // True when the caller asked to stop and the operation is to stop now.
  bool Stop() const {
    if (flag_ == nullptr) return false;
    if (gate_ != nullptr) return gate_->Stop();
    return flag_->load(std::memory_order_relaxed);
  }

 private:
  const std::atomic<bool>* flag_;
  CancelGate* gate_ = nullptr;  // not owned; null: the flag alone
};

}  // namespace resizer
