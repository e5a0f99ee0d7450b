// Tests of the looks that skip dmsetup and lvm when they have nothing to report, over a scratch tree and a loop device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "devices/probe/dm_probe.h"
#include "devices/probe/fake_system.h"
#include "devices/probe/lvm_probe.h"
#include "devices/probe/probe_caches.h"
#include "devices/probe/stack_presence.h"
#include "support/scratch.h"

namespace {

using probe_test::FakeSystem;

TEST(StackPresence, LvmLabelInTheFirstFourSectors) {
  const std::string label = "LABELONE";
  struct Case {
    size_t at;
    size_t size;
    bool expected;
  } cases[] = {
      {0, 2048, true}, {512, 2048, true}, {1536, 2048, true},  // sectors 0, 1 and 3
      {2048, 4096, false},                                     // sector 4 is not looked at
      {1, 2048, false},   {516, 2048, false},                  // not at a sector's start
      {512, 520, true},   {512, 515, false},                   // a short device read to its end
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    if (c.at < c.size) bytes.replace(c.at, std::min(label.size(), c.size - c.at), label, 0, c.size - c.at);
    EXPECT_EQ(orvik::HoldsLvmLabel(bytes), c.expected) << "label at " << c.at << " in " << c.size << " bytes";
  }
}

class StackPresenceOnADevice : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::lvm_logical_volumes.clear();
    orvik::lvm_physical_volumes.clear();
    image_ = scratch_.path() + "/disk.img";
    orvik_test::RunToolOk({"truncate", "-s", "1M", image_});
    fake_.Node("/dev/mapper/control", 10, 236, S_IFCHR);
    fake_.Tool("lvm", "case \"$1\" in vgs) echo \"  $ORVIK_PV\" ;; esac");
    fake_.Tool("dmsetup",
               "case \"$1\" in\n"
               "table) echo 'vg-lv: 0 8 linear 7:0 0' ;;\n"
               "info) if [ \"$2\" = -C ]; then echo 253:0; else printf 'Major, minor:      253, 0\\n'; fi ;;\n"
               "esac");
    orvik_test::RunToolOk({"mkdir", "-p", fake_.root() + "/sys/block/sda"});
  }

  // The loop device listed in /proc/partitions, its node in the scratch tree.
  void ListLoop(const orvik_test::LoopDevice& loop) {
    struct stat st;
    ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
    fake_.Node(loop.path(), major(st.st_rdev), minor(st.st_rdev));
    fake_.File("/proc/partitions", "major minor  #blocks  name\n\n   8        0          0 sda\n   " +
                                       std::to_string(major(st.st_rdev)) + "   " +
                                       std::to_string(minor(st.st_rdev)) + "   1024 " + loop.name() + "\n");
  }

  orvik_test::ScratchDir scratch_;
  FakeSystem fake_;
  std::string image_;
};

// Each case: what the tree or the device holds, and whether lvm is asked.
TEST_F(StackPresenceOnADevice, LvmRunsOnlyWhereAPhysicalVolumeCanBe) {
  struct Case {
    const char* what;
    size_t label_at;  // where "LABELONE" is written; 0 for none
    bool map_listed;  // /sys/block holds dm-0
    bool node_kept;   // the device's node is in /dev
    bool sys_listed;  // /sys/block exists
    bool lvm_runs;
  } cases[] = {
      {"no label anywhere", 0, false, true, true, false},
      {"a label in sector 1", 512, false, true, true, true},
      {"a label in sector 3", 1536, false, true, true, true},
      {"a device-mapper map", 0, true, true, true, true},
      {"a listed device without its node", 0, false, false, true, true},
      {"no /sys/block to tell", 0, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvik_test::RunToolOk({"truncate", "-s", "0", image_});
    orvik_test::RunToolOk({"truncate", "-s", "1M", image_});
    if (c.label_at) orvik_test::WriteBytes(image_, c.label_at, std::vector<uint8_t>{'L', 'A', 'B', 'E', 'L', 'O', 'N', 'E'});
    orvik_test::LoopDevice loop(image_);
    ASSERT_TRUE(loop.ok());
    ListLoop(loop);
    if (!c.node_kept) unlink((fake_.root() + loop.path()).c_str());
    if (c.map_listed) orvik_test::RunToolOk({"mkdir", "-p", fake_.root() + "/sys/block/dm-0"});
    if (!c.sys_listed) orvik_test::RunToolOk({"mv", fake_.root() + "/sys", fake_.root() + "/sys.off"});
    setenv("ORVIK_PV", loop.path().c_str(), 1);
    unlink((fake_.root() + "/work/lvm.args").c_str());

    EXPECT_EQ(orvik::NoLvmPhysicalVolumes(), !c.lvm_runs);
    orvik::ProbeLVM();
    EXPECT_EQ(!fake_.Arguments("lvm").empty(), c.lvm_runs);
    // Where lvm is not asked its listing would have been empty: nothing is lost.
    EXPECT_EQ(orvik::lvm_physical_volumes.size(), c.lvm_runs && c.node_kept ? 1u : 0u);

    unsetenv("ORVIK_PV");
    if (!c.sys_listed) orvik_test::RunToolOk({"mv", fake_.root() + "/sys.off", fake_.root() + "/sys"});
    orvik_test::RunToolOk({"rm", "-rf", fake_.root() + "/sys/block/dm-0"});
    unlink((fake_.root() + loop.path()).c_str());
  }
}

TEST_F(StackPresenceOnADevice, DmsetupRunsOnlyWhenTheKernelHoldsMaps) {
  struct Case {
    const char* what;
    const char* sys_entry;     // a further /sys/block entry, or nullptr
    const char* mapper_entry;  // a further /dev/mapper node, or nullptr
    bool dmsetup_runs;
  } cases[] = {
      {"control alone, no dm- device", nullptr, nullptr, false},
      {"a dm- device", "dm-0", nullptr, true},
      {"a node beside control", nullptr, "vg-lv", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sys_entry) orvik_test::RunToolOk({"mkdir", "-p", fake_.root() + "/sys/block/" + c.sys_entry});
    if (c.mapper_entry) fake_.Node(std::string("/dev/mapper/") + c.mapper_entry, 253, 0);
    unlink((fake_.root() + "/work/dmsetup.args").c_str());

    EXPECT_EQ(orvik::NoDeviceMapperMaps(), !c.dmsetup_runs);
    orvik::ProbeDeviceMapper();
    EXPECT_EQ(orvik::ReadLinearHolderTable().empty(), !c.dmsetup_runs);
    EXPECT_EQ(!fake_.Arguments("dmsetup").empty(), c.dmsetup_runs);
    EXPECT_EQ(orvik::dm_names.size(), c.dmsetup_runs ? 1u : 0u);

    if (c.sys_entry) orvik_test::RunToolOk({"rm", "-rf", fake_.root() + "/sys/block/" + c.sys_entry});
    if (c.mapper_entry) unlink((fake_.root() + "/dev/mapper/" + c.mapper_entry).c_str());
  }
}

}  // namespace
