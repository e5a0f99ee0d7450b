// A progress sink for the cancel tests of copies and resizes: it asks to cancel at the first report that follows a write and keeps the last step reported.
#pragma once

#include <orvik/progress_sink.h>

#include <atomic>
#include <cstdint>

namespace orvik_test {

// Sets `cancel` at the first report whose bytes done are not 0 (a move over
// its own sectors stops before its first write, and only then; a copy
// elsewhere stops at the next point where nothing read is overwritten), and
// keeps the last step any report named. Safe for reports from any thread.
class CancelAfterFirstWrite : public resizer::ProgressSink {
 public:
  explicit CancelAfterFirstWrite(std::atomic<bool>& cancel) : cancel_(cancel) {}
  void Report(uint32_t step, uint32_t scale, uint64_t bytes_done, uint64_t extra) override;
  uint32_t last() const { return last_; }

 private:
  std::atomic<bool>& cancel_;
  std::atomic<uint32_t> last_{0};
};

}  // namespace orvik_test
