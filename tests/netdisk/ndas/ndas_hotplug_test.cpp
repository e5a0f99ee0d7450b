// The NDAS hotplug tracker: serial numbers from block device names, disk and partition sets, refused paths.
#include <gtest/gtest.h>

#include "netdisk/ndas/ndas_hotplug.h"

namespace {

using LinuxEx::LinuxKernelHotplugMessage;

struct Record {
  const char* action;
  const char* path;
  const char* type;
  const char* major;
  const char* minor;
  const char* subsystem;
};

void Feed(NdasDevices::NdasHotplug& tracker, const std::vector<Record>& records) {
  std::vector<LinuxKernelHotplugMessage> batch;
  for (const Record& r : records) batch.push_back({r.action, r.path, r.type, r.major, r.minor, r.subsystem});
  batch.push_back({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  NdasDevices::NdasHotplugCallback(batch.data(), &tracker);
}

std::list<uint64_t> Disks(NdasDevices::NdasHotplug& tracker, const std::string& serial) {
  std::list<uint64_t> disks = {99};
  tracker.GetDeviceDisks(serial, disks);
  return disks;
}

uint64_t Number(unsigned major, unsigned minor) { return (uint64_t(major) << 32) | minor; }

TEST(NdasTracker, SerialsOfPaths) {
  struct Case {
    const char* path;
    bool matches;
    const char* serial;
  } cases[] = {
      {"/block/ndas-123-0", true, "123"},
      {"/block/ndas-456", true, "456"},
      {"/block/ndas-", true, ""},
      {"/block/ndas-123-0/ndas-123-0p1", true, "123"},
      {"/devices/virtual/block/ndas-789-0", true, "789"},
      {"/devices/platform/ndas/block/ndas-789-0/ndas-789-0p2", true, "789"},
      {"/devices/virtual/block/sda", false, ""},
      {"/devices/virtual/ndas-1-0", false, ""},
      {"/block/sda", false, ""},
      {"/block/ndas-1-0/../../sda", false, ""},
      {"/devices/../block/ndas-1-0", false, ""},
      {"block/ndas-1-0", false, ""},
  };
  for (const Case& c : cases) {
    std::string serial = "x";
    EXPECT_EQ(NdasDevices::SerialOfNdasPath(c.path, serial), c.matches) << c.path;
    if (c.matches) {
      EXPECT_EQ(serial, c.serial) << c.path;
    }
  }
}

TEST(NdasTracker, DiskAndPartitionSets) {
  std::unique_ptr<NdasDevices::NdasHotplug> tracker = NdasDevices::CreateNdasHotplug(false);
  Feed(*tracker, {});
  Feed(*tracker, {{"remove", "/block/ndas-5-0", "disk", "250", "0", "block"}});
  EXPECT_TRUE(Disks(*tracker, "5").empty()) << "a removal creates nothing";
  Feed(*tracker, {{"add", "/devices/virtual/block/ndas-5-0", "disk", "250", "0", "block"},
                  {"add", "/devices/virtual/block/ndas-5-0/ndas-5-0p1", "partition", "250", "1", "block"},
                  {"add", "/devices/virtual/block/ndas-5-1", "disk", "250", "300", "block"},
                  {"add", "/block/ndas-6-0", "disk", "251", "0", "scsi"},
                  {"add", "/block/ndas-6-0", "disk", "251", "0", nullptr},
                  {"add", "/block/ndas-6-0", nullptr, "251", "0", "block"},
                  {"change", "/block/ndas-6-0", "disk", "251", "0", "block"},
                  {"add", "/block/ndas-7-0/..", "disk", "252", "0", "block"},
                  {"add", "/devices/virtual/block/../../block/ndas-7-0", "disk", "252", "0", "block"}});
  EXPECT_EQ(Disks(*tracker, "5"), (std::list<uint64_t>{Number(250, 0), Number(250, 300)}));
  EXPECT_TRUE(Disks(*tracker, "6").empty());
  EXPECT_TRUE(tracker->IsOwnDevice(250, 300));
  EXPECT_FALSE(tracker->IsOwnDevice(251, 44)) << "minor 300 stays with its major";
  EXPECT_FALSE(tracker->IsOwnDevice(252, 0));
  // The disk goes, its partition stays: the entry lives on without disks.
  Feed(*tracker, {{"remove", "/devices/virtual/block/ndas-5-0", "disk", "250", "0", "block"},
                  {"remove", "/devices/virtual/block/ndas-5-1", "disk", "250", "300", "block"}});
  EXPECT_TRUE(Disks(*tracker, "5").empty());
  EXPECT_TRUE(tracker->IsOwnDevice(250, 1));
  EXPECT_FALSE(tracker->IsOwnDevice(250, 0));
  Feed(*tracker, {{"remove", "/devices/virtual/block/ndas-5-0/ndas-5-0p1", "partition", "250", "1", "block"}});
  EXPECT_FALSE(tracker->IsOwnDevice(250, 1));
}

}  // namespace
