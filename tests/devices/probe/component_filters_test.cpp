// Tests of the path filters: multipath duplicates need a real path identity, PowerPath native paths, VMware devices.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <orvik/maps.h>

#include <string>

#include "devices/probe/component_filters.h"
#include "devices/probe/fake_system.h"

namespace {

using probe_test::FakeSystem;

UnixVolID Disk(const std::string& path, unsigned maj, unsigned min, uint64_t sectors) {
  UnixVolID vol(maj, min);
  vol.dev_name = path;
  vol.sector_count = sectors;
  return vol;
}

TEST(MultipathDuplicates, EqualFirstSectorsAloneHideNothing) {
  FakeSystem fake;
  const std::string blank(4096, '\0');
  for (const char* name : {"/dev/sda", "/dev/sdb", "/dev/vdx", "/dev/dm-0"}) fake.File(name, blank);
  fake.Tool("scsi_id", "case \"$2\" in /block/sda|/block/sdb) echo 3600a0b80001 ;; esac");
  orvik::VolIDMap map = {{1, Disk("/dev/sda", 8, 0, 8)},
                         {2, Disk("/dev/sdb", 8, 16, 8)},
                         {3, Disk("/dev/vdx", 252, 0, 8)}};
  orvik::HideMultipathDuplicates(map);
  // The second path of the unit is flagged; the first stays, although a
  // blank disk of the same size starts with the same (zero) bytes.
  EXPECT_FALSE(map[1].component);
  EXPECT_TRUE(map[2].component);
  EXPECT_FALSE(map[3].component);

  // A multipath map that holds the first path in the kernel's device tree
  // hides it too.
  fake.File("/sys/dev/block/253:0/slaves/sda/dev", "8:0\n");
  map[2].component = 0;
  map[4] = Disk("/dev/dm-0", 253, 0, 8);
  orvik::HideMultipathDuplicates(map);
  EXPECT_TRUE(map[1].component);
  EXPECT_TRUE(map[2].component);
  EXPECT_FALSE(map[3].component);
  EXPECT_FALSE(map[4].component);
}

TEST(MultipathDuplicates, ListedRaidControllersAreNotGrouped) {
  FakeSystem fake;
  fake.Tool("scsi_id", "echo 3600a0b80001");
  // sdb sits behind a 3ware controller (vendor 0x13c1).
  fake.File("/sys/devices/pci0000:00/0000:00:01.0/vendor", "0x13c1\n");
  fake.File("/sys/devices/pci0000:00/0000:00:01.0/device", "0x1010\n");
  fake.File("/sys/devices/pci0000:00/0000:00:01.0/class", "0x010400\n");
  fake.File("/sys/devices/pci0000:00/0000:00:01.0/host0/target0:0:0/0:0:0:0/model", "x\n");
  orvik_test::RunToolOk({"mkdir", "-p", fake.root() + "/sys/block/sdb"});
  orvik_test::RunToolOk({"ln", "-s", "../../devices/pci0000:00/0000:00:01.0/host0/target0:0:0/0:0:0:0",
                         fake.root() + "/sys/block/sdb/device"});
  EXPECT_TRUE(orvik::is_OnListedRaidController("/dev/sdb"));
  EXPECT_FALSE(orvik::is_OnListedRaidController("/dev/sda"));
  orvik::VolIDMap map = {{1, Disk("/dev/sda", 8, 0, 8)}, {2, Disk("/dev/sdb", 8, 16, 8)}};
  orvik::HideMultipathDuplicates(map);
  EXPECT_FALSE(map[1].component);
  EXPECT_FALSE(map[2].component);
}

TEST(PowerPath, NativePathsLeaveBothMaps) {
  FakeSystem fake;
  fake.Tool("powermt", "[ \"$2\" = dev=emcpowera ] && printf '   0 qla2xxx   sdb   FA 7cA active alive 0 0\\n'");
  orvik::VolIDMap disks = {{1, Disk("/dev/emcpowera", 120, 0, 8)}, {2, Disk("/dev/sdb", 8, 16, 8)},
                           {3, Disk("/dev/sdc", 8, 32, 8)}};
  orvik::PrunePowerPathPaths(orvik::DisksMap, disks, 120);
  EXPECT_EQ(disks.count(2), 0u);
  EXPECT_EQ(disks.size(), 2u);
  orvik::VolIDMap volumes = {{1, Disk("/dev/sdb1", 8, 17, 8)}, {2, Disk("/dev/sdb2", 8, 18, 8)},
                             {3, Disk("/dev/sdc1", 8, 33, 8)}};
  orvik::PrunePowerPathPaths(orvik::VolumesMap, volumes, 120);
  EXPECT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes.begin()->second.dev_name, "/dev/sdc1");
  EXPECT_NE(fake.Arguments("powermt").find("display\ndev=emcpowera\n--\n"), std::string::npos);
}

}  // namespace
