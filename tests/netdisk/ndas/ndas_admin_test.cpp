// LinuxEx::NDAS against a fake ndasadmin and driver tree: connection tables, slot modes, bounded unregistering, the write key.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <orvik/ndas.h>

#include "devices/volid/device_hooks.h"
#include "netdisk/common/netdisk_errors.h"
#include "netdisk/fake_system.h"
#include "netdisk/ndas/ndas_subsystem.h"

namespace {

using LinuxEx::NDAS;
using netdisk_test::FakeSystem;
using Runs = std::vector<std::vector<std::string>>;

std::string Text(const Common::Error& e) { return Netdisk::ErrorTextUtf8(e); }

const char* const kReadWriteText =
    "Cannot get access to the NDAS device in the 'read/write' mode. Either the device Write Key has not been provided or "
    "the device is exclusively accessed by another host.";

class NdasAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    Netdisk::SetSystemPaths(fake_.Paths());
    fake_.Write("ndas/serial", "SER1\n");
    fake_.Write("ndas/slots", "10\n11\n");
  }
  void TearDown() override {
    (void)NDAS::ShutdownSubsystem();
    Netdisk::SetSystemPaths(Netdisk::SystemPaths());
  }
  void Start() {
    ASSERT_TRUE(NDAS::StartupSubsystem().IsEmpty());
    fake_.ClearRuns();
  }
  FakeSystem fake_;
};

TEST_F(NdasAdmin, StartupAndNotStarted) {
  EXPECT_TRUE(NDAS::Connect("A", "").Inner().IsEmpty());
  fake_.Reply("ndasadmin", "start", 1, "ndasadmin: service failed\n");
  const Common::Error start = NDAS::StartupSubsystem();
  EXPECT_EQ(start.GetCode(), 0x590028);
  EXPECT_EQ(fake_.Runs(), (Runs{{"modprobe", "ndas_sal"}, {"modprobe", "ndas_core"}, {"modprobe", "ndas_block"}, {"ndasadmin", "start"}}));
  const Common::Error e = NDAS::Disconnect("A");
  EXPECT_EQ(e.GetCode(), 0x590029);
  EXPECT_EQ(Text(e), "NDAS subsystem is not started.");
  EXPECT_EQ(Text(e.Inner()), "ndasadmin: service failed\n");
  unlink(fake_.Path("reply/ndasadmin.start").c_str());
  fake_.Write("reply/modprobe.fail", "");
  rmdir(fake_.Path("sys/module/ndas_block").c_str());
  EXPECT_EQ(NDAS::StartupSubsystem().GetCode(), 0x59002A);
  unlink(fake_.Path("reply/modprobe.fail").c_str());
  Start();
  // No device connected: the shut-down only stops the service.
  EXPECT_TRUE(NDAS::ShutdownSubsystem().IsEmpty());
  EXPECT_EQ(fake_.Runs(), (Runs{{"ndasadmin", "stop"}}));
}

// A map load on another thread asks the own-device entry while the
// subsystem starts: the entry is in place from the library's load and the
// start-up leaves the table alone.
TEST_F(NdasAdmin, StartupConcurrentWithOwnDeviceQueries) {
  EXPECT_EQ(orvik::GetDeviceHooks().is_ndas_device, &NdasDevices::IsNdasDevice);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> owned{0};
  std::thread load([&] {
    while (!stop.load())
      if (orvik::GetDeviceHooks().is_ndas_device(250, 300)) owned.fetch_add(1);
  });
  Start();
  stop.store(true);
  load.join();
  EXPECT_EQ(owned.load(), 0u) << "no device was connected";
  EXPECT_TRUE(NDAS::ShutdownSubsystem().IsEmpty());
}

TEST_F(NdasAdmin, ConnectionTable) {
  Start();
  // Without a key every slot is enabled read-only.
  ASSERT_TRUE(NDAS::Connect("AAAAA-BBBBB", "").IsEmpty());
  EXPECT_EQ(fake_.Runs(), (Runs{{"ndasadmin", "register", "AAAAA-BBBBB", "-n", "nd1"},
                                {"ndasadmin", "enable", "-s", "10", "-o", "r"},
                                {"ndasadmin", "enable", "-s", "11", "-o", "r"}}));
  EXPECT_EQ(NDAS::Connect("AAAAA-BBBBB", "").GetCode(), 0x59002B);
  // A refused registration consumes a name; the key never shows in its error.
  fake_.Reply("ndasadmin", "register", 1, "");
  fake_.ClearRuns();
  Common::Error e = NDAS::Connect("CCCCC", "KEY77");
  EXPECT_EQ(e.GetCode(), 0x59002C);
  EXPECT_EQ(e.Inner().GetCode(), 0x590028);
  EXPECT_EQ(Text(e.Inner()), "registration of CCCCC-*** refused\n");
  unlink(fake_.Path("reply/ndasadmin.register").c_str());
  fake_.Write("ndas/slots", "20\n21\n");
  fake_.ClearRuns();
  // With a key: read-write; a refused read-write enable is undone.
  fake_.Reply("ndasadmin", "enable.w", 5, "ndasadmin: exclusive access by another host\n");
  e = NDAS::Connect("CCCCC", "KEY77");
  EXPECT_EQ(e.GetCode(), 0x59002E);
  EXPECT_EQ(Text(e), kReadWriteText);
  EXPECT_EQ(Text(e.Inner()), "ndasadmin: exclusive access by another host\nndasadmin: exclusive access by another host\n");
  EXPECT_EQ(fake_.Runs(), (Runs{{"ndasadmin", "register", "CCCCC-KEY77", "-n", "nd3"},
                                {"ndasadmin", "enable", "-s", "20", "-o", "w"},
                                {"ndasadmin", "enable", "-s", "21", "-o", "w"},
                                {"ndasadmin", "unregister", "-n", "nd3"}}));
  unlink(fake_.Path("reply/ndasadmin.enable.w").c_str());
  // A serial file that is missing after the registration.
  unlink(fake_.Path("ndas/serial").c_str());
  fake_.ClearRuns();
  e = NDAS::Connect("DDDDD", "");
  EXPECT_EQ(e.GetCode(), 0x59002C);
  EXPECT_EQ(Text(e), "Unknown NDAS device.");
  EXPECT_EQ(fake_.Runs().back(), (std::vector<std::string>{"ndasadmin", "unregister", "-n", "nd4"}));
  // IDs the tool could take for something else are refused before any run.
  fake_.ClearRuns();
  for (const char* id : {"", "-n", "x\ny", "\t"}) EXPECT_EQ(NDAS::Connect(id, "").GetCode(), 0x59002C) << id;
  EXPECT_EQ(NDAS::Connect("EEEEE", "k\ny").GetCode(), 0x59002C);
  EXPECT_TRUE(fake_.Runs().empty());
  // A slot line that is not a number is never passed on.
  fake_.Write("ndas/serial", "SER2\n");
  fake_.Write("ndas/slots", "30\n31;touch PWNED\n");
  EXPECT_EQ(NDAS::Connect("FFFFF", "").GetCode(), 0x59002E);
  for (const auto& run : fake_.Runs())
    for (const auto& arg : run) EXPECT_EQ(arg.find("PWNED"), std::string::npos);
  EXPECT_EQ(NDAS::Disconnect("ZZZZZ").GetCode(), 0x59002C);
  // Hostile IDs reach the tool as one argument each, with no side effect.
  fake_.Write("ndas/slots", "40\n");
  for (const std::string id : {"x;touch PWNED", "$(id)", "'q'"}) {
    fake_.ClearRuns();
    const Common::Error connected = NDAS::Connect(id, "");
    ASSERT_TRUE(connected.IsEmpty()) << id << ": " << Text(connected) << " " << Text(connected.Inner());
    EXPECT_EQ(fake_.Runs()[0][2], id);
    EXPECT_EQ(fake_.Runs()[0].size(), 5u);
    ASSERT_TRUE(NDAS::Disconnect(id).IsEmpty()) << id;
  }
  EXPECT_NE(access("/PWNED", F_OK), 0);
  EXPECT_FALSE(fake_.Exists("PWNED"));
}

TEST_F(NdasAdmin, WriteKeyNeverLeavesTheRegistration) {
  const std::string key = "S3CR3";
  Start();
  ASSERT_TRUE(NDAS::Connect("GGGGG", key).IsEmpty());
  std::list<NDAS::DeviceInfo> devices;
  ASSERT_TRUE(NDAS::GetConnectedDevices(devices).IsEmpty());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front().Id, "GGGGG");
  EXPECT_EQ(devices.front().WriteKey, NdasDevices::kWriteKeyMask);
  EXPECT_TRUE(devices.front().Disks.empty()) << "no disk has appeared yet";
  // A disk of the device's serial number; not in the disk map, so its name is empty.
  LinuxEx::LinuxKernelHotplugMessage batch[] = {{"add", "/devices/virtual/block/ndas-SER1-0", "disk", "250", "300", "block"},
                                                 {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
  NdasDevices::NdasHotplugCallback(batch, NdasDevices::CurrentTracker());
  ASSERT_TRUE(NDAS::GetConnectedDevices(devices).IsEmpty());
  EXPECT_EQ(devices.front().Disks, std::list<std::string>{""});
  EXPECT_TRUE(NdasDevices::IsNdasDevice(250, 300));
  EXPECT_TRUE(orvik::GetDeviceHooks().is_ndas_device(250, 300));
  // The disable fails and prints the key: scrubbed from the error.
  fake_.Reply("ndasadmin", "disable", 1, "ndasadmin: disable refused for key " + key + "\n");
  fake_.Write("ndas/unregister-ignores-enabled", "");
  const Common::Error e = NDAS::Disconnect("GGGGG");
  EXPECT_EQ(e.GetCode(), 0x590028);
  EXPECT_TRUE(e.Inner().IsEmpty()) << "the unregistration succeeded";
  EXPECT_EQ(Text(e).find(key), std::string::npos);
  size_t registers = 0;
  for (const auto& run : fake_.Runs()) {
    for (const auto& arg : run) {
      if (arg.find(key) == std::string::npos) continue;
      ASSERT_EQ(run.size(), 5u);
      EXPECT_EQ(run[1], "register");
      EXPECT_EQ(run[2], "GGGGG-" + key);
      ++registers;
    }
  }
  EXPECT_EQ(registers, 1u) << "the key reaches the tool only in its registration";
  ASSERT_TRUE(NDAS::ShutdownSubsystem().IsEmpty());
  EXPECT_FALSE(NdasDevices::IsNdasDevice(250, 300));
}

TEST_F(NdasAdmin, StuckUnregisterReturnsWithinTheBound) {
  Start();
  ASSERT_TRUE(NDAS::Connect("HHHHH", "").IsEmpty());
  // The disable never takes: the slot stays enabled and the tool keeps refusing.
  fake_.Reply("ndasadmin", "disable", 1, "ndasadmin: device busy\n");
  fake_.ClearRuns();
  const auto start = std::chrono::steady_clock::now();
  const Common::Error e = NDAS::Disconnect("HHHHH");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(e.GetCode(), 0x590028);
  EXPECT_EQ(Text(e), "ndasadmin: device busy\nndasadmin: device busy\n");
  EXPECT_NE(Text(e.Inner()).find("is enabled. disable it(them) first."), std::string::npos);
  const Runs runs = fake_.Runs();
  ASSERT_GE(runs.size(), 6u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"ndasadmin", "disable", "-s", "10"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"ndasadmin", "disable", "-s", "10"})) << "retried once";
  EXPECT_EQ(runs[2], (std::vector<std::string>{"ndasadmin", "disable", "-s", "11"}));
  EXPECT_EQ(runs[3], (std::vector<std::string>{"ndasadmin", "disable", "-s", "11"}));
  EXPECT_LT(runs.size(), 40u) << "the unregister retries are bounded";
  // The same bound holds when a failed connection is undone.
  fake_.Write("ndas/slots", "50\n51\n");
  fake_.Reply("ndasadmin", "enable.r", 1, "ndasadmin: slot refused\n");
  fake_.Write("ndas/enabled.50", "");  // the first slot stays enabled whatever the tool says
  const auto undo = std::chrono::steady_clock::now();
  EXPECT_EQ(NDAS::Connect("UNDO1", "").GetCode(), 0x59002E);
  EXPECT_LT(std::chrono::steady_clock::now() - undo, std::chrono::seconds(4));
  unlink(fake_.Path("reply/ndasadmin.enable.r").c_str());
  unlink(fake_.Path("ndas/enabled.50").c_str());
  fake_.Write("ndas/slots", "10\n11\n");
  // The same bound holds in the shut-down.
  fake_.Write("ndas/unregister-ignores-enabled", "");
  unlink(fake_.Path("reply/ndasadmin.disable").c_str());
  ASSERT_TRUE(NDAS::Connect("IIIII", "").IsEmpty());
  unlink(fake_.Path("ndas/unregister-ignores-enabled").c_str());
  fake_.Reply("ndasadmin", "disable", 1, "ndasadmin: device busy\n");
  const auto shut = std::chrono::steady_clock::now();
  EXPECT_EQ(NDAS::ShutdownSubsystem().GetCode(), 0x59002D);
  EXPECT_LT(std::chrono::steady_clock::now() - shut, std::chrono::seconds(4));
}

}  // namespace
