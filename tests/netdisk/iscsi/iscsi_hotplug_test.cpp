// The iSCSI hotplug tracker over a fake sysfs: SCSI device records, block numbers, removals and refused paths.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netdisk/fake_system.h"
#include "netdisk/iscsi/iscsi_hotplug.h"

namespace {

using LinuxEx::LinuxKernelHotplugMessage;
using netdisk_test::FakeSystem;

constexpr const char* kLun0 = "/devices/platform/host3/session1/target3:0:0/3:0:0:0";
constexpr const char* kLun1 = "/devices/platform/host3/session1/target3:0:0/3:0:0:1";

// A session with one connection to 10.0.0.1:3260 and target iqn.t, and the
// block devices sda (LUN 0, with sda1) and sdb (LUN 1) linked to their SCSI devices.
class IscsiTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Write("sys/devices/platform/host3/session1/connection1:0/x", "", 0644);
    fake_.Write("sys/class/iscsi_session/session1/targetname", "iqn.t\n", 0644);
    fake_.Write("sys/class/iscsi_connection/connection1:0/address", "10.0.0.1\n", 0644);
    fake_.Write("sys/class/iscsi_connection/connection1:0/port", "3260\n", 0644);
    Block(kLun0, "sda");
    Block(kLun1, "sdb");
    fake_.Write(std::string("sys") + kLun0 + "/block/sda/sda1/x", "", 0644);
    tracker_ = IscsiDevices::CreateIscsiHotplug(fake_.Paths(), false);
  }
  void Block(const std::string& lun, const std::string& name) {
    fake_.Write("sys" + lun + "/block/" + name + "/x", "", 0644);
    const std::string target = "../../../" + lun.substr(lun.rfind('/') + 1);
    ASSERT_EQ(symlink(target.c_str(),
                      fake_.Path("sys" + lun + "/block/" + name + "/device").c_str()),
              0);
  }
  struct Record {
    const char* action;
    std::string path;
    const char* type;
    const char* major;
    const char* minor;
    const char* subsystem;
  };
  void Feed(const std::vector<Record>& records) {
    std::vector<LinuxKernelHotplugMessage> batch;
    for (const Record& r : records) batch.push_back({r.action, r.path.c_str(), r.type, r.major, r.minor, r.subsystem});
    batch.push_back({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    IscsiDevices::IscsiHotplugCallback(batch.data(), tracker_.get());
  }
  std::vector<std::string> Disks() {
    std::list<IscsiDevices::TargetDevice> devices;
    std::list<IscsiDevices::TargetDisk> disks;
    tracker_->GetTargetDevices("10.0.0.1", 3260, "iqn.t", devices, disks);
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back("dev " + d.DevicePath);
    for (const auto& d : disks) out.push_back("disk " + d.DevicePath + " " + std::to_string(d.Major) + ":" + std::to_string(d.Minor));
    return out;
  }
  static std::string Lun(const char* lun, const std::string& rest) { return std::string(lun) + rest; }

  FakeSystem fake_;
  std::unique_ptr<IscsiDevices::IscsiHotplug> tracker_;
};

TEST_F(IscsiTracker, DevicesDisksAndPartitions) {
  Feed({});  // an empty batch changes nothing
  Feed({{"add", Lun(kLun0, "/block/sda"), "disk", "8", "0", "block"}});
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 0)) << "no SCSI device tracked yet: ignored for good";
  Feed({{"add", kLun1, "scsi_device", nullptr, nullptr, "scsi"},
        {"add", kLun0, "scsi_device", nullptr, nullptr, "scsi"},
        {"add", Lun(kLun0, "/block/sda"), "disk", "8", "0", "block"},
        {"add", Lun(kLun0, "/block/sda/sda1"), "partition", "8", "1", "block"},
        {"add", Lun(kLun1, "/block/sdb"), "disk", "8", "300", "block"},
        {"add", Lun(kLun1, "/block/sdb"), nullptr, "65", "1", nullptr}});
  EXPECT_TRUE(tracker_->IsOwnDevice(8, 0));
  EXPECT_TRUE(tracker_->IsOwnDevice(8, 1)) << "the partition of a tracked disk";
  EXPECT_TRUE(tracker_->IsOwnDevice(8, 300));
  EXPECT_FALSE(tracker_->IsOwnDevice(9, 44)) << "minor 300 of major 8 is not (9, 44)";
  EXPECT_FALSE(tracker_->IsOwnDevice(65, 1));
  EXPECT_EQ(Disks(), (std::vector<std::string>{"dev " + std::string(kLun0), "dev " + std::string(kLun1),
                                               "disk " + std::string(kLun0) + " 8:0", "disk " + std::string(kLun1) + " 8:300"}));
  std::list<IscsiDevices::TargetDevice> devices;
  std::list<IscsiDevices::TargetDisk> disks;
  tracker_->GetTargetDevices("10.0.0.1", 3261, "iqn.t", devices, disks);
  EXPECT_TRUE(devices.empty() && disks.empty()) << "another port";

  // A block removal forgets the number; a second add of a SCSI device forgets its disks.
  Feed({{"remove", Lun(kLun1, "/block/sdb"), "disk", "8", "300", "block"}});
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 300));
  Feed({{"add", kLun0, "scsi_device", nullptr, nullptr, "scsi"}});
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 0));
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 1));
  Feed({{"add", Lun(kLun0, "/block/sda"), "disk", "8", "0", "block"}, {"remove", kLun0, "scsi_device", nullptr, nullptr, "scsi"}});
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 0)) << "gone with its SCSI device";
  EXPECT_EQ(Disks(), (std::vector<std::string>{"dev " + std::string(kLun1)}));
}

TEST_F(IscsiTracker, RefusedPathsAndRecords) {
  // A link that leads out of /sys/devices, and paths that climb with "..".
  fake_.Write("sys/devices/platform/host3/session1/target3:0:0/evil/block/sdc/x", "", 0644);
  ASSERT_EQ(symlink("../../../../../../../../../..", fake_.Path("sys/devices/platform/host3/session1/target3:0:0/evil/block/sdc/device").c_str()), 0);
  Feed({{"add", kLun0, "scsi_device", nullptr, nullptr, "scsi"},
        {"add", "/devices/platform/host3/session1/target3:0:0/evil/block/sdc", "disk", "8", "32", "block"},
        {"add", Lun(kLun0, "/block/sda/../sda"), "disk", "8", "16", "block"},
        {"add", Lun(kLun0, "/../../../../block/sda"), "disk", "8", "17", "block"},
        {"add", "/devices/platform/host3/session1/../session1/target3:0:0/3:0:0:9", "scsi_device", nullptr, nullptr, "scsi"},
        {"add", "/devices/platform/host3x/session1/target3:0:0/3:0:0:2", "scsi_device", nullptr, nullptr, "scsi"},
        {"add", "/devices/platform/host3/session/target3:0:0/3:0:0:3", "scsi_device", nullptr, nullptr, "scsi"},
        {"change", Lun(kLun0, "/block/sda"), "disk", "8", "0", "block"},
        {"add", Lun(kLun0, "/block/sda"), "disk", "8", "0", "usb"}});
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 32));
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 16));
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 17));
  EXPECT_FALSE(tracker_->IsOwnDevice(8, 0));
  EXPECT_EQ(Disks(), (std::vector<std::string>{"dev " + std::string(kLun0)}));
  // A session without the sysfs files of its connection is not tracked.
  unlink(fake_.Path("sys/class/iscsi_connection/connection1:0/port").c_str());
  Feed({{"add", kLun1, "scsi_device", nullptr, nullptr, "scsi"}});
  EXPECT_EQ(Disks(), (std::vector<std::string>{"dev " + std::string(kLun0)}));
}

}  // namespace
