// Block majors from /proc/devices, the probe-cache predicates and setters, and the first-sector check.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <orvik/probe.h>

#include "devices/probe/kernel_lists.h"
#include "devices/probe/probe_caches.h"
#include "support/scratch.h"

namespace {

// Checks the readers that fill the global probe caches and majors, and the predicates and setters
// that answer from them. The fixture clears this shared state before and after each test, since a
// leftover entry would change the answers of the next one. Tests either write a kernel-style list
// to a scratch file and run a reader on it, or fill the caches by hand and then query them by
// device number. The check of the first sector needs no caches and stands outside the fixture.
struct MajorsFixture : ::testing::Test {
  void SetUp() override {
    orvik::MDPmajor = orvik::LVMmajor = orvik::EMCPPmajor = orvik::VirtBlkmajor = 0;
    orvik::ClearProbeCaches();
  }
  void TearDown() override {
    orvik::MDPmajor = orvik::LVMmajor = orvik::EMCPPmajor = orvik::VirtBlkmajor = 0;
    orvik::ClearProbeCaches();
  }
  // Reuses one path and replaces its content, so a list must be read before the next one is
  // written.
  std::string Write(const std::string& text) {
    const std::string path = dir.Join("devices");
    std::ofstream(path) << text;
    return path;
  }
  orvik_test::ScratchDir dir;
};

TEST_F(MajorsFixture, BlockSectionSetsTheMajorsAndAbsentDriversGetDefaults) {
  // "mdp" in the character section must not count; only the block section does.
  const std::string path = Write(
      "Character devices:\n  1 mem\n 60 mdp\n\nBlock devices:\n  8 sd\n  9 md\n253 device-mapper\n"
      "120 powerpath\n121 power2\n254 virtblk\n");
  orvik::DetectMajorsFrom(path.c_str());
  EXPECT_EQ(orvik::MDPmajor, 60);  // absent: the default
  EXPECT_EQ(orvik::LVMmajor, 253);
  EXPECT_EQ(orvik::EMCPPmajor, 121);  // a later "power" line overwrites
  EXPECT_EQ(orvik::VirtBlkmajor, 254);

  // The majors are cleared so that the second list, which names none of these drivers, cannot pass
  // on values left by the first.
  orvik::MDPmajor = orvik::LVMmajor = orvik::EMCPPmajor = 0;
  orvik::DetectMajorsFrom(Write("Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n").c_str());
  // Without device-mapper the major becomes -1, while the "power" major has no such mark and stays
  // 0.
  EXPECT_EQ(orvik::LVMmajor, -1);
  EXPECT_EQ(orvik::EMCPPmajor, 0);
  EXPECT_TRUE(orvik::is_LinuxVolume(9));
  EXPECT_FALSE(orvik::is_LinuxVolume(253));
  // The absent mark -1 equals 0xFFFFFFFF when compared as unsigned, so that value matches although
  // no real driver is present.
  EXPECT_TRUE(orvik::is_LVM(0xFFFFFFFFu));
  EXPECT_TRUE(orvik::is_MDP(60));
}

TEST_F(MajorsFixture, ProcListsFillTheirCaches) {
  const std::string devices = Write("Character devices:\n  4 tty\n\nBlock devices:\n  8 sd\n  9 md\n147 drbd\n");
  orvik::ReadBlockMajorsFrom(devices.c_str());
  // "tty" is missing because character majors must not enter the block list.
  const std::map<std::string, unsigned> majors = {{"sd", 8}, {"md", 9}, {"drbd", 147}};
  EXPECT_EQ(orvik::block_majors, majors);

  const std::string partitions = dir.Join("partitions");
  std::ofstream(partitions) << "major minor  #blocks  name\n\n   8        0    2097152 sda\n   8        1    1048576 sda1\n";
  orvik::ReadPartitionDevicesFrom(partitions.c_str());
  ASSERT_EQ(orvik::partition_devs.size(), 2u);
  EXPECT_EQ(orvik::partition_devs["sda1"], makedev(8, 1));
  EXPECT_EQ(orvik::PartitionNameByDev(8, 1), "sda1");
  // An unknown device number gives an empty name rather than an error.
  EXPECT_EQ(orvik::PartitionNameByDev(8, 2), "");
}

TEST_F(MajorsFixture, EvmsNodesAreFoundInVolumeGroupFoldersOnly) {
  const std::string root = dir.Join("evms");
  mkdir(root.c_str(), 0755);
  mkdir((root + "/lvm2").c_str(), 0755);
  mkdir((root + "/lvm2/vg1").c_str(), 0755);
  ASSERT_EQ(mknod((root + "/data").c_str(), S_IFBLK | 0600, makedev(117, 1)), 0);
  ASSERT_EQ(mknod((root + "/lvm2/vg1/lv").c_str(), S_IFBLK | 0600, makedev(117, 2)), 0);
  // A node placed directly in lvm2 belongs to no volume group folder and must be left out, unlike
  // a node directly under the root.
  ASSERT_EQ(mknod((root + "/lvm2/stray").c_str(), S_IFBLK | 0600, makedev(117, 3)), 0);
  orvik::ProbeEvmsUnder(root);
  ASSERT_EQ(orvik::evms_volumes.size(), 2u);
  EXPECT_EQ(orvik::evms_volumes[makedev(117, 1)], root + "/data");
  EXPECT_EQ(orvik::evms_volumes[makedev(117, 2)], root + "/lvm2/vg1/lv");
  // A missing folder still empties the cache, so volumes from an earlier probe do not remain.
  orvik::ProbeEvmsUnder(dir.Join("none"));
  EXPECT_TRUE(orvik::evms_volumes.empty());
}

TEST_F(MajorsFixture, CachePredicatesLookUpTheDeviceNumber) {
  const UnixVolID map(253, 1), part(253, 2), other(8, 0);
  orvik::multipath_maps[makedev(253, 1)] = "/dev/mpath/m";
  orvik::multipath_nodes = {makedev(253, 1), makedev(253, 2)};
  // The pair holds the sector count first and the start second, as the two extent checks below
  // show: 1000 sectors from sector 63.
  orvik::multipath_partitions[makedev(253, 2)] = {1000, 63};
  EXPECT_TRUE(orvik::is_MultipathMap(map));
  EXPECT_FALSE(orvik::is_MultipathPartition(map));  // its node lies under /dev/mpath, yet it is the map
  EXPECT_TRUE(orvik::is_MultipathPartition(part));
  EXPECT_TRUE(orvik::is_StackPartition(part));
  EXPECT_FALSE(orvik::is_StackPartition(other));
  UnixVolID placed = part;
  ASSERT_TRUE(orvik::SetStackPartitionExtent(placed));
  EXPECT_EQ(placed.start_sector, 63u);
  EXPECT_EQ(placed.sector_count, 1000u);
  // A device without a recorded extent makes the setter return false, so callers must check the
  // result before using the placement.
  UnixVolID unplaced = other;
  EXPECT_FALSE(orvik::SetStackPartitionExtent(unplaced));

  orvik::lvm_physical_volumes[makedev(8, 0)] = "/dev/sda";
  EXPECT_TRUE(orvik::is_StackComponent(other));
  orvik::snapshot_components.insert(makedev(8, 0));
  EXPECT_TRUE(orvik::is_DMComponent(other));

  UnixVolID array(9, 0);
  orvik::SetRAIDLevel(array);
  // An array with no recorded level is given level 1, so this value alone does not prove that the
  // level was read.
  EXPECT_EQ(array.raid_level, 1u);  // not in md_levels
  orvik::md_levels[makedev(9, 0)] = 6;
  orvik::SetRAIDLevel(array);
  EXPECT_EQ(array.raid_level, 6u);
}

TEST_F(MajorsFixture, EvmsNamesFollowThePath) {
  UnixVolID lv(117, 2), data(117, 1);
  orvik::evms_volumes[makedev(117, 2)] = "/dev/evms/lvm2/vg1/lv";
  orvik::evms_volumes[makedev(117, 1)] = "/dev/evms/data";
  // Only lv has a device-mapper name, and it takes that name. The other volume gets its path
  // without the leading "/dev/".
  orvik::dm_names[makedev(117, 2)] = "vg1-lv";
  orvik::SetEVMSNames(lv);
  orvik::SetEVMSNames(data);
  EXPECT_EQ(lv.human_name, "vg1-lv");
  EXPECT_EQ(data.human_name, "evms/data");
  EXPECT_EQ(data.dev_name, "/dev/evms/data");
}

TEST(FirstSectorCheck, PartitionsMustLieOnTheDisk) {
  UnixVolID disk(8, 0);
  // Valid sectors are 0 to 999. Start 999 with count 1 ends at 1000 and passes, while start 1000
  // is refused even with count 0.
  disk.sector_count = 1000;
  struct Case {
    uint32_t start, count;
    bool signature, sane;
  } cases[] = {
      {999, 1, true, true},    // the last sector
      {999, 2, true, false},   // one past the end
      {1000, 0, true, false},  // starts past the end
      {1, 10, false, false},   // no 0xAA55
  };
  for (const Case& c : cases) {
    unsigned char sector[512] = {0};
    if (c.signature) {
      sector[510] = 0x55;
      sector[511] = 0xAA;
    }
    unsigned char* e = sector + 446;
    e[4] = 0x83;
    // Start and count are stored lowest byte first: 999 is 0x3E7 and becomes E7 03 00 00.
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<unsigned char>(c.start >> (8 * i));
      e[12 + i] = static_cast<unsigned char>(c.count >> (8 * i));
    }
    EXPECT_EQ(orvik::IsSaneMBR(disk, sector), c.sane) << c.start << "+" << c.count;
  }
}

}  // namespace
