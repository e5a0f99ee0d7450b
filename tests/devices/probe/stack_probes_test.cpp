// Tests of the storage-stack probes over a scratch tree with recorded tool output played by fake tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "devices/probe/component_filters.h"
#include "devices/probe/dm_probe.h"
#include "devices/probe/lvm_probe.h"
#include "devices/probe/md_probe.h"
#include "devices/probe/multipath_probe.h"
#include "devices/probe/probe_caches.h"
#include "devices/probe/fake_system.h"

namespace {

using probe_test::FakeSystem;

// Packs major and minor as stat reports them in st_rdev, so expected values compare directly with
// the cache keys and with a node's number.
dev_t Dev(unsigned maj, unsigned min) { return makedev(maj, min); }

// The probes leave their results in global caches of orvik, so a test builds a scratch tree, runs
// one probe and then reads the caches. gtest makes a new fixture object, and with it a new
// FakeSystem, for each test.
class StackProbes : public ::testing::Test {
 protected:
  // These three caches are inputs that tests here fill by hand, and globals outlive a test.
  // Without the clearing, the drbd major 147 set in one test would still be there for the next.
  void SetUp() override {
    orvik::mapper_paths.clear();
    orvik::block_majors.clear();
    orvik::partition_devs.clear();
  }
  // Node and File take paths as the probes name them and place them below fake.root(). A direct
  // stat, unlink or access in a test must therefore add that root itself.
  FakeSystem fake;
};

// The md caches are keyed by the array's device number, which comes from its node under /dev: md0
// is found at 9:0 and md_d0 at 254:0. Arrays named md_d go to the mdp caches, while md_levels
// serves both kinds.
TEST_F(StackProbes, MdstatFillsTheSixCaches) {
  fake.Node("/dev/md0", 9, 0);
  fake.Node("/dev/md_d0", 254, 0);
  fake.Node("/dev/sda1", 8, 1);
  fake.Node("/dev/dm-3", 253, 3);
  // Has to be set before the probe runs: member dm-3 is 253:3, and this entry turns it into its
  // mapper path instead of /dev/dm-3.
  orvik::mapper_paths[Dev(253, 3)] = "/dev/mapper/vg-leg";
  fake.File("/proc/mdstat",
            "Personalities : [raid1] [raid5]\n"
            "md0 : active raid1 dm-3[1] sda1[0]\n"
            "      1047552 blocks [2/2] [UU]\n"
            "md_d0 : active raid5 sda[0] sdb[1] sdc[2]\n"
            "md9 : active raid1 sdx[0] sdy[1]\n"  // no node: skipped
            "md1 : inactive sdc1[0](S)\n"
            "unused devices: <none>\n");
  orvik::ProbeMdstat();
  ASSERT_EQ(orvik::md_members.count(Dev(9, 0)), 2u);
  // Equal keys of a multimap stay in insertion order, so this checks that members keep the order
  // of the mdstat line. dm-3[1] comes first although its bracketed number is the higher one.
  auto members = orvik::md_members.equal_range(Dev(9, 0));
  EXPECT_EQ(members.first->second, "/dev/mapper/vg-leg");
  EXPECT_EQ(std::next(members.first)->second, "/dev/sda1");
  EXPECT_EQ(orvik::md_paths[Dev(9, 0)], "/dev/md0");
  // The code is not the RAID number: raid1 gives 4 here and raid5 gives 6 below.
  EXPECT_EQ(orvik::md_levels[Dev(9, 0)], 4);
  EXPECT_EQ(orvik::md_level_names[Dev(9, 0)], "raid1");
  // All three members count although sda, sdb and sdc have no node in this tree. Only the array
  // itself needs one.
  EXPECT_EQ(orvik::mdp_members.count(Dev(254, 0)), 3u);
  EXPECT_EQ(orvik::mdp_paths[Dev(254, 0)], "/dev/md_d0");
  EXPECT_EQ(orvik::md_levels[Dev(254, 0)], 6);
  // The two entries are md0's members. The total shows that md9, the inactive md1 and the
  // partitionable md_d0 added nothing here.
  EXPECT_EQ(orvik::md_members.size(), 2u);
  EXPECT_EQ(orvik::md_paths.size(), 1u);

  // An array gone at the next refresh leaves no trace.
  fake.File("/proc/mdstat", "Personalities :\nunused devices: <none>\n");
  // A refresh replaces the caches rather than adding to them.
  orvik::ProbeMdstat();
  EXPECT_TRUE(orvik::md_members.empty());
  EXPECT_TRUE(orvik::mdp_paths.empty());
  EXPECT_TRUE(orvik::md_levels.empty());
}

// A map's number is taken from its node in /dev/mapper; for a name without a node, dmsetup info is
// asked. The fake answers info for one name only and fails for the rest, so the numbers of the vg-
// maps can only come from their nodes.
TEST_F(StackProbes, DeviceMapperTableAndInfoFallback) {
  fake.Node("/dev/mapper/control", 10, 236, S_IFCHR);
  fake.Node("/dev/mapper/vg-lv", 253, 0);
  fake.Node("/dev/mapper/vg-stripe", 253, 1);
  fake.Node("/dev/mapper/vg-snap", 253, 2);
  fake.Tool("dmsetup",
            "case \"$1\" in\n"
            "table) printf 'vg-lv: 0 2097152 linear 8:2 384\\n'\n"
            "  printf 'vg-stripe: 0 4194304 striped 2 128 8:17 384 8:33 384\\n'\n"
            "  printf 'vg-snap: 0 2048 snapshot 253:3 253:4 P 16\\n'\n"
            "  printf 'a;touch x: 0 8 linear 8:2 0\\n'\n"
            "  printf 'e: 0 8 error\\n' ;;\n"
            "info) case \"$5\" in 'a;touch x') echo 253:9 ;; *) exit 1 ;; esac ;;\n"
            "esac");
  // A shell that ran the map name would execute "touch x" and leave the file x in the working
  // directory. Moving to a known folder first makes the check for that file below meaningful.
  const std::string cwd = fake.root() + "/work";
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  orvik::ProbeDeviceMapper();
  // Four nodes were made but control is not a map, which leaves three.
  EXPECT_EQ(orvik::mapper_paths.size(), 3u);
  EXPECT_EQ(orvik::mapper_paths[Dev(253, 1)], "/dev/mapper/vg-stripe");
  EXPECT_EQ(orvik::dm_names[Dev(253, 0)], "vg-lv");
  // This map has no node, so 253:9 came from the info fallback.
  EXPECT_EQ(orvik::dm_names[Dev(253, 9)], "a;touch x");
  EXPECT_EQ(orvik::dm_segments.count(Dev(253, 0)), 1u);
  EXPECT_EQ(orvik::dm_segments.find(Dev(253, 0))->second.start, 384u);
  EXPECT_EQ(orvik::dm_segments.count(Dev(253, 1)), 2u);
  // A stripe holds its share of the line: 4194304 sectors over 2 stripes give 2097152 each.
  EXPECT_EQ(orvik::dm_segments.find(Dev(253, 1))->second.length, 2097152u);
  // The snapshot line names 253:3 and then 253:4. The first becomes what 253:2 stands for, the
  // second is recorded as a component.
  EXPECT_EQ(orvik::dm_aliases[Dev(253, 2)], Dev(253, 3));
  EXPECT_EQ(orvik::snapshot_components.count(Dev(253, 4)), 1u);
  EXPECT_EQ(orvik::dm_names.count(Dev(253, 5)), 0u);  // "e" has no node and no info
  // The hostile name reached the tool as one argument, and no shell ran it.
  EXPECT_NE(fake.Arguments("dmsetup").find("info\n-C\n--nohead\n-omajor,minor\na;touch x\n--\n"), std::string::npos);
  EXPECT_NE(access((cwd + "/x").c_str(), F_OK), 0);
  // The working directory belongs to the whole process, so it must not stay inside this test's
  // tree.
  ASSERT_EQ(chdir("/"), 0);

  // Without /dev/mapper every cache is empty and the tool is not asked.
  orvik_test::RunToolOk({"rm", "-rf", fake.root() + "/dev/mapper"});
  orvik::ProbeDeviceMapper();
  EXPECT_TRUE(orvik::dm_names.empty());
  EXPECT_TRUE(orvik::dm_segments.empty());
}

TEST_F(StackProbes, DmInfoDeviceTakesPathsWithBlanksWhole) {
  fake.Node("/dev/mapper/control", 10, 236, S_IFCHR);
  // The fake answers only if its second argument is the whole path. Split at the blank, that
  // argument would be "/dev/mapper/my" and nothing would be printed.
  fake.Tool("dmsetup",
            "if [ \"$2\" = '/dev/mapper/my map' ]; then printf 'Name: my map\\nMajor, minor:      253, 2\\n'; fi");
  dev_t device = 0;
  EXPECT_EQ(orvik::DmInfoDevice("/dev/mapper/my map", device).GetCode(), 0);
  EXPECT_EQ(device, Dev(253, 2));
  // The tool prints nothing for this path, and output without a "Major, minor" line is an error
  // with a code of its own.
  EXPECT_EQ(orvik::DmInfoDevice("/dev/mapper/other", device).GetCode(), 0x590005);
  // Without /dev/mapper the system has no maps and the tool is never run
  // (it would make the folder and a control node of its own).
  orvik_test::RunToolOk({"rm", "-rf", fake.root() + "/dev/mapper"});
  const std::string before = fake.Arguments("dmsetup");
  // A missing /dev/mapper has a different code from a map that is not found, so a caller can tell
  // the two apart.
  EXPECT_EQ(orvik::DmInfoDevice("/dev/mapper/my map", device).GetCode(), 0x59000a);
  EXPECT_TRUE(orvik::ReadLinearHolderTable().empty());
  // The record of arguments grows with each run, so an unchanged text means that no run took
  // place.
  EXPECT_EQ(fake.Arguments("dmsetup"), before);
  EXPECT_NE(access((fake.root() + "/dev/mapper").c_str(), F_OK), 0);
}

TEST_F(StackProbes, LvmVolumesAndPhysicalVolumes) {
  fake.Node("/dev/sda2", 8, 2);
  fake.Tool("lvm",
            "case \"$1\" in\n"
            "lvs) printf '  253   0\\n  253   1\\n   -1  -1\\n' ;;\n"
            "vgs) printf '  /dev/sda2\\n  /dev/gone\\n' ;;\n"
            "esac");
  // Without the device-mapper driver (no /dev/mapper, no "device-mapper"
  // block major) the tool is not run at all.
  orvik::ProbeLVM();
  EXPECT_TRUE(orvik::lvm_logical_volumes.empty());
  EXPECT_EQ(fake.Arguments("lvm"), "");
  // The device-mapper line among the block devices is enough to have lvm asked, even without
  // /dev/mapper.
  fake.File("/proc/devices", "Character devices:\n  1 mem\n 10 misc\n\nBlock devices:\n  8 sd\n253 device-mapper\n");
  orvik::ProbeLVM();
  // The row with -1 -1 has no kernel number and is left out.
  EXPECT_EQ(orvik::lvm_logical_volumes, (std::set<dev_t>{Dev(253, 0), Dev(253, 1)}));
  // /dev/gone is listed by vgs but has no node, so there is no number to store it under.
  ASSERT_EQ(orvik::lvm_physical_volumes.size(), 1u);
  EXPECT_EQ(orvik::lvm_physical_volumes[Dev(8, 2)], "/dev/sda2");
  EXPECT_NE(fake.Arguments("lvm").find("lvs\n--noheadings\n-o\nlv_kernel_major,lv_kernel_minor\n--\n"),
            std::string::npos);

  // No tool: both caches empty.
  unlink((fake.root() + "/tools/lvm").c_str());
  // The caches were filled by the run before, so this shows that a failing tool empties them
  // instead of leaving old volumes behind.
  orvik::ProbeLVM();
  EXPECT_TRUE(orvik::lvm_logical_volumes.empty());
  EXPECT_TRUE(orvik::lvm_physical_volumes.empty());
}

TEST_F(StackProbes, DrbdBackingDisks) {
  fake.Node("/dev/sdb1", 8, 17);
  // Minor 0 names its disk as a bare sdb1 and minor 1 as /dev/sdb1. Both mean 8:17, so the set
  // holds one number.
  fake.Tool("drbdadm", "case \"$2\" in minor-0) printf 'RESOURCE=r0\\nDISK=sdb1\\n' ;; minor-1) echo DISK=/dev/sdb1 ;; esac");
  orvik::block_majors["drbd"] = 147;
  // The probe reads its devices from this cache: drbd1 with 147:1 leads to the argument minor-1
  // checked below.
  orvik::partition_devs = {{"drbd0", Dev(147, 0)}, {"drbd1", Dev(147, 1)}, {"sdb1", Dev(8, 17)}};
  orvik::ProbeDrbd();
  EXPECT_EQ(orvik::drbd_backing_disks, (std::set<dev_t>{Dev(8, 17)}));
  EXPECT_EQ(orvik::drbd_major, 147u);
  EXPECT_NE(fake.Arguments("drbdadm").find("sh-udev\nminor-1\n--\n"), std::string::npos);
  // Without a drbd major there is nothing to ask about, and the disks found before must go.
  orvik::block_majors.clear();
  orvik::ProbeDrbd();
  EXPECT_TRUE(orvik::drbd_backing_disks.empty());
}

// dmsetup answering the holder queries: 253:0 is used by 253:1, which lies
// at 63 for 800 sectors.
const char kHolderDmsetup[] =
    "case \"$1\" in\n"
    "ls) printf 'mpath0\\t(253, 0)\\nmpath9\\t(253, 9)\\n' ;;\n"
    "info) if [ \"$7\" = 253 ] && [ \"$9\" = 0 ]; then echo 253:1; elif [ \"$9\" = 5 ]; then echo 253:7; "
    "elif [ \"$9\" = 6 ]; then echo 253:5,253:8; else echo; fi ;;\n"
    "table) case \"$5\" in 1) echo '0 800 linear 253:0 63' ;; 7) echo '0 900 linear 253:5 2048' ;; "
    "8) echo '0 10 linear 253:6 0' ;; 5) echo '0 1000 linear 8:0 0' ;; esac ;;\n"
    "esac";

TEST_F(StackProbes, MultipathMapsAndTheirPartitions) {
  fake.Node("/dev/mpath/mpath0", 253, 0);
  fake.Node("/dev/mpath/mpath0p1", 253, 1);
  fake.Node("/dev/mpath/mpath9", 253, 19);  // listed with another number
  fake.Node("/dev/mapper/control", 10, 236, S_IFCHR);
  // The fake answers in a chain: info for 253:0 names the holder 253:1, and the table of minor 1
  // reads "0 800 linear 253:0 63". That gives the partition its count of 800 and its start of 63.
  fake.Tool("dmsetup", kHolderDmsetup);
  orvik::ProbeMultipath();
  // mpath9 is dropped because its listed number 253:9 differs from its node's 253:19.
  ASSERT_EQ(orvik::multipath_maps.size(), 1u);
  EXPECT_EQ(orvik::multipath_maps[Dev(253, 0)], "/dev/mpath/mpath0");
  ASSERT_EQ(orvik::multipath_partitions.count(Dev(253, 1)), 1u);
  EXPECT_EQ(orvik::multipath_partitions[Dev(253, 1)].count, 800u);
  EXPECT_EQ(orvik::multipath_partitions[Dev(253, 1)].start, 63u);
  // Every node in /dev/mpath counts here, also that of the dropped mpath9.
  EXPECT_EQ(orvik::multipath_nodes.size(), 3u);

  std::vector<orvik::DMHolder> holders;
  // True with an empty list means that nothing lies on the device. False, as for the missing node
  // below, means that the question could not be answered.
  EXPECT_TRUE(orvik::ListDMHolders("/dev/mpath/mpath0p1", holders));
  EXPECT_TRUE(holders.empty());
  EXPECT_FALSE(orvik::ListDMHolders("/dev/mpath/none", holders));
}

TEST_F(StackProbes, DmraidSetsMembersAndPartitions) {
  fake.Node("/dev/mapper/isw_abc_Vol0", 253, 5);
  fake.Node("/dev/mapper/isw_abc_Vol0-0", 253, 6);
  fake.Node("/dev/sda", 8, 0);
  fake.Node("/dev/sdb", 8, 16);
  fake.Tool("dmsetup", kHolderDmsetup);
  // Both disks have nodes, but -s succeeds only for isw_abc_Vol0. The set of /dev/sdb fails that
  // check, so 8:16 must not appear among the members.
  fake.Tool("dmraid",
            "case \"$1\" in\n"
            "-sa) printf '1,isw,mirror,isw_abc_Vol0\\n0,isw,mirror,isw_abc_Vol0-0\\n' ;;\n"
            "-r) printf '/dev/sda,isw_abc_Vol0\\n/dev/sdb,set;touch\\n' ;;\n"
            "-s) [ \"$2\" = isw_abc_Vol0 ] ;;\n"
            "esac");
  orvik::ProbeDmraid();
  EXPECT_EQ(orvik::dmraid_sets[Dev(253, 5)], "iswmirror");
  ASSERT_EQ(orvik::dmraid_partitions.count(Dev(253, 7)), 1u);
  // Holder 253:7 of the set has the table "0 900 linear 253:5 2048", whose last field is the
  // start.
  EXPECT_EQ(orvik::dmraid_partitions[Dev(253, 7)].start, 2048u);
  // The subset and what lies on it (other than the set itself), and the member disk.
  EXPECT_EQ(orvik::dmraid_members, (std::set<dev_t>{Dev(253, 6), Dev(253, 8), Dev(8, 0)}));
  // The set name with its semicolon arrives as one argument, so no shell has split it.
  EXPECT_NE(fake.Arguments("dmraid").find("-s\nset;touch\n--\n"), std::string::npos);
}

TEST_F(StackProbes, PowerPathNativePaths) {
  fake.Node("/dev/sdb", 8, 16);
  fake.Tool("powermt",
            "printf 'Pseudo name=emcpowera\\n==========\\n###  HW Path  I/O Paths\\n"
            "   0 qla2xxx   sdb   FA 7cA active alive 0 0\\n   1 qla2xxx   sdz   FA 8cA active alive 0 0\\n'");
  orvik::ProbePowerPath();
  // sdz is listed as a path too, but has no node and is left out.
  EXPECT_EQ(orvik::powerpath_paths, (std::set<dev_t>{Dev(8, 16)}));
  EXPECT_NE(fake.Arguments("powermt").find("display\ndev=all\n--\n"), std::string::npos);
}

TEST_F(StackProbes, ControlNodeTakesTheKernelsMinor) {
  fake.File("/sys/class/misc/device-mapper/dev", "10:236\n");
  fake.File("/dev/mapper/control", "not a node");
  // Opening may fail where no driver answers behind the node, so the descriptor is not checked.
  // What counts is the node left at the path.
  const int fd = orvik::OpenDMControl("/dev/mapper");
  if (fd >= 0) close(fd);
  struct stat st;
  ASSERT_EQ(stat((fake.root() + "/dev/mapper/control").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, Dev(10, 236));
  // A control node of another number (10:63 belongs to another misc device
  // on current kernels) is made again with the kernel's number.
  ASSERT_EQ(unlink((fake.root() + "/dev/mapper/control").c_str()), 0);
  fake.Node("/dev/mapper/control", 10, 63, S_IFCHR);
  const int again = orvik::OpenDMControl("/dev/mapper");
  if (again >= 0) close(again);
  ASSERT_EQ(stat((fake.root() + "/dev/mapper/control").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, Dev(10, 236));
  // Without the kernel's numbers nothing at the path is removed or made.
  orvik_test::RunToolOk({"rm", "-rf", fake.root() + "/sys"});
  // With the character node gone, the next line makes a plain file rather than writing to a
  // device.
  ASSERT_EQ(unlink((fake.root() + "/dev/mapper/control").c_str()), 0);
  fake.File("/dev/mapper/control", "kept");
  EXPECT_EQ(orvik::OpenDMControl("/dev/mapper"), -1);
  EXPECT_EQ(access((fake.root() + "/dev/mapper/control").c_str(), F_OK), 0);
  orvik_test::RunToolOk({"rm", "-rf", fake.root() + "/dev/mapper"});
  orvik_test::RunToolOk({"mkdir", "-p", fake.root() + "/dev/mapper"});
  // The same with an empty folder: no node is made with a guessed number.
  EXPECT_EQ(orvik::OpenDMControl("/dev/mapper"), -1);
  EXPECT_NE(access((fake.root() + "/dev/mapper/control").c_str(), F_OK), 0);
}

TEST_F(StackProbes, ScsiIdAndVmwareTools) {
  // The old form takes the path below /sys, so /dev/sd a is passed as /block/sd a, with the blank
  // kept inside one argument.
  fake.Tool("scsi_id", "[ \"$1\" = -gus ] && [ \"$2\" = '/block/sd a' ] && echo 3600a0b8000");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sd a"), "3600a0b8000");
  EXPECT_EQ(orvik::ScsiIdOf("sda"), "");
  // A current tool refuses the old form (-s names the SG version there) and
  // answers for the node itself.
  fake.Tool("scsi_id",
            "[ \"$1\" = -gus ] && { echo \"Unknown SG version '$2'\" >&2; exit 1; }\n"
            "[ \"$1 $2 $3\" = '--whitelisted --replace-whitespace --device=/dev/sd a' ] && echo 3600a0b8001");
  // The last digit differs from the old tool's answer, which shows that the reply came from the
  // node form.
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sd a"), "3600a0b8001");
  fake.Tool("scsi_id", "exit 1");
  EXPECT_EQ(orvik::ScsiIdOf("/dev/sda"), "");
  fake.Tool("esxcfg-vmhbadevs", "printf 'vmhba0:0:0 /dev/sda\\n'");
  std::list<std::string> devices;
  orvik::ReadVMwareDevices(devices);
  EXPECT_EQ(devices, (std::list<std::string>{"/dev/sda"}));
}

}  // namespace

namespace {

// Each recorded run ends with a line "--", so counting these counts the runs. An argument that
// itself ends in "--" would be counted as well.
size_t Runs(const std::string& arguments) {
  size_t n = 0;
  for (size_t at = arguments.find("--\n"); at != std::string::npos; at = arguments.find("--\n", at + 3)) ++n;
  return n;
}

// Within one load every tool is asked once: the probes run twice (as a
// notification's handling does) start lvm once per argument vector; outside
// a load each probe asks afresh.
TEST_F(StackProbes, OneLoadAsksEachToolOnce) {
  // ProbeLVM does not start lvm without signs of the device mapper. Without this node every count
  // below could be 0.
  fake.Node("/dev/mapper/control", 10, 236, S_IFCHR);
  fake.Node("/dev/sda2", 8, 2);
  fake.Tool("lvm",
            "case \"$1\" in\n"
            "lvs) printf '  253   0\\n' ;;\n"
            "vgs) printf '  /dev/sda2\\n' ;;\n"
            "esac");
  // The counter covers the whole process, so only the difference says anything about this test.
  const uint64_t before = orvik::ToolRunsStarted();
  {
    orvik::ToolAnswerScope load;
    orvik::ProbeLVM();
    {
      // The inner scope must use the outer one's answers and must not drop them when it ends. The
      // probe after it would otherwise start lvm again.
      orvik::ToolAnswerScope nested;
      orvik::ProbeLVM();
    }
    orvik::ProbeLVM();
    // Repeated answers must still fill the caches as a fresh run would.
    EXPECT_EQ(orvik::lvm_logical_volumes, (std::set<dev_t>{Dev(253, 0)}));
    EXPECT_EQ(orvik::lvm_physical_volumes[Dev(8, 2)], "/dev/sda2");
  }
  // Three probes with two questions each could make six runs.
  EXPECT_EQ(Runs(fake.Arguments("lvm")), 2u) << "lvs and vgs, once each";
  EXPECT_EQ(orvik::ToolRunsStarted() - before, 2u);
  // The scope has ended, so this probe adds an lvs and a vgs run to the two before.
  orvik::ProbeLVM();
  EXPECT_EQ(Runs(fake.Arguments("lvm")), 4u) << "a new load asks again";
}

}  // namespace
