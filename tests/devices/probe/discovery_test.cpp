// Whole-disk tests, the SCSI address readers and the kernel's swap list.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <orvik/probe.h>

#include "devices/probe/discovery.h"
#include "support/scratch.h"

namespace {

using orvik_test::LoopDevice;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

// Checks how block devices are told apart as whole disks, partitions and swap, and how SCSI
// entries are classed by interface and removability. The name test passes bare majors and names,
// while the sysfs and proc tests build a small directory tree and hand its path to the reader. The
// loop and swap tests use real loop devices or files, so they take the device numbers from stat
// and compare the answers with what the kernel currently reports.
TEST(IsDisk, NameRules) {
  struct Case {
    unsigned major;
    const char* name;
    bool disk;
  } cases[] = {
      {8, "sdq", true},           {8, "sdq1", false},           {3, "hdq", true},
      {3, "hdq2", false},         {104, "cciss/c0d0", true},    {104, "cciss/c0d0p1", false},
      {114, "ataraid/d0", true},  {114, "ataraid/d0p1", false}, {11, "sr9", true},
      {11, "x", true},            {3, "ide/host0/bus0/target0/lun0/disc", true},
      {3, "ide/host0/bus0/target0/lun0/part1", false},          {8, "sd", false},
      {9, "md7", false},          {250, "ndas-123-0", true},     {250, "ndas-123-0p1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(orvik::is_disk(c.major, c.name), c.disk) << c.major << " " << c.name;
}

// The answer has three values: 1 for a whole disk, 0 for a partition and -1 when sysfs knows no
// such name, so an unknown device is not mistaken for a partition.
TEST(IsDisk, SysfsTellsWholeDisksThatEndInADigit) {
  ScratchDir sys;
  mkdir(sys.Join("block").c_str(), 0755);
  mkdir(sys.Join("block/nvme0n1").c_str(), 0755);
  mkdir(sys.Join("class").c_str(), 0755);
  mkdir(sys.Join("class/block").c_str(), 0755);
  mkdir(sys.Join("class/block/nvme0n1p1").c_str(), 0755);
  // The "partition" attribute is what makes this entry a partition; cciss!c0d0 below has a
  // class/block folder without one and counts as a whole disk.
  std::ofstream(sys.Join("class/block/nvme0n1p1/partition")) << "1\n";
  // Sysfs writes "!" where a device name has "/", so the lookup of "cciss/c0d0" has to translate
  // the name to find this folder.
  mkdir(sys.Join("class/block/cciss!c0d0").c_str(), 0755);
  EXPECT_EQ(orvik::SysfsWholeDisk("nvme0n1", sys.path()), 1);
  EXPECT_EQ(orvik::SysfsWholeDisk("/dev/nvme0n1", sys.path()), 1);
  EXPECT_EQ(orvik::SysfsWholeDisk("nvme0n1p1", sys.path()), 0);
  EXPECT_EQ(orvik::SysfsWholeDisk("cciss/c0d0", sys.path()), 1);
  EXPECT_EQ(orvik::SysfsWholeDisk("zram9", sys.path()), -1);
}

TEST(IsDisk, WholeLoopDiskAndItsPartitions) {
  ScratchDir dir;
  const std::string image = dir.Join("disk.img");
  orvik_test::MakeImage(image, 16 << 20);
  orvik_test::RunToolOk({"sfdisk", "-q", image}, "label: dos\n,8M,83\n,,83\n");
  LoopDevice loop(image, LoopDevice::Options{true, 0, false});
  ASSERT_TRUE(loop.ok());
  // Some kernels attach without reading the table: add the partitions by hand.
  if (access(loop.Partition(1).c_str(), F_OK) != 0) RunTool({"partx", "-a", loop.path()});
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  // The major is read from each node rather than assumed, because a loop partition can have a
  // different major from its disk.
  EXPECT_TRUE(orvik::is_disk(major(st.st_rdev), loop.path()));
  ASSERT_EQ(stat(loop.Partition(1).c_str(), &st), 0);
  EXPECT_FALSE(orvik::is_disk(major(st.st_rdev), loop.Partition(1)));
}

TEST(ProcScsi, InterfacesAndFixedUnits) {
  ScratchDir proc;
  mkdir(proc.Join("usb-storage").c_str(), 0755);
  // The folder names the driver and the file in it the host number, so this entry speaks for host
  // 2 and aacraid/3 for host 3.
  std::ofstream(proc.Join("usb-storage/2")) << "Host scsi2\n";
  mkdir(proc.Join("aacraid").c_str(), 0755);
  std::ofstream(proc.Join("aacraid/3")) << "\n";
  std::ofstream(proc.Join("scsi")) << "Attached devices:\n"
                                      "Host: scsi0 Channel: 00 Id: 01 Lun: 00\n"
                                      "  Vendor: ATA      Model: DISK             Rev: 1.0\n"
                                      "  Type:   Direct-Access                    ANSI  SCSI revision: 05\n";
  auto entry = [](int host, int target, int lun) {
    UnixVolID v(8, 0);
    v.iface_type = IfaceScsi;
    v.host = host;
    v.target = target;
    v.lun = lun;
    return v;
  };
  // The first two entries test the driver folders. The last three share host 0 and differ from the
  // listed unit, target 1 LUN 0, in at most one number, so a match on host alone would show.
  std::vector<UnixVolID> list = {entry(2, 0, 0), entry(3, 0, 0), entry(0, 1, 0), entry(0, 0, 0), entry(0, 1, 1)};
  orvik::ParseProcScsiUnder(list, proc.path(), true);
  EXPECT_EQ(list[0].iface_type, IfaceUsb);
  EXPECT_EQ(list[1].iface_type, IfaceScsi);
  EXPECT_EQ(list[1].removable_candidate, 0);  // aacraid: a fixed disk
  EXPECT_EQ(list[2].removable_candidate, 0);  // Id 1 Lun 0 is direct access
  EXPECT_EQ(list[3].removable_candidate, 1);  // another target
  EXPECT_EQ(list[4].removable_candidate, 1);  // another LUN
}

TEST(Swap, FollowsSwaponAndSwapoff) {
  ScratchDir dir;
  const std::string image = dir.Join("swap.img");
  orvik_test::MakeImage(image, 8 << 20);
  orvik_test::RunToolOk({"mkswap", image});
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  const unsigned ma = major(st.st_rdev), mi = minor(st.st_rdev);
  // The image already carries a swap signature here, so this shows that only active swap counts.
  EXPECT_FALSE(orvik::is_swap(ma, mi));
  const auto on = RunTool({"swapon", loop.path()});
  if (on.status != 0) GTEST_SKIP() << "swapon refused here: " << on.err;
  EXPECT_TRUE(orvik::is_swap(ma, mi));
  orvik_test::RunToolOk({"swapoff", loop.path()});
  EXPECT_FALSE(orvik::is_swap(ma, mi));
}

TEST(Swap, SwapFileIsNotADevice) {
  ScratchDir dir;
  const std::string file = dir.Join("swapfile");
  orvik_test::MakeRandomImage(file, 8 << 20, 7);  // swapon refuses files with holes
  chmod(file.c_str(), 0600);
  orvik_test::RunToolOk({"mkswap", file});
  const auto on = RunTool({"swapon", file});
  if (on.status != 0) GTEST_SKIP() << "swapon refused here: " << on.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // st_dev is the device of the file system that holds the swap file. Reporting it as swap would
  // misclass an ordinary data volume.
  EXPECT_FALSE(orvik::is_swap(major(st.st_dev), minor(st.st_dev)));
  orvik_test::RunToolOk({"swapoff", file});
}

}  // namespace
