// The engine's progress reporter: turns a position counter into at most 1001 reports per run.
#include "engine/progress.h"

#include <memory>

namespace resizer {
namespace {

constexpr uint32_t kScale = 1000;
constexpr uint32_t kReportQueueCapacity = 8;

// One report on its way to the sink.
struct ReportJob {
  uint32_t step;
  uint64_t bytes_done;
  uint64_t extra;
};

// The reporter's worker: delivers reports to one sink, in order. It cannot
// clone itself, so its queue has exactly one worker.
class ReportThread : public JobQueue::Thread {
 public:
  explicit ReportThread(ProgressSink* sink) : sink_(sink) {}

  void Run(void* job) override {
    std::unique_ptr<ReportJob> report(static_cast<ReportJob*>(job));
    sink_->Report(report->step, kScale, report->bytes_done, report->extra);
  }

  void Release(void* job) override { delete static_cast<ReportJob*>(job); }

 private:
  ProgressSink* sink_;
};

}  // namespace

ProgressSink::~ProgressSink() = default;

Progress::Progress(ProgressSink* sink, uint64_t* counter) : sink_(sink), counter_(counter) {}

Progress::~Progress() {
  if (counter_ != nullptr && position_ != 0) *counter_ += static_cast<uint64_t>(unit_) * position_;
  DropQueue();
}

uint64_t Progress::GetExtra() { return 0; }

void Progress::SetCallback(ProgressSink* sink, uint64_t* counter) {
  // Reports still queued for another sink are dropped now, so that the old
  // sink is never called once the caller has let go of it.
  if (queue_ && queue_sink_ != sink) DropQueue();
  sink_ = sink;
  counter_ = counter;
  threshold_ = UINT64_MAX;
  position_ = 0;
}

void Progress::Start(uint64_t total, uint32_t unit) {
  if (sink_ == nullptr) return;
  if (total == 0) {
    threshold_ = UINT64_MAX;
    return;
  }
  last_ = total - 1;
  base_ = counter_ != nullptr ? *counter_ : 0;
  unit_ = unit;

  // Normalise so that the total's top bit is bit 63: the thousandths are then
  // exact for totals of any size.
  shift_ = static_cast<uint32_t>(__builtin_clzll(total));
  const uint64_t t = total << shift_;
  step_ = (t - 1) / kScale + 1;
  threshold_ = (step_ - 1) >> shift_;

  // A run that ended (its queue shut down after step 1000) or failed leaves a
  // queue that refuses reports; every run after it gets a fresh one.
  if (!queue_ || queue_spent_ || queue_sink_ != sink_) {
    DropQueue();
    queue_ = std::make_unique<JobQueue>(new ReportThread(sink_), kReportQueueCapacity);
    queue_sink_ = sink_;
    queue_spent_ = false;
  }
  PostReport(0, base_);
}

void Progress::Advance() {
  if (!queue_) {
    threshold_ = UINT64_MAX;
    return;
  }
  const uint64_t bytes_done = base_ + static_cast<uint64_t>(unit_) * position_;
  if (position_ > last_) {
    // The work is complete: the final report, then wait until the sink has
    // seen everything (a sink's error comes out here).
    threshold_ = UINT64_MAX;
    PostReport(kScale, bytes_done);
    queue_spent_ = true;
    queue_->Shutdown(true);
    return;
  }
  // position <= last < total, so the shift cannot overflow.
  const uint64_t k = (position_ << shift_) / step_;
  threshold_ = k + 1 < kScale ? ((k + 1) * step_ - 1) >> shift_ : last_;
  PostReport(static_cast<uint32_t>(k), bytes_done);
}

void Progress::PostReport(uint32_t step, uint64_t bytes_done) {
  auto* job = new ReportJob{step, bytes_done, GetExtra()};
  try {
    queue_->Post(job);  // releases the job itself when it refuses it
  } catch (...) {
    queue_spent_ = true;
    threshold_ = UINT64_MAX;
    throw;
  }
}

void Progress::DropQueue() {
  queue_.reset();
  queue_sink_ = nullptr;
  queue_spent_ = false;
}

}  // namespace resizer
