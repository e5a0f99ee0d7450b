// The engine's progress reporter: turns a position counter into at most 1001 reports per run.
#pragma once

#include <orvik/progress_sink.h>

#include "engine/job_queue.h"

#include <cstdint>
#include <memory>

namespace resizer {

// Progress turns the sector counter of a running operation into at most a
// thousand reports to the caller's ProgressSink, one per thousandth of the
// work, plus the first report (step 0). Reports are delivered on the thread of
// a one-worker JobQueue, so a slow sink never holds up the copy. An optional
// caller-owned 64-bit byte counter lets several operations in a row report one
// continuous total: each run reports bytes from the counter's value at Start,
// and the destructor adds the run's bytes to it.
//
// Typical use (FSProcessor::StartProgress / UpdateProgress):
//   progress.Start(total_sectors, sector_size);
//   ... progress.Update(sectors_written); ...   // after each write
// Update costs one comparison until the next thousandth is passed. When the
// position passes the last item the final report (step 1000) is posted and
// the reporter waits until the sink has received everything; the sink's error,
// if any, is thrown from there (or from an earlier Update/Start that posts).
//
// Thread safety: a Progress is used by one thread at a time (the operation's
// thread, or the one worker that writes for it); the sink is only ever called
// on the reporter's own worker thread.
class Progress {
 public:
  // No sink means no reports: Start and Update then do nothing.
  explicit Progress(ProgressSink* sink = nullptr, uint64_t* counter = nullptr);
  // Adds unit x position to the counter (when there is one and the position is
  // not 0), then drops reports not yet delivered.
  virtual ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The extra value of each report; 0 here.
  virtual uint64_t GetExtra();

  // Replaces sink and counter; stops reporting until the next Start and
  // resets the position to 0.
  void SetCallback(ProgressSink* sink, uint64_t* counter);

  // Starts a run of `total` items of `unit` bytes each and posts the report
  // of step 0. A total of 0 reports nothing at all. Each Start begins a new
  // run, also after an earlier run finished or its sink failed.
  void Start(uint64_t total, uint32_t unit);

  // Stores the position (items done) and, when it is past the threshold,
  // posts the report of the thousandth reached (step 1000 once the position
  // passes the last item, which also ends the run).
  void Update(uint64_t position) {
    position_ = position;
    if (position > threshold_) Advance();
  }

  uint64_t position() const { return position_; }
  // The last position that posts nothing; all ones while no report is due.
  uint64_t threshold() const { return threshold_; }

 private:
  void Advance();
  void PostReport(uint32_t step, uint64_t bytes_done);
  void DropQueue();

  ProgressSink* sink_ = nullptr;
  uint64_t* counter_ = nullptr;
  uint64_t base_ = 0;            // the counter's value at Start
  std::unique_ptr<JobQueue> queue_;
  ProgressSink* queue_sink_ = nullptr;  // the sink the queue's worker delivers to
  bool queue_spent_ = false;     // shut down or failed: the next Start needs a new one
  uint32_t shift_ = 0;           // normalisation: total << shift has bit 63 set
  uint64_t step_ = 1;            // one thousandth at the normalised scale
  uint64_t last_ = 0;            // total - 1
  uint64_t threshold_ = UINT64_MAX;
  uint32_t unit_ = 0;            // bytes per item
  uint64_t position_ = 0;        // items done
};

}  // namespace resizer
