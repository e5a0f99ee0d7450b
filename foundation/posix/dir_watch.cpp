// The directory watch thread and its queue, and the process-wide current-directory object.
#include "foundation/posix/dir_watch.h"

#include "foundation/files/file_errors.h"
#include "foundation/posix/posix_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300008;
constexpr unsigned kSiteNoThread = 1;
constexpr unsigned kSiteNoRecord = 2;

// Set when the watch state has been destroyed at exit; directories that
// still hold a record then only forget it.
std::atomic<bool> g_watch_state_gone{false};

// The queue of watched directories and the thread that polls them. The
// state stops and joins its thread when it is destroyed, so the thread
// never outlives what it uses.
class WatchState {
 public:
  static WatchState& Instance() {
    static WatchState state;
    return state;
  }

  ~WatchState() {
    Stop();
    g_watch_state_gone = true;
  }

  // Asks the thread to end and waits for it (outside the mutex).
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      thread = std::move(thread_);
    }
    condition_.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  std::mutex& mutex() { return mutex_; }

  // Mutex held: starts the thread unless it runs.
  bool StartThread() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread(&WatchState::Run, this);
    } catch (...) {
      return false;
    }
    return true;
  }

  // Mutex held: puts the record at the end of the circular queue.
  void Queue(dir_watch_record* record) {
    if (record->queued) return;
    record->queued = true;
    ++count_;
    if (head_ == nullptr) {
      head_ = record;
      record->previous = record->next = record;
      condition_.notify_all();
      return;
    }
    record->next = head_;
    record->previous = head_->previous;
    head_->previous->next = record;
    head_->previous = record;
  }

  // Mutex held: takes the record out of the queue.
  void Unqueue(dir_watch_record* record) {
    if (!record->queued) return;
    record->queued = false;
    --count_;
    if (record->next == record) {
      head_ = nullptr;
    } else {
      record->previous->next = record->next;
      record->next->previous = record->previous;
      if (head_ == record) head_ = record->next;
    }
    record->previous = record->next = nullptr;
  }

  // Mutex held: drops one hold; at 0 the record leaves the queue and is
  // freed. Gives the callback whose reference the caller releases once the
  // mutex is unlocked (null when the record lives on).
  dir_watch_callback* Drop(dir_watch_record* record) {
    if (--record->holds != 0) return nullptr;
    Unqueue(record);
    dir_watch_callback* callback = record->callback;
    delete record;
    return callback;
  }

 private:
  WatchState() = default;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (head_ == nullptr) {
        condition_.wait(lock);
        continue;
      }
      dir_watch_record* record = head_;
      head_ = head_->next;

      struct stat64 info;
      int64_t seconds = 0;
      long nanoseconds = -2;
      if (stat64(record->path.c_str(), &info) == 0) {
        seconds = info.st_mtim.tv_sec;
        nanoseconds = info.st_mtim.tv_nsec;
      }
      if (seconds != record->last_seconds || nanoseconds != record->last_nanoseconds) {
        bool first_look = record->last_seconds == 0 && record->last_nanoseconds == -1;
        record->last_seconds = seconds;
        record->last_nanoseconds = nanoseconds;
        if (!first_look) {
          Notify(record, lock);
          if (stop_ || head_ == nullptr) continue;
        }
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(DirWatchIntervalMs(count_));
      condition_.wait_until(lock, until, [this] { return stop_; });
    }
  }

  // Mutex held on entry and exit; released while the callback runs.
  void Notify(dir_watch_record* record, std::unique_lock<std::mutex>& lock) {
    Unqueue(record);
    ++record->holds;
    dir_watch_callback* callback = record->callback;
    callback->add_ref();
    std::string path = record->path;
    lock.unlock();
    {
      posix_dir changed(path);
      callback->notify(&changed);
    }
    callback->release();
    lock.lock();
    dir_watch_callback* released = Drop(record);
    if (released != nullptr) {
      lock.unlock();
      released->release();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  dir_watch_record* head_ = nullptr;  // guarded by mutex_
  uint32_t count_ = 0;                // guarded by mutex_
  std::thread thread_;                // guarded by mutex_
  bool stop_ = false;                 // guarded by mutex_
};

// Owns the current-directory object; its end at exit stops the watch thread.
struct CurrentDirectoryHolder {
  posix_dir* directory;

  ~CurrentDirectoryHolder() {
    if (!g_watch_state_gone) WatchState::Instance().Stop();
    delete directory;
  }
};

posix_dir* MakeCurrentDirectory() {
  char buffer[4096] = {};
  if (getcwd(buffer, sizeof buffer - 1) == nullptr) return new posix_dir("/");
  return new posix_dir(buffer);
}

}  // namespace

uint32_t DirWatchIntervalMs(uint32_t queued) {
  uint32_t interval = queued == 0 ? 1000 : 1000 / queued;
  return interval < 100 ? 100 : interval;
}

void posix_dir::watch(dir_watch_callback* callback) {
  if (g_watch_state_gone) {
    watch_record_ = nullptr;
    clear_error();
    return;
  }
  WatchState& state = WatchState::Instance();
  dir_watch_callback* released = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex());
    if (callback != nullptr) {
      if (watch_record_ == nullptr) {
        if (!state.StartThread()) return set_file_error(kSiteNoThread, kSiteFile, Common::kFileOpenError);
        auto* record = new (std::nothrow) dir_watch_record;
        if (record == nullptr) return set_file_error(kSiteNoRecord, kSiteFile, Common::kFileNoMemory);
        record->directory = this;
        record->path = path_;
        watch_record_ = record;
      } else {
        released = watch_record_->callback;
      }
      callback->add_ref();
      watch_record_->callback = callback;
      state.Queue(watch_record_);
    } else if (watch_record_ != nullptr) {
      released = state.Drop(watch_record_);
      watch_record_ = nullptr;
    }
  }
  if (released != nullptr) released->release();
  clear_error();
}

void posix_dir::queue_watch() {
  if (g_watch_state_gone) return;
  WatchState& state = WatchState::Instance();
  std::lock_guard<std::mutex> lock(state.mutex());
  if (watch_record_ != nullptr) state.Queue(watch_record_);
}

i_dir* GetCurrentDirectoryObject() {
  // The watch state is made first so that it outlives the holder.
  WatchState::Instance();
  static CurrentDirectoryHolder holder{MakeCurrentDirectory()};
  return holder.directory;
}
