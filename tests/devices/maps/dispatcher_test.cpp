// The notification dispatcher: suspend and merge, delivery to changing lists, the reader thread, hotplug input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <orvik/maps.h>
#include <orvik/quensa.h>

#include "devices/maps/dispatcher.h"
#include "devices/maps/fake_driver.h"
#include "devices/maps/hotplug_link.h"

namespace {

using orvik_test::FakeSession;
using orvik_test::Record;

// What a user callback saw.
struct Seen {
  std::mutex m;
  std::vector<quensa_message> records;
  void Add(const quensa_message& r) {
    std::lock_guard<std::mutex> g(m);
    records.push_back(r);
  }
  std::vector<quensa_message> Get() {
    std::lock_guard<std::mutex> g(m);
    return records;
  }
};

void Collect(const quensa_message* r, void* context) { static_cast<Seen*>(context)->Add(*r); }

std::vector<std::string> Describe(const std::vector<quensa_message>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(std::to_string(r.type) + "@" + std::to_string(r.arg1) + ":" + std::to_string(r.arg2) + "#" +
                  std::to_string(r.arg3));
  return out;
}

quensa_message Tagged(uint32_t type, uint32_t major, uint32_t minor, uint64_t tag) {
  quensa_message r = Record(type, major, minor);
  r.arg3 = tag;
  return r;
}

TEST(DispatcherSuspend, MergesWhatArrivesWhileSuspended) {
  const quensa_message S = Record(kQuensaSuspend), R = Record(kQuensaResume);
  struct Case {
    const char* name;
    std::vector<quensa_message> posted;
    std::vector<std::string> delivered;
  } cases[] = {
      {"last add/remove of each kind",
       {S, Tagged(1, 8, 0, 1), Tagged(1, 8, 16, 2), Tagged(2, 8, 1, 3), R},
       {"2@8:1#3", "1@8:16#2"}},
      {"last disk change per device, in device order",
       {S, Tagged(3, 8, 16, 1), Tagged(3, 8, 0, 2), Tagged(3, 8, 0, 3), R},
       {"3@8:0#3", "3@8:16#1"}},
      {"first driver event per device",
       {S, Tagged(4, 8, 0, 1), Tagged(4, 8, 0, 2), R},
       {"4@8:0#1"}},
      {"flush order: volume, disk, driver events, disk changes, volume changes",
       {S, Tagged(5, 8, 1, 1), Tagged(3, 8, 0, 2), Tagged(4, 8, 2, 3), Tagged(1, 8, 0, 4), Tagged(2, 8, 1, 5), R},
       {"2@8:1#5", "1@8:0#4", "4@8:2#3", "3@8:0#2", "5@8:1#1"}},
      {"other types are lost while suspended and pass otherwise",
       {Tagged(7, 1, 1, 1), S, Tagged(7, 1, 1, 2), R, Tagged(7, 1, 1, 3)},
       {"7@1:1#1", "7@1:1#3"}},
      {"a resume without a suspend is ignored",
       {R, Tagged(3, 8, 0, 1), S, Tagged(3, 8, 0, 2), R, Tagged(3, 8, 0, 3)},
       {"3@8:0#1", "3@8:0#2", "3@8:0#3"}},
  };
  for (const Case& c : cases) {
    Seen seen;
    ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Collect, &seen));
    for (const quensa_message& r : c.posted) orvik::PostUserNotification(r);
    EXPECT_EQ(Describe(seen.Get()), c.delivered) << c.name;
    LinuxEx::UnregisterQuensaCallBack(Collect);
  }
  // Nested suspensions flush at the last resume only.
  Seen seen;
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Collect, &seen));
  orvik::PostUserNotification(S);
  orvik::PostUserNotification(S);
  orvik::PostUserNotification(Tagged(1, 8, 0, 9));
  orvik::PostUserNotification(R);
  EXPECT_EQ(Describe(seen.Get()), (std::vector<std::string>{})) << "still inside the outer suspension";
  orvik::PostUserNotification(Record(kQuensaResume));
  EXPECT_EQ(Describe(seen.Get()), (std::vector<std::string>{"1@8:0#9"}));
  LinuxEx::UnregisterQuensaCallBack(Collect);
}

// Callbacks that change the list while a delivery runs.
struct ListChange {
  std::vector<std::string> calls;
};
ListChange* change = nullptr;
void Late(const quensa_message*, void*) { change->calls.push_back("late"); }
void First(const quensa_message*, void*) {
  change->calls.push_back("first");
  LinuxEx::UnregisterQuensaCallBack(First);
  LinuxEx::RegisterQuensaCallBack(Late, nullptr);
}
void Second(const quensa_message*, void*) { change->calls.push_back("second"); }

TEST(DispatcherDelivery, CallbackThatUnregistersItselfAndRegistersAnother) {
  ListChange state;
  change = &state;
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(First, nullptr));
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Second, nullptr));
  orvik::PostUserNotification(Record(7));
  EXPECT_EQ(state.calls, (std::vector<std::string>{"first", "second", "late"}));
  state.calls.clear();
  orvik::PostUserNotification(Record(7));
  EXPECT_EQ(state.calls, (std::vector<std::string>{"second", "late"}));
  LinuxEx::UnregisterQuensaCallBack(Second);
  LinuxEx::UnregisterQuensaCallBack(Late);
  change = nullptr;
}

// Every posting thread's records arrive exactly once and in its order,
// however many threads post, suspend and resume at once.
TEST(DispatcherConcurrency, ThreadsPostingTogetherLoseAndRepeatNothing) {
  constexpr int kThreads = 4, kEach = 400;
  Seen seen;
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Collect, &seen));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 50 == 0) LinuxEx::SuspendCallbacks();
        orvik::PostUserNotification(Tagged(7, 100 + t, 0, i));
        if (i % 50 == 0) LinuxEx::ResumeCallbacks();
      }
    });
  }
  for (auto& th : threads) th.join();
  LinuxEx::UnregisterQuensaCallBack(Collect);
  // Type 7 is dropped while any thread holds a suspension; the rest must be
  // unique and in each thread's order.
  std::vector<int64_t> last(kThreads, -1);
  std::set<std::pair<uint32_t, uint64_t>> unique;
  for (const quensa_message& r : seen.Get()) {
    ASSERT_GE(r.arg1, 100u);
    const int t = static_cast<int>(r.arg1 - 100);
    EXPECT_TRUE(unique.insert({r.arg1, r.arg3}).second) << "delivered twice";
    EXPECT_GT(static_cast<int64_t>(r.arg3), last[t]) << "out of order";
    last[t] = static_cast<int64_t>(r.arg3);
  }
  // Nothing stays suspended afterwards.
  Seen after;
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Collect, &after));
  orvik::PostUserNotification(Record(7));
  EXPECT_EQ(after.Get().size(), 1u);
  LinuxEx::UnregisterQuensaCallBack(Collect);
}

TEST(DispatcherHotplug, ConvertsBlockEventsOnly) {
  using M = LinuxEx::LinuxKernelHotplugMessage;
  struct Case {
    M message;
    int type;  // -1: no record
  } cases[] = {
      {{"change", "/x", "partition", "8", "17", "block"}, 261},
      {{"add", "/x", "partition", "8", "17", "block"}, 259},
      {{"remove", "/x", "partition", "8", "17", "block"}, 260},
      {{"add", "/x", "disk", "8", "16", "block"}, 256},
      {{"remove", "/x", nullptr, "8", "16", "block"}, 257},
      {{"change", "/x", "disk", "11", "0", "cdrom"}, 258},
      {{"add", "/x", nullptr, "2", "0", "floppy"}, 256},
      {{"add", "/x", "disk", "8", "16", "net"}, -1},
      {{"move", "/x", "disk", "8", "16", "block"}, -1},
      {{"add", nullptr, "disk", "8", "16", "block"}, -1},
      {{"add", "/x", "disk", nullptr, "16", "block"}, -1},
      {{"add", "/x", "disk", "8", "16", nullptr}, -1},
      {{"add", "/x", "disk", "8x", "16", "block"}, -1},
      {{"add", "/x", "disk", "8", "99999999999", "block"}, -1},
  };
  for (const Case& c : cases) {
    quensa_message r;
    const bool made = orvik::ConvertHotplugEntry(c.message, r);
    EXPECT_EQ(made, c.type >= 0) << c.message.action << " " << c.message.subsystem;
    if (made) {
      EXPECT_EQ(static_cast<int>(r.type), c.type);
      EXPECT_EQ(r.arg1, static_cast<uint32_t>(atoi(c.message.major)));
      EXPECT_EQ(r.arg2, static_cast<uint32_t>(atoi(c.message.minor)));
    }
  }
}

// Batches handed to a test's own handler.
struct Batches {
  std::mutex m;
  std::vector<std::vector<quensa_message>> got;
  std::vector<std::vector<quensa_message>> Get() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
};
Batches* batches = nullptr;
void OwnHandler(const quensa_message* records, void*) {
  std::vector<quensa_message> batch;
  for (const quensa_message* r = records; r->type != 0; ++r) batch.push_back(*r);
  std::lock_guard<std::mutex> g(batches->m);
  batches->got.push_back(batch);
}

// Registers OwnHandler for a scope, so a failing test stops the reader
// before the fake driver and the batches go.
struct OwnHandlerScope {
  explicit OwnHandlerScope(Batches& b) {
    batches = &b;
    registered = orvik::RegisterOwnHandler(OwnHandler, nullptr);
  }
  ~OwnHandlerScope() {
    orvik::UnregisterOwnHandler(OwnHandler);
    batches = nullptr;
  }
  bool registered;
};

template <typename Pred>
bool WaitFor(Pred pred, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(DispatcherThread, ReaderHandsRecordsToTheOwnHandlerAndStopsOnUnregister) {
  FakeSession session;
  Batches got;
  OwnHandlerScope scope(got);
  ASSERT_TRUE(scope.registered);

  session.driver.QueueRecord(Record(259, 8, 17));
  ASSERT_TRUE(WaitFor([&] { return got.Get().size() == 1; }));
  EXPECT_EQ(Describe(got.Get()[0]), (std::vector<std::string>{"259@8:17#0"}));
  EXPECT_EQ(orvik::DispatcherState(), 0);

  // A short read delivers nothing and leaves state 4; the next good read clears it.
  session.driver.QueueBytes(std::vector<uint8_t>(16, 1));
  ASSERT_TRUE(WaitFor([&] { return orvik::DispatcherState() == 4; }));
  session.driver.QueueRecord(Record(261, 8, 18));
  ASSERT_TRUE(WaitFor([&] { return got.Get().size() == 2; }));
  EXPECT_EQ(orvik::DispatcherState(), 0);

  // Hotplug messages become one batch each; unconvertible entries are
  // skipped, and a message without any still delivers an empty batch.
  const LinuxEx::LinuxKernelHotplugMessage message[] = {
      {"add", "/a", "partition", "8", "33", "block"},
      {"add", "/b", "disk", "1", "1", "net"},
      {"remove", "/c", "disk", "8", "32", "block"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  orvik::DeliverHotplugMessage(message);
  orvik::DeliverHotplugMessage(&message[3]);
  auto all = got.Get();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(Describe(all[2]), (std::vector<std::string>{"259@8:33#0", "257@8:32#0"}));
  EXPECT_TRUE(all[3].empty());

  orvik::UnregisterOwnHandler(OwnHandler);
  EXPECT_EQ(orvik::DispatcherState(), -1) << "the dispatcher is gone";
  bool woke = false;
  for (const auto& w : session.driver.Writes()) woke = woke || (w.size() == 32 && w[0] == 130);
  EXPECT_TRUE(woke) << "the stop wakes the reader through the driver";
}

// A stop while records keep arriving from the driver and the hotplug path.
TEST(DispatcherThread, StopWhileRecordsFlow) {
  FakeSession session;
  Batches got;
  for (int round = 0; round < 3; ++round) {
    OwnHandlerScope scope(got);
    ASSERT_TRUE(scope.registered);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      const LinuxEx::LinuxKernelHotplugMessage message[] = {{"change", "/a", "disk", "8", "0", "block"},
                                                            {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
      while (!stop.load()) {
        session.driver.QueueRecord(Record(258, 8, 0));
        orvik::DeliverHotplugMessage(message);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    orvik::UnregisterOwnHandler(OwnHandler);
    stop = true;
    feeder.join();
  }
  EXPECT_FALSE(got.Get().empty());
}

}  // namespace

namespace {

// When UnregisterQuensaCallBack returns on one thread, the callback runs on
// no other, so its context may go at once.
std::atomic<bool> in_call{false};
std::atomic<bool> entered{false};
void SlowCallback(const quensa_message*, void* context) {
  in_call = true;
  entered = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  in_call = false;
}

TEST(DispatcherThread, UnregisterWaitsForACallOnAnotherThread) {
  auto* context = new std::atomic<int>(0);
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(SlowCallback, context));
  std::thread poster([] { orvik::PostUserNotification(Record(7)); });
  while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LinuxEx::UnregisterQuensaCallBack(SlowCallback);
  EXPECT_FALSE(in_call.load());
  EXPECT_EQ(context->load(), 1);
  delete context;
  poster.join();
}

}  // namespace

namespace {

// A handler on the reader thread that stops the dispatcher (as a callback
// that shuts the library down does): the reader still runs through the rest
// of its delivery and its loop, on a dispatcher no one else holds any more.
std::atomic<int> stopping_calls{0};
void StoppingHandler(const quensa_message*, void*) {
  stopping_calls++;
  orvik::UnregisterOwnHandler(StoppingHandler);
}

TEST(DispatcherThread, HandlerOnTheReaderStopsTheDispatcher) {
  FakeSession session;
  for (int round = 0; round < 2; ++round) {
    stopping_calls = 0;
    ASSERT_TRUE(orvik::RegisterOwnHandler(StoppingHandler, nullptr));
    session.driver.QueueRecord(Record(259, 8, 17));
    ASSERT_TRUE(WaitFor([] { return orvik::DispatcherState() == -1; }));
    // The reader leaves its delivery and its loop on a dispatcher no one
    // else holds (before the mend, AddressSanitizer stops here).
    orvik::WaitForStoppedReaders();
    EXPECT_EQ(stopping_calls.load(), 1);
  }
}

}  // namespace
