// Directory watch on its polling thread, the current-directory object and the time functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/posix/dir_watch.h"
#include "foundation/posix/posix_dir.h"
#include "foundation/posix/time_functions.h"
#include "support/build_paths.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;

// Counts notifications; can block inside notify until released, and can
// stop the watch of its directory from inside the callback.
class CountingCallback : public dir_watch_callback {
 public:
  explicit CountingCallback(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}

  void notify(i_dir* changed) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto* dir = dynamic_cast<posix_dir*>(changed);
    paths_.push_back(dir != nullptr ? dir->native_path() : std::string("?"));
    ++count_;
    condition_.notify_all();
    condition_.wait(lock, [this] { return !hold_; });
  }

  // Waits (generously) until at least `count` notifications arrived.
  bool WaitFor(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    condition_.notify_all();
  }

 protected:
  ~CountingCallback() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

 private:
  std::atomic<int>* destroyed_;
  std::mutex mutex_;
  std::condition_variable condition_;
  int count_ = 0;
  bool hold_ = false;
  std::vector<std::string> paths_;
};

// Changes the directory's modification time to a new, distinct value.
void Touch(const std::string& path) {
  static int round = 0;
  struct timespec times[2] = {{1000000 + ++round, 0}, {1000000 + round, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Long enough for several looks of the watch thread.
void LetThreadLook() { std::this_thread::sleep_for(1500ms); }

TEST(DirWatchThread, EachTouchIsReportedOnceUntilQueuedAgain) {
  orvik_test::ScratchDir scratch;
  posix_dir dir(scratch.path());
  auto* callback = new CountingCallback;
  dir.watch(callback);
  ASSERT_TRUE(dir.good());
  LetThreadLook();  // the first look never notifies
  EXPECT_EQ(callback->count(), 0);

  Touch(scratch.path());
  ASSERT_TRUE(callback->WaitFor(1));
  Touch(scratch.path());
  LetThreadLook();
  EXPECT_EQ(callback->count(), 1);  // not queued again: no more reports

  dir.queue_watch();  // the second touch is seen now
  ASSERT_TRUE(callback->WaitFor(2));
  LetThreadLook();
  EXPECT_EQ(callback->count(), 2);
  std::vector<std::string> paths = callback->paths();
  EXPECT_EQ(paths, std::vector<std::string>(2, scratch.path()));

  dir.watch(nullptr);
  callback->release();
}

TEST(DirWatchThread, RemovingTheDirectoryCountsAsAChange) {
  orvik_test::ScratchDir scratch;
  std::string path = scratch.Join("gone");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  posix_dir dir(path);
  auto* callback = new CountingCallback;
  dir.watch(callback);
  LetThreadLook();
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_TRUE(callback->WaitFor(1));
  dir.watch(nullptr);
  callback->release();
}

TEST(DirWatchThread, StoppingDuringANotificationFreesAfterTheCallback) {
  orvik_test::ScratchDir scratch;
  std::atomic<int> destroyed{0};
  auto* callback = new CountingCallback(&destroyed);
  auto dir = std::make_unique<posix_dir>(scratch.path());
  dir->watch(callback);
  callback->release();  // the watch holds the only reference now
  LetThreadLook();
  callback->Hold(true);
  Touch(scratch.path());
  ASSERT_TRUE(callback->WaitFor(1));
  // The callback is running: stop watching and destroy the directory.
  dir.reset();
  EXPECT_EQ(destroyed.load(), 0);
  callback->Hold(false);
  for (int i = 0; i < 100 && destroyed.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(DirWatchThread, ReplacingTheCallbackReleasesTheOldOne) {
  orvik_test::ScratchDir scratch;
  std::atomic<int> destroyed{0};
  posix_dir dir(scratch.path());
  auto* first = new CountingCallback(&destroyed);
  auto* second = new CountingCallback(&destroyed);
  dir.watch(first);
  first->release();
  dir.watch(first);  // the same callback again keeps it alive
  EXPECT_EQ(destroyed.load(), 0);
  dir.watch(second);
  EXPECT_EQ(destroyed.load(), 1);
  LetThreadLook();
  Touch(scratch.path());
  EXPECT_TRUE(second->WaitFor(1));
  dir.watch(nullptr);
  second->release();
  // The thread may still be returning from the notification it made.
  for (int i = 0; i < 100 && destroyed.load() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(DirWatchThread, ManyDirectoriesAtOnce) {
  orvik_test::ScratchDir scratch;
  std::vector<std::unique_ptr<posix_dir>> dirs;
  auto* callback = new CountingCallback;
  for (int i = 0; i < 12; ++i) {
    std::string path = scratch.Join("d" + std::to_string(i));
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    dirs.emplace_back(new posix_dir(path));
    dirs.back()->watch(callback);
  }
  std::this_thread::sleep_for(3s);  // every directory had its first look
  for (int i = 0; i < 12; i += 3) Touch(dirs[i]->native_path());
  EXPECT_TRUE(callback->WaitFor(4, 20s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(callback->count(), 4);
  dirs.clear();
  callback->release();
}

TEST(DirWatch, WaitBetweenLooks) {
  const struct {
    uint32_t queued;
    uint32_t interval;
  } cases[] = {{0, 1000}, {1, 1000}, {4, 250}, {10, 100}, {11, 100}, {20, 100}};
  for (const auto& c : cases) EXPECT_EQ(DirWatchIntervalMs(c.queued), c.interval) << c.queued;
}

TEST(CurrentDirectory, IsTheWorkingDirectoryOfItsFirstUse) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  i_dir* current = GetCurrentDirectoryObject();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current, GetCurrentDirectoryObject());
  EXPECT_EQ(static_cast<posix_dir*>(current)->native_path(), cwd);
}

TEST(TimeFunctions, ClockBiasAndFlag) {
  int64_t before = static_cast<int64_t>(time(nullptr)) * 1000;
  int64_t now = Common::GetTimeMs();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 5000);
  EXPECT_FALSE(Common::GetLocalTimeFlag());

  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  const struct {
    const char* zone;
    int64_t bias;
  } zones[] = {{"UTC0", 0}, {"XST-2", -7200000}, {"YST5", 18000000}};
  for (const auto& z : zones) {
    setenv("TZ", z.zone, 1);
    tzset();
    EXPECT_EQ(Common::GetLocalTimeBiasMs(), z.bias) << z.zone;
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace

namespace {

// Bodies run in a child copy of this program (they are disabled here): each
// uses the watch machinery in one way and lets the process end normally, so
// the objects' ends at exit run.
TEST(DirWatchExitChild, DISABLED_CurrentDirectoryOnly) { ASSERT_NE(GetCurrentDirectoryObject(), nullptr); }

TEST(DirWatchExitChild, DISABLED_WatchLeftRunning) {
  ASSERT_NE(GetCurrentDirectoryObject(), nullptr);
  static orvik_test::ScratchDir scratch;  // kept: the watch is never stopped
  static posix_dir* dir = new posix_dir(scratch.path());
  auto* callback = new CountingCallback();
  dir->watch(callback);
  callback->release();
  ASSERT_TRUE(dir->good());
}

using orvik_test::SelfPath;

// At exit the watch thread is stopped and joined whether or not a watch was
// ever made (the watch state never used, or left with a running thread):
// the process ends at once, with status 0 and no sanitizer report.
TEST(DirWatchThread, ProcessExitsCleanlyWithOrWithoutAWatch) {
  for (const char* body : {"CurrentDirectoryOnly", "WatchLeftRunning"}) {
    const auto start = std::chrono::steady_clock::now();
    const orvik_test::ToolResult r =
        orvik_test::RunTool({SelfPath(), std::string("--gtest_filter=DirWatchExitChild.DISABLED_") + body,
                             "--gtest_also_run_disabled_tests", "--gtest_color=no"});
    EXPECT_EQ(r.status, 0) << body << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << body << "\n" << r.out;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << body << "\n" << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << body;
  }
}

}  // namespace
