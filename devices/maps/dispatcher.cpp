// The notification dispatcher: callback lists, suspend-and-merge, the posting queue and the reader thread.
//
// Lock order: the dispatcher mutex, then a list's mutex; the suspension
// mutex and the posting-queue mutex are leaves. No lock of this file is held
// while a callback runs.
//
// User notifications go through one process-wide posting queue that a single
// thread at a time drains, so they reach the user callbacks in the order they
// were posted and never two deliveries to the user list at once. Own-handler
// batches come from the reader thread and from the hotplug library's thread;
// each delivery keeps its own record of the entries it has called.
#include "devices/maps/dispatcher.h"

#include <sys/stat.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <orvik/maps.h>

#include "devices/driver/driver_link.h"
#include "devices/maps/hotplug_link.h"
#include "devices/driver/library_state.h"
#include "devices/driver/quensa_record.h"
#include "foundation/common/mutex.h"
#include "foundation/common/thread.h"

namespace orvik {

namespace {

enum DispatcherStates : int {
  kRunning = 0,
  kStopped = 1,
  kReadFailed = 4,
  kStopRequested = 5,
};

constexpr unsigned kReaderPauseMs = 200;
constexpr unsigned kStopRetryMs = 10;
constexpr unsigned kMaxHotplugEntries = 1024;

uint64_t DeviceKey(const quensa_message& r) { return (uint64_t{r.arg1} << 32) | r.arg2; }

// Callbacks in registration order. Safe for concurrent use.
class CallbackList {
 public:
  bool Add(LinuxEx::QuensaCallBack fn, void* context, const std::atomic<int>& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state.load() == kStopped) return false;
    entries_.push_back(Entry{fn, context, ++last_id_});
    return true;
  }

  // Removes every entry of fn. With wait_for_calls, returns only when no
  // other thread is still calling one of them (a callback may remove
  // itself: its own call is not waited for).
  void Remove(LinuxEx::QuensaCallBack fn, bool wait_for_calls) {
    std::unique_lock<std::mutex> guard(mutex_);
    std::vector<uint64_t> removed;
    for (const Entry& e : entries_)
      if (e.fn == fn) removed.push_back(e.id);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [fn](const Entry& e) { return e.fn == fn; }),
                   entries_.end());
    if (!wait_for_calls || removed.empty()) return;
    const pthread_t self = pthread_self();
    finished_.wait(guard, [&] {
      for (const Call& c : calls_) {
        if (pthread_equal(c.thread, self)) continue;
        if (std::find(removed.begin(), removed.end(), c.id) != removed.end()) return false;
      }
      return true;
    });
  }

  bool Empty() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.empty();
  }

  // Calls every entry once, front to back, without the mutex held. The scan
  // starts at the front after every call, so an entry added by a callback is
  // called in this delivery and a removed one no more. Which entries this
  // delivery has called is its own, so deliveries on other threads do not
  // disturb it.
  void Deliver(const quensa_message* records) {
    std::vector<uint64_t> called;
    const pthread_t self = pthread_self();
    for (;;) {
      Entry next{};
      {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&called](const Entry& e) {
          return std::find(called.begin(), called.end(), e.id) == called.end();
        });
        if (it == entries_.end()) return;
        next = *it;
        calls_.push_back(Call{next.id, self});
      }
      called.push_back(next.id);
      next.fn(records, next.context);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto c = calls_.begin(); c != calls_.end(); ++c) {
          if (c->id == next.id && pthread_equal(c->thread, self)) {
            calls_.erase(c);
            break;
          }
        }
      }
      finished_.notify_all();
    }
  }

 private:
  struct Entry {
    LinuxEx::QuensaCallBack fn;
    void* context;
    uint64_t id;
  };
  struct Call {
    uint64_t id;
    pthread_t thread;
  };
  std::mutex mutex_;  // guards entries_, last_id_ and calls_
  std::condition_variable finished_;
  std::vector<Entry> entries_;
  std::vector<Call> calls_;  // callbacks running now
  uint64_t last_id_ = 0;
};

// What arrived while delivery was suspended, merged.
struct SuspendedNotifications {
  quensa_message disk;    // last type 1
  quensa_message volume;  // last type 2
  std::map<uint64_t, quensa_message> volume_changes;  // last type 5 per device
  std::map<uint64_t, quensa_message> disk_changes;    // last type 3 per device
  std::map<uint64_t, quensa_message> driver_events;   // first type 4 per device
};

struct CallbackDispatcher {
  CallbackList user_callbacks;
  CallbackList own_callbacks;

  Common::Mutex suspension_mutex;  // guards suspend_count and suspended
  unsigned suspend_count = 0;
  SuspendedNotifications suspended;

  Common::Mutex thread_mutex;  // guards thread
  Common::Thread* thread = nullptr;
  pthread_t reader{};
  std::atomic<bool> reader_known{false};

  std::atomic<int> state{kRunning};

  Common::Mutex posting_mutex;  // guards posted and draining
  std::deque<quensa_message> posted;
  bool draining = false;
};

// The current dispatcher. Stopped and freed at unload.
struct DispatcherHolder {
  Common::Mutex mutex;  // the dispatcher mutex; guards current
  std::shared_ptr<CallbackDispatcher> current;
  ~DispatcherHolder();
};

DispatcherHolder& Holder() {
  static DispatcherHolder holder;
  return holder;
}

std::shared_ptr<CallbackDispatcher> GetDispatcher() {
  DispatcherHolder& holder = Holder();
  Common::MutexGuard guard(holder.mutex);
  if (!holder.current) holder.current = std::make_shared<CallbackDispatcher>();
  return holder.current;
}

// Sets a new state unless a stop is requested or done.
void SetReaderState(CallbackDispatcher& d, int value) {
  int seen = d.state.load();
  while (seen != kStopRequested && seen != kStopped && !d.state.compare_exchange_weak(seen, value)) {
  }
}

// Keeps or drops R while delivery is suspended.
void StoreSuspended(SuspendedNotifications& s, const quensa_message& r) {
  switch (r.type) {
    case kQuensaDiskAddedOrRemoved:
      s.disk = r;
      break;
    case kQuensaVolumeAddedOrRemoved:
      s.volume = r;
      break;
    case kQuensaDiskChanged:
      s.disk_changes[DeviceKey(r)] = r;
      break;
    case kQuensaVolumeChanged:
      s.volume_changes[DeviceKey(r)] = r;
      break;
    case kQuensaDriverEvent:
      s.driver_events.emplace(DeviceKey(r), r);
      break;
    default:
      break;
  }
}

void FlushSuspended(SuspendedNotifications& s, std::vector<quensa_message>& out) {
  if (s.volume.type == kQuensaVolumeAddedOrRemoved) out.push_back(s.volume);
  if (s.disk.type == kQuensaDiskAddedOrRemoved) out.push_back(s.disk);
  for (const auto& kv : s.driver_events) out.push_back(kv.second);
  for (const auto& kv : s.disk_changes) out.push_back(kv.second);
  for (const auto& kv : s.volume_changes) out.push_back(kv.second);
  s = SuspendedNotifications();
}

// Applies one posted record to the suspension state; what is to be
// delivered now goes to out.
void ApplyPosted(CallbackDispatcher& d, const quensa_message& r, std::vector<quensa_message>& out) {
  Common::MutexGuard guard(d.suspension_mutex);
  if (r.type == kQuensaSuspend) {
    ++d.suspend_count;
  } else if (r.type == kQuensaResume) {
    // A resume without a suspend would wrap the count and hold every later
    // notification for ever: it is ignored.
    if (d.suspend_count == 0) return;
    if (--d.suspend_count == 0) FlushSuspended(d.suspended, out);
  } else if (d.suspend_count == 0) {
    out.push_back(r);
  } else {
    StoreSuspended(d.suspended, r);
  }
}

void DeliverToOwn(CallbackDispatcher& d, const std::vector<quensa_message>& batch) {
  d.own_callbacks.Deliver(batch.data());
}

void HotplugFunction(const LinuxEx::LinuxKernelHotplugMessage* messages, void* context) {
  CallbackDispatcher& d = *static_cast<CallbackDispatcher*>(context);
  std::vector<quensa_message> batch;
  const unsigned n = CountHotplugEntries(messages, kMaxHotplugEntries);
  for (unsigned i = 0; i < n; ++i) {
    quensa_message record;
    if (ConvertHotplugEntry(messages[i], record)) batch.push_back(record);
  }
  batch.push_back(quensa_message());
  DeliverToOwn(d, batch);
}

// The old user-space hotplug helper of an ordinary system announces events
// itself; the hotplug library is not used then.
bool KernelHelperInstalled() {
  struct stat st;
  return GetBootMediaKind() == OrdinarySystem && stat("/proc/sys/kernel/hotplug", &st) == 0 && st.st_size > 0;
}

void ReaderLoop(CallbackDispatcher& d) {
  for (;;) {
    const int fd = GetGlobQuensaFD();
    DriverLink& link = ActiveDriverLink();
    bool readable = false;
    if (fd == -1) Common::SleepMilliseconds(kReaderPauseMs);
    else readable = link.WaitReadable(fd, kReaderPauseMs) > 0;
    if (d.state.load() == kStopRequested) break;
    if (!readable) continue;
    uint8_t wire[kQuensaRecordBytes] = {};
    if (link.Read(fd, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
      SetReaderState(d, kRunning);
      DeliverToOwn(d, {DecodeQuensaRecord(wire), quensa_message()});
    } else {
      SetReaderState(d, kReadFailed);
    }
  }
  d.state.store(kStopped);
}

// The argument is a heap copy of a shared pointer to the dispatcher, which
// the thread owns: the dispatcher lives until the reader has left its loop,
// even when a handler on the reader drops the last other owner (a callback
// that shuts the library down).
int ReaderThread(void* argument) {
  std::unique_ptr<std::shared_ptr<CallbackDispatcher>> owner(
      static_cast<std::shared_ptr<CallbackDispatcher>*>(argument));
  CallbackDispatcher& d = **owner;
  d.reader = pthread_self();
  d.reader_known.store(true);
  // The emulated driver relays the kernel's events itself.
  const bool hooked = !KernelHelperInstalled() && !ActiveDriverLink().RelaysKernelEvents() &&
                      RegisterKernelHotplug(HotplugFunction, &d);
  ReaderLoop(d);
  if (hooked) UnregisterKernelHotplug(HotplugFunction, &d);
  return 0;
}

// Readers stopped from a handler on themselves: they end on their own after
// their pass and are joined by the next stop, start or wait on another thread.
struct RetiredReaders {
  Common::Mutex mutex;  // guards threads
  std::vector<Common::Thread*> threads;
};

RetiredReaders& Retired() {
  static RetiredReaders* retired = new RetiredReaders;  // used by readers until the end
  return *retired;
}

void Retire(Common::Thread* thread) {
  RetiredReaders& r = Retired();
  Common::MutexGuard guard(r.mutex);
  r.threads.push_back(thread);
}

// Joins every retired reader but the calling thread itself.
void JoinRetiredReaders() {
  std::vector<Common::Thread*> threads;
  RetiredReaders& r = Retired();
  {
    Common::MutexGuard guard(r.mutex);
    threads.swap(r.threads);
  }
  std::vector<Common::Thread*> own;
  for (Common::Thread* thread : threads) {
    if (pthread_equal(thread->GetHandle(), pthread_self())) {
      own.push_back(thread);
      continue;
    }
    thread->Join();
    delete thread;
  }
  if (own.empty()) return;
  Common::MutexGuard guard(r.mutex);
  r.threads.insert(r.threads.end(), own.begin(), own.end());
}

// Stops the reader and joins it, so the dispatcher outlives its thread.
void StopReader(CallbackDispatcher& d) {
  Common::Thread* thread;
  {
    Common::MutexGuard guard(d.thread_mutex);
    thread = d.thread;
    d.thread = nullptr;
  }
  if (thread == nullptr) {
    d.state.store(kStopped);
    return;
  }
  if (d.reader_known.load() && pthread_equal(d.reader, pthread_self())) {
    // Stopped from a handler on the reader itself: it ends after this pass,
    // and its own share keeps the dispatcher alive until then. It is joined
    // later, from another thread (JoinRetiredReaders).
    d.state.store(kStopRequested);
    Retire(thread);
    return;
  }
  while (d.state.load() != kStopped) {
    int seen = d.state.load();
    if (seen != kStopped) d.state.compare_exchange_strong(seen, kStopRequested);
    send_SBE_AWAKE_ALL();
    if (d.state.load() == kStopped || thread->Wait(kStopRetryMs)) break;
  }
  thread->Join();
  delete thread;
}

DispatcherHolder::~DispatcherHolder() {
  std::shared_ptr<CallbackDispatcher> last;
  {
    Common::MutexGuard guard(mutex);
    last = std::move(current);
  }
  if (last) StopReader(*last);
  JoinRetiredReaders();
}

}  // namespace

bool RegisterOwnHandler(LinuxEx::QuensaCallBack fn, void* context) {
  JoinRetiredReaders();  // never two readers on one connection
  std::shared_ptr<CallbackDispatcher> d = GetDispatcher();
  const bool added = d->own_callbacks.Add(fn, context, d->state);
  Common::MutexGuard guard(d->thread_mutex);
  if (d->thread == nullptr && d->state.load() != kStopped) {
    auto* share = new std::shared_ptr<CallbackDispatcher>(d);
    d->thread = new Common::Thread(ReaderThread, share);
    if (!d->thread->Started()) {
      delete share;  // the entry function never ran
      delete d->thread;
      d->thread = nullptr;
    }
  }
  return added;
}

void UnregisterOwnHandler(LinuxEx::QuensaCallBack fn) {
  JoinRetiredReaders();
  std::shared_ptr<CallbackDispatcher> detached;
  {
    DispatcherHolder& holder = Holder();
    Common::MutexGuard guard(holder.mutex);
    if (!holder.current) return;
    // The reader thread is stopped and joined below, which ends its calls.
    holder.current->own_callbacks.Remove(fn, false);
    if (holder.current->own_callbacks.Empty()) detached = std::move(holder.current);
  }
  if (detached) StopReader(*detached);
}

void QueueUserNotification(const quensa_message& record) {
  std::shared_ptr<CallbackDispatcher> d = GetDispatcher();
  Common::MutexGuard guard(d->posting_mutex);
  d->posted.push_back(record);
}

void DrainUserNotifications() {
  std::shared_ptr<CallbackDispatcher> d = GetDispatcher();
  {
    Common::MutexGuard guard(d->posting_mutex);
    if (d->draining) return;
    d->draining = true;
  }
  for (;;) {
    quensa_message next;
    {
      Common::MutexGuard guard(d->posting_mutex);
      if (d->posted.empty()) {
        d->draining = false;
        return;
      }
      next = d->posted.front();
      d->posted.pop_front();
    }
    std::vector<quensa_message> now;
    ApplyPosted(*d, next, now);
    for (const quensa_message& r : now) d->user_callbacks.Deliver(&r);
  }
}

void PostUserNotification(const quensa_message& record) {
  QueueUserNotification(record);
  DrainUserNotifications();
}

void DeliverHotplugMessage(const LinuxEx::LinuxKernelHotplugMessage* messages) {
  std::shared_ptr<CallbackDispatcher> d = GetDispatcher();
  HotplugFunction(messages, d.get());
}

void WaitForStoppedReaders() { JoinRetiredReaders(); }

int DispatcherState() {
  DispatcherHolder& holder = Holder();
  Common::MutexGuard guard(holder.mutex);
  return holder.current ? holder.current->state.load() : -1;
}

}  // namespace orvik

namespace LinuxEx {

bool RegisterQuensaCallBack(QuensaCallBack fn, void* context) {
  if (fn == nullptr) return false;
  std::shared_ptr<orvik::CallbackDispatcher> d = orvik::GetDispatcher();
  return d->user_callbacks.Add(fn, context, d->state);
}

void UnregisterQuensaCallBack(QuensaCallBack fn) { orvik::GetDispatcher()->user_callbacks.Remove(fn, true); }

void SuspendCallbacks() {
  quensa_message r;
  r.type = kQuensaSuspend;
  orvik::PostUserNotification(r);
}

void ResumeCallbacks() {
  quensa_message r;
  r.type = kQuensaResume;
  orvik::PostUserNotification(r);
}

}  // namespace LinuxEx
