// Our libkelbrin.so: uevent parsing bounds, kernel-only senders, synchronous unregistering.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/maps/hotplug_link.h"
// The parser is private to libkelbrin.so; its code is compiled into this test.
#include "standins/kelbrin/uevent_parser.cpp"
#include "support/scratch.h"

namespace {

std::string Datagram(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

TEST(UeventParser, AcceptsKernelEventsWithinBounds) {
  const std::string ok = Datagram({"add@/devices/virtual/block/loop0/loop0p1", "ACTION=add",
                                   "DEVPATH=/devices/virtual/block/loop0/loop0p1", "SUBSYSTEM=block", "MAJOR=259",
                                   "MINOR=0", "DEVNAME=loop0p1", "DEVTYPE=partition", "SEQNUM=12"});
  kelbrin::Uevent e;
  ASSERT_TRUE(kelbrin::ParseUevent(ok.data(), ok.size(), e));
  EXPECT_EQ(e.action, "add");
  EXPECT_EQ(e.devpath, "/devices/virtual/block/loop0/loop0p1");
  EXPECT_EQ(e.subsystem, "block");
  EXPECT_EQ(e.major, "259");
  EXPECT_EQ(e.minor, "0");
  EXPECT_EQ(e.devtype, "partition");

  const std::string long_value(kelbrin::kMaxFieldBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string data;
  } bad[] = {
      {"no header", Datagram({"ACTION=add", "DEVPATH=/a"})},
      {"empty action in header", Datagram({"@/a", "ACTION=add"})},
      {"unterminated", std::string("add@/a\0ACTION=add", 17)},
      {"header disagrees with ACTION", Datagram({"add@/a", "ACTION=remove", "DEVPATH=/a"})},
      {"header disagrees with DEVPATH", Datagram({"add@/a", "ACTION=add", "DEVPATH=/b"})},
      {"field over the bound", Datagram({"add@/a", "MAJOR=" + long_value})},
      {"libudev record", Datagram({"libudev", "ACTION=add"})},
  };
  for (const Case& c : bad) EXPECT_FALSE(kelbrin::ParseUevent(c.data.data(), c.data.size(), e)) << c.name;
  const std::string huge = Datagram({"add@/a", std::string(kelbrin::kMaxDatagramBytes, 'y')});
  EXPECT_FALSE(kelbrin::ParseUevent(huge.data(), huge.size(), e));
  EXPECT_FALSE(kelbrin::ParseUevent(nullptr, 0, e));
}

struct Events {
  std::mutex m;
  std::vector<std::string> devpaths;
  bool Has(const std::string& path) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& p : devpaths)
      if (p == path) return true;
    return false;
  }
};

void Record(const LinuxEx::LinuxKernelHotplugMessage* messages, void* context) {
  Events* events = static_cast<Events*>(context);
  std::lock_guard<std::mutex> g(events->m);
  for (const auto* m = messages; m->action != nullptr; ++m) events->devpaths.push_back(m->devpath);
}

template <typename Pred>
bool WaitFor(Pred pred, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A process that sends a forged event to the kernel's uevent group is not
// believed; the kernel's own events (a loop device attached here) are.
TEST(HotplugLibrary, EventsFromUserProcessesAreIgnored) {
  Events events;
  ASSERT_TRUE(orvik::RegisterKernelHotplug(Record, &events)) << "libkelbrin.so beside the program";

  const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(s, 0);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  group.nl_groups = 1;
  const std::string forged_path = "/devices/virtual/block/forged" + std::to_string(getpid());
  const std::string forged = Datagram({"add@" + forged_path, "ACTION=add", "DEVPATH=" + forged_path,
                                       "SUBSYSTEM=block", "MAJOR=7", "MINOR=250", "DEVTYPE=disk"});
  const bool sent = sendto(s, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                    static_cast<ssize_t>(forged.size());
  close(s);
  if (!sent) GTEST_SKIP() << "the kernel refuses user messages to the group";

  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("k.img"), 1 << 20);
  std::string kernel_path;
  {
    orvik_test::LoopDevice loop(dir.Join("k.img"));
    ASSERT_TRUE(loop.ok());
    kernel_path = "/devices/virtual/block/" + loop.name();
    EXPECT_TRUE(WaitFor([&] { return events.Has(kernel_path); }, 5000)) << "the kernel's event arrives";
  }
  EXPECT_FALSE(events.Has(forged_path));
  orvik::UnregisterKernelHotplug(Record, &events);
}

// After UnregisterHotplugCallback returns no call to the callback runs, even
// while events keep arriving; a callback may unregister itself.
std::atomic<int> running{0};
std::atomic<int> calls_after{0};
std::atomic<bool> unregistered{false};
void Slow(const LinuxEx::LinuxKernelHotplugMessage*, void*) {
  running++;
  if (unregistered.load()) calls_after++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  running--;
}
std::atomic<int> self_calls{0};
void SelfRemoving(const LinuxEx::LinuxKernelHotplugMessage*, void*) {
  self_calls++;
  orvik::UnregisterKernelHotplug(SelfRemoving, nullptr);
}

TEST(HotplugLibrary, UnregisterThreadIsSynchronousAndCallbacksMayRemoveThemselves) {
  ASSERT_TRUE(orvik::RegisterKernelHotplug(Slow, nullptr));
  ASSERT_TRUE(orvik::RegisterKernelHotplug(SelfRemoving, nullptr));
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("s.img"), 1 << 20);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop.load()) {
      orvik_test::LoopDevice loop(dir.Join("s.img"));
    }
  });
  WaitFor([] { return running.load() > 0; }, 5000);
  orvik::UnregisterKernelHotplug(Slow, nullptr);
  unregistered = true;
  EXPECT_EQ(running.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  events.join();
  EXPECT_EQ(calls_after.load(), 0);
  EXPECT_LE(self_calls.load(), 1);
}

}  // namespace
