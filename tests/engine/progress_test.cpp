// Progress reporter: thousandth steps, totals of 0 and of any size, jumps, counters, repeated runs and sink errors.
#include "engine/engine_errors.h"
#include "engine/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using resizer::Progress;

// Runs Progress against a sink that stores each step and byte count under a mutex, then compares
// the stored list with what the run should report. With a sink and a total above 0, Start reports
// step 0 and Update reports later steps; bytes are the counter's starting value plus position
// times the unit given to Start. Delivery happens on the reporter's thread, so tests that expect
// particular steps either go on to the final position or wait for a number of reports before
// abandoning the run.
struct Report {
  uint32_t step;
  uint64_t bytes;
  bool operator==(const Report& o) const { return step == o.step && bytes == o.bytes; }
};

// Records what the reporter delivers. Report runs on the reporter's thread.
class RecordingSink : public resizer::ProgressSink {
 public:
  void Report(uint32_t step, uint32_t scale, uint64_t bytes_done, uint64_t extra) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(scale, 1000u);
    EXPECT_EQ(extra, 0u);
    reports_.push_back({step, bytes_done});
    arrived_.notify_all();
    // Thrown after the report is stored and waiters are woken, so the refused step is still in the
    // list; unwinding releases the lock.
    if (step == fail_at_) throw Common::Error(1, 0x302000F1, resizer::kCanceledCode);
  }
  std::vector<::Report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<uint32_t> steps() {
    std::vector<uint32_t> s;
    for (const auto& r : reports()) s.push_back(r.step);
    return s;
  }
  void FailAt(uint32_t step) { fail_at_ = step; }
  // Reports not yet delivered when a run is abandoned are dropped; tests of
  // unfinished runs wait for the ones they expect.
  bool WaitForReports(size_t n) {
    // The predicate is tested before sleeping, so reports that came early count too. After 20
    // seconds without n reports the result is false, and the test fails instead of hanging.
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<::Report> reports_;
  uint32_t fail_at_ = UINT32_MAX;
};

TEST(Progress, TotalOfAThousandReportsEveryStepOnce) {
  RecordingSink sink;
  uint64_t counter = 7;
  {
    Progress progress(&sink, &counter);
    progress.Start(1000, 512);
    for (uint64_t p = 1; p <= 1000; ++p) progress.Update(p);
  }
  std::vector<Report> reports = sink.reports();
  ASSERT_EQ(reports.size(), 1001u);
  // With a total of 1000, step and position coincide: k = 2 expects 7 + 2 * 512 = 1031 bytes, and
  // step 0 carries the bare 7.
  for (uint32_t k = 0; k <= 1000; ++k) EXPECT_EQ(reports[k], (Report{k, 7 + uint64_t{k} * 512})) << k;
  EXPECT_EQ(counter, 7u + 1000 * 512);
}

TEST(Progress, PositionEqualToThresholdPostsNothingOneMorePosts) {
  RecordingSink sink;
  Progress progress(&sink, nullptr);
  progress.Start(1000, 512);
  // The highest position that posts nothing. With 1000 units the position after it is also its
  // step, hence threshold + 1 in the expected list.
  const uint64_t threshold = progress.threshold();
  progress.Update(threshold);
  progress.Update(threshold);
  progress.Update(threshold + 1);
  progress.Update(threshold + 1);  // the same position twice: one report
  progress.Update(1000);
  // Read without waiting, so this also requires the final Update to return only after its report
  // was delivered.
  EXPECT_EQ(sink.steps(), (std::vector<uint32_t>{0, uint32_t(threshold + 1), 1000}));
}

TEST(Progress, TotalOfZeroReportsNothing) {
  RecordingSink sink;
  {
    Progress progress(&sink, nullptr);
    progress.Start(0, 512);
    progress.Update(1);
    progress.Update(1000);
  }
  EXPECT_TRUE(sink.reports().empty());
}

TEST(Progress, NoSinkDoesNothing) {
  uint64_t counter = 0;
  Progress progress(nullptr, &counter);
  progress.Start(1000, 512);
  progress.Update(1000);
  // No position can exceed this value, so Update has nothing to post.
  EXPECT_EQ(progress.threshold(), UINT64_MAX);
}

TEST(Progress, JumpToTheMiddleReportsThatStepOnce) {
  RecordingSink sink;
  {
    Progress progress(&sink, nullptr);
    progress.Start(1000, 512);
    progress.Update(500);
    progress.Update(500);
    progress.Update(501);
    ASSERT_TRUE(sink.WaitForReports(3));
  }
  EXPECT_EQ(sink.reports(), (std::vector<Report>{{0, 0}, {500, 500 * 512}, {501, 501 * 512}}));
}

TEST(Progress, DestructorAddsTheWorkDoneToTheCounter) {
  RecordingSink sink;
  uint64_t counter = 4096;
  {
    Progress progress(&sink, &counter);
    progress.Start(16, 512);
    progress.Update(8);
    ASSERT_TRUE(sink.WaitForReports(2));
  }
  EXPECT_EQ(counter, 8192u);
  ASSERT_EQ(sink.reports().size(), 2u);
  EXPECT_EQ(sink.reports().front(), (Report{0, 4096}));
  // Only the bytes are compared, 4096 + 8 * 512: position 8 of 16 lies exactly on step 500, where
  // 499 is allowed too.
  EXPECT_EQ(sink.reports().back().bytes, 8192u);
}

// Any total: steps rise strictly from 0 to 1000, never more than 1001 reports,
// and the last one is the final step.
TEST(Progress, AnyTotalGivesAtMost1001RisingReports) {
  struct Case {
    uint64_t total;
    uint64_t stride;  // positions visited: stride, 2 x stride, ... then the total
  };
  const Case cases[] = {
      {1, 1}, {2, 1}, {7, 1}, {999, 1}, {1001, 1}, {12345, 1}, {12345, 37},
      {uint64_t{1} << 40, (uint64_t{1} << 40) / 4999}, {UINT64_MAX, UINT64_MAX / 3001},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    {
      Progress progress(&sink, nullptr);
      progress.Start(c.total, 1);
      // The second condition ends the loop when p wraps. For UINT64_MAX the sum after the last
      // full stride overflows to a value below the stride, which would otherwise keep the loop
      // going.
      for (uint64_t p = c.stride; p < c.total && p >= c.stride; p += c.stride) progress.Update(p);
      progress.Update(c.total);
    }
    std::vector<uint32_t> steps = sink.steps();
    ASSERT_FALSE(steps.empty()) << c.total;
    EXPECT_LE(steps.size(), 1001u) << c.total;
    EXPECT_EQ(steps.front(), 0u) << c.total;
    EXPECT_EQ(steps.back(), 1000u) << c.total;
    for (size_t i = 1; i < steps.size(); ++i) ASSERT_LT(steps[i - 1], steps[i]) << c.total;
  }
}

TEST(Progress, StepIsTheThousandthsDoneRoundedDown) {
  for (uint64_t total : {3u, 16u, 1000u, 1024u, 4097u, 1000003u}) {
    for (uint64_t p = 1; p < total; p += (total / 97) + 1) {
      RecordingSink sink;
      {
        Progress progress(&sink, nullptr);
        progress.Start(total, 1);
        progress.Update(p);
        // While p is below the first thousandth, only the starting report comes; waiting for two
        // would time out.
        ASSERT_TRUE(sink.WaitForReports(p * 1000 / total == 0 ? 1 : 2));
      }
      const uint32_t expected = static_cast<uint32_t>(p * 1000 / total);
      std::vector<uint32_t> steps = sink.steps();
      // For example total 16 and p = 2: 2000 / 16 = 125 without remainder, so both 124 and 125
      // pass.
      if (p * 1000 % total == 0) {
        // Exactly on a thousandth the step may still be the one before it.
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_GE(steps[1] + 1, expected);
        EXPECT_LE(steps[1], expected);
      } else if (expected == 0) {
        EXPECT_EQ(steps, std::vector<uint32_t>{0}) << total << " " << p;
      } else {
        EXPECT_EQ(steps, (std::vector<uint32_t>{0, expected})) << total << " " << p;
      }
    }
  }
}

TEST(Progress, SecondRunOnTheSameReporterReportsAgain) {
  RecordingSink sink;
  Progress progress(&sink, nullptr);
  for (int run = 0; run < 2; ++run) {
    progress.Start(10, 512);
    EXPECT_NO_THROW(progress.Update(10)) << "run " << run;
  }
  EXPECT_EQ(sink.steps(), (std::vector<uint32_t>{0, 1000, 0, 1000}));
}

TEST(Progress, SinkErrorSurfacesFromUpdateAndTheNextRunStartsClean) {
  RecordingSink sink;
  sink.FailAt(3);
  Progress progress(&sink, nullptr);
  progress.Start(1000, 512);
  bool thrown = false;
  for (uint64_t p = 1; p <= 1000 && !thrown; ++p) {
    try {
      progress.Update(p);
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), resizer::kCanceledCode);
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown) << "the sink's error must come out of Update at the latest with the final step";

  sink.FailAt(UINT32_MAX);
  progress.Start(4, 512);
  EXPECT_NO_THROW(progress.Update(4));
  std::vector<uint32_t> steps = sink.steps();
  ASSERT_GE(steps.size(), 2u);
  // How many reports the failed run left in the list is not fixed, so only the last two are
  // checked.
  EXPECT_EQ(steps[steps.size() - 2], 0u);
  EXPECT_EQ(steps.back(), 1000u);
}

TEST(Progress, SetCallbackSendsLaterRunsToTheNewSink) {
  RecordingSink first, second;
  Progress progress(&first, nullptr);
  progress.Start(100, 1);
  progress.Update(50);
  progress.SetCallback(&second, nullptr);
  EXPECT_EQ(progress.position(), 0u);
  progress.Update(60);  // not started for the new sink: nothing
  progress.Start(100, 1);
  progress.Update(100);
  EXPECT_EQ(second.steps(), (std::vector<uint32_t>{0, 1000}));
  // Delivery of step 500 was not awaited, so it may be absent; a step of 600 would mean that
  // Update(60) still reached the old sink.
  for (uint32_t step : first.steps()) EXPECT_LE(step, 500u);
}

}  // namespace
