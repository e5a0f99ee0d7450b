// Tests of volume locations over hand-filled caches and maps: linear, striped and mirror lines, MD mirrors, partitions.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <orvik/maps.h>

#include <string>
#include <vector>

#include "devices/probe/dm_probe.h"
#include "devices/probe/probe_caches.h"
#include "devices/probe/vol_locations.h"
#include "devices/probe/fake_system.h"

namespace {

using probe_test::FakeSystem;

dev_t Dev(unsigned maj, unsigned min) { return makedev(maj, min); }

class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    devfs_ = orvik::DevFSPresents;
    orvik::DevFSPresents = false;
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik::ClearProbeCaches();
    disk_a_ = AddDisk("/dev/sda", 8, 0, 100000);
    disk_b_ = AddDisk("/dev/sdb", 8, 16, 100000);
    UnixVolID part(8, 2);
    part.dev_name = "/dev/sda2";
    part.start_sector = 2048;
    part.sector_count = 50000;
    unsigned index = 0;
    orvik::AddToMap(part, orvik::VolumesMap, index);
  }
  void TearDown() override {
    orvik::DevFSPresents = devfs_;
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik::ClearProbeCaches();
  }
  unsigned AddDisk(const std::string& path, unsigned maj, unsigned min, uint64_t sectors) {
    UnixVolID disk(maj, min);
    disk.dev_name = path;
    disk.sector_count = sectors;
    unsigned index = 0;
    orvik::AddToMap(disk, orvik::DisksMap, index);
    return index;
  }
  // Table lines as dmsetup prints them, into dm_segments.
  void Table(dev_t map, const std::string& lines) {
    for (const orvik::DmTableLine& line : orvik::ParseDmTable(lines))
      for (const orvik::DMSegment& segment : orvik::InterpretDmTableLine(line).segments)
        orvik::dm_segments.emplace(map, segment);
  }
  std::string Places(dev_t device, uint64_t offset, uint64_t length, bool* ok = nullptr) {
    std::vector<vol_location> out;
    const bool resolved = orvik::ResolveLocation(device, offset, length, out);
    if (ok) *ok = resolved;
    if (!resolved) return "none";
    std::string s;
    for (const vol_location& l : out)
      s += std::to_string(l.disk_index) + "@" + std::to_string(l.start) + "+" + std::to_string(l.length) + ";";
    return s;
  }
  unsigned disk_a_ = 0, disk_b_ = 0;
  bool devfs_ = false;
};

TEST_F(Locations, LinearLinesAcrossTwoDisks) {
  Table(Dev(253, 0), "lv: 0 100 linear 8:0 1000\nlv: 100 200 linear 8:16 5000\n");
  const std::string a = std::to_string(disk_a_), b = std::to_string(disk_b_);
  EXPECT_EQ(Places(Dev(253, 0), 0, 300), a + "@1000+100;" + b + "@5000+200;");
  EXPECT_EQ(Places(Dev(253, 0), 150, 100), b + "@5050+100;");
  EXPECT_EQ(Places(Dev(253, 0), 250, 100), "none");  // past the map's end
  // A linear map on a partition lands on the disk with the partition's start.
  Table(Dev(253, 1), "lv2: 0 2048 linear 8:2 384\n");
  EXPECT_EQ(Places(Dev(253, 1), 0, 2048), a + "@2432+2048;");
  // A snapshot resolves through its origin.
  orvik::dm_aliases[Dev(253, 2)] = Dev(253, 1);
  EXPECT_EQ(Places(Dev(253, 2), 0, 10), a + "@2432+10;");
}

TEST_F(Locations, StripesChunkByChunk) {
  // Two legs, 8-sector chunks: chunks 0, 2, 4 on sda, 1, 3 on sdb.
  Table(Dev(253, 3), "st: 0 40 striped 2 8 8:0 100 8:16 200\n");
  const std::string a = std::to_string(disk_a_), b = std::to_string(disk_b_);
  EXPECT_EQ(Places(Dev(253, 3), 0, 40),
            a + "@100+8;" + b + "@200+8;" + a + "@108+8;" + b + "@208+8;" + a + "@116+8;");
  // From the middle of chunk 1 for 6 sectors: the rest of chunk 1, then chunk 2.
  EXPECT_EQ(Places(Dev(253, 3), 12, 6), b + "@204+4;" + a + "@108+2;");
}

TEST_F(Locations, MirrorLegsEachHoldTheWholeRange) {
  Table(Dev(253, 4), "mir: 0 1024 mirror core 1 1024 2 8:0 384 8:16 384\n");
  EXPECT_EQ(Places(Dev(253, 4), 0, 1024),
            std::to_string(disk_a_) + "@384+1024;" + std::to_string(disk_b_) + "@384+1024;");
}

TEST_F(Locations, StartsThatWouldWrapPastTheLastSectorAreRefused) {
  // Start sectors near 2^64 plus an offset into the line would wrap to the
  // first sectors of the disk.
  Table(Dev(253, 5), "w: 0 100 linear 8:0 18446744073709551610\n");
  EXPECT_EQ(Places(Dev(253, 5), 10, 10), "none");
  Table(Dev(253, 6), "wm: 0 100 mirror core 1 1024 2 8:0 18446744073709551610 8:16 0\n");
  EXPECT_EQ(Places(Dev(253, 6), 10, 10), std::to_string(disk_b_) + "@10+10;");
  Table(Dev(253, 7), "ws: 0 32 striped 2 8 8:0 18446744073709551610 8:16 0\n");
  EXPECT_EQ(Places(Dev(253, 7), 16, 8), "none");
  Table(Dev(253, 8), "wl: 18446744073709551610 100 linear 8:0 0\n");
  EXPECT_EQ(Places(Dev(253, 8), 0, 10), "none");

  FakeSystem fake;
  fake.Node("/dev/sda", 8, 0);
  fake.Node("/dev/sdb", 8, 16);
  fake.File("/sys/block/md1/md/dev-sda/block/dev", "8:0\n");
  fake.File("/sys/block/md1/md/dev-sda/offset", "18446744073709551610\n");
  fake.File("/sys/block/md1/md/dev-sdb/block/dev", "8:16\n");
  fake.File("/sys/block/md1/md/dev-sdb/offset", "2048\n");
  orvik::md_members.emplace(Dev(9, 1), "/dev/sda");
  orvik::md_members.emplace(Dev(9, 1), "/dev/sdb");
  orvik::md_paths[Dev(9, 1)] = "/dev/md1";
  orvik::md_levels[Dev(9, 1)] = 4;
  std::vector<vol_location> out;
  ASSERT_TRUE(orvik::ResolveMDMembers(Dev(9, 1), 10, 10, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].disk_index, disk_b_);
  EXPECT_EQ(out[0].start, 2058u);
}

TEST_F(Locations, ALegThatFailsHalfWayTakesBackWhatItJoinedToThePlaceBefore) {
  // Leg 1 of the mirror is a map whose first line continues leg 0's place on
  // sda (and was joined to it) and whose second line lies on nothing known:
  // the leg adds nothing, and leg 0's place keeps its own length.
  Table(Dev(253, 9), "x: 0 50 linear 8:0 100\nx: 50 50 linear 8:99 0\n");
  Table(Dev(253, 10), "m: 0 100 mirror core 1 1024 2 8:0 0 253:9 0\n");
  EXPECT_EQ(Places(Dev(253, 10), 0, 100), std::to_string(disk_a_) + "@0+100;");
}

TEST_F(Locations, LinesThatOverlapOrLeaveGapsGiveNoPlaces) {
  // 0-60 and 30-70 add up to 100 sectors, yet 70-100 lies nowhere and 30-60
  // twice.
  Table(Dev(253, 11), "o: 0 60 linear 8:0 0\no: 30 40 linear 8:0 1000\n");
  EXPECT_EQ(Places(Dev(253, 11), 0, 100), "none");
  Table(Dev(253, 12), "g: 0 40 linear 8:0 0\ng: 60 60 linear 8:0 1000\n");
  EXPECT_EQ(Places(Dev(253, 12), 0, 100), "none");
  EXPECT_EQ(Places(Dev(253, 12), 60, 10), std::to_string(disk_a_) + "@1000+10;");
}

TEST_F(Locations, OneStripeOverAHugeDiskIsOneRun) {
  // Chunk by chunk this would be 2^40 steps whose places all join into one.
  const unsigned big = AddDisk("/dev/sdz", 65, 0, uint64_t{1} << 41);
  Table(Dev(253, 13), "one: 0 1099511627776 striped 1 1 65:0 16\n");
  EXPECT_EQ(Places(Dev(253, 13), 8, (uint64_t{1} << 40) - 8), std::to_string(big) + "@24+1099511627768;");
}

TEST_F(Locations, DisksAndUnknownDevices) {
  EXPECT_EQ(Places(Dev(8, 16), 10, 20), std::to_string(disk_b_) + "@10+20;");
  EXPECT_EQ(Places(Dev(8, 16), 99990, 20), "none");
  EXPECT_EQ(Places(Dev(7, 0), 0, 20), "none");
}

TEST_F(Locations, MdMirrorsUseEachMembersDataOffsetAndOtherLevelsAreRefused) {
  FakeSystem fake;
  fake.Node("/dev/sda", 8, 0);
  fake.Node("/dev/sdb", 8, 16);
  fake.File("/sys/block/md0/md/dev-sda/block/dev", "8:0\n");
  fake.File("/sys/block/md0/md/dev-sda/offset", "2048\n");
  fake.File("/sys/block/md0/md/dev-sdb/block/dev", "8:16\n");
  fake.File("/sys/block/md0/md/dev-sdb/offset", "4096\n");
  orvik::md_members.emplace(Dev(9, 0), "/dev/sda");
  orvik::md_members.emplace(Dev(9, 0), "/dev/sdb");
  orvik::md_paths[Dev(9, 0)] = "/dev/md0";
  orvik::md_levels[Dev(9, 0)] = 4;
  EXPECT_EQ(Places(Dev(9, 0), 0, 1000),
            std::to_string(disk_a_) + "@2048+1000;" + std::to_string(disk_b_) + "@4096+1000;");
  for (int32_t level : {2, 3, 6, 7, 8, 1}) {
    orvik::md_levels[Dev(9, 0)] = level;
    EXPECT_EQ(Places(Dev(9, 0), 0, 1000), "none") << level;
  }

  UnixVolID array(9, 0);
  array.sector_count = 1000;
  array.composite_volume = 1;
  vol_location* locations = nullptr;
  unsigned count = 0;
  special_volume_type kind = OrdinaryVolume;
  orvik::md_levels[Dev(9, 0)] = 4;
  ASSERT_TRUE(array.GetLocations(locations, count, kind));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(kind, CompositeVolume);
  EXPECT_EQ(locations[1].start, 4096u);
  delete[] locations;
}

TEST_F(Locations, MdMirrorMembersOutOfSyncHoldNoCopy) {
  // A spare, a failed member and one being rebuilt are listed with the array
  // but hold none of its data; a member without a state file is taken.
  FakeSystem fake;
  const struct {
    const char* name;
    unsigned minor;
    const char* state;  // nullptr: no state file
    bool holds_copy;
  } members[] = {{"sda", 0, "in_sync\n", true},
                 {"sdb", 16, "spare\n", false},
                 {"sdc", 32, "faulty\n", false},
                 {"sdd", 48, "in_sync,faulty\n", false},
                 {"sde", 64, "in_sync,write_mostly\n", true},
                 {"sdf", 80, nullptr, true}};
  std::string expect;
  for (const auto& m : members) {
    const std::string dev = std::string("/dev/") + m.name;
    const std::string sys = std::string("/sys/block/md2/md/dev-") + m.name;
    const unsigned index = m.minor == 0 ? disk_a_ : m.minor == 16 ? disk_b_ : AddDisk(dev, 8, m.minor, 100000);
    fake.Node(dev, 8, m.minor);
    fake.File(sys + "/block/dev", "8:" + std::to_string(m.minor) + "\n");
    fake.File(sys + "/offset", "2048\n");
    if (m.state) fake.File(sys + "/state", m.state);
    orvik::md_members.emplace(Dev(9, 2), dev);
    if (m.holds_copy) expect += std::to_string(index) + "@2048+100;";
  }
  orvik::md_paths[Dev(9, 2)] = "/dev/md2";
  orvik::md_levels[Dev(9, 2)] = 4;
  EXPECT_EQ(Places(Dev(9, 2), 0, 100), expect);
}

TEST_F(Locations, GetLocationsKinds) {
  Table(Dev(253, 0), "lv: 0 100 linear 8:0 1000\n");
  UnixVolID lv(253, 0);
  lv.sector_count = 100;
  lv.composite_volume = 1;
  lv.logical_volume = 1;
  vol_location* locations = nullptr;
  unsigned count = 0;
  special_volume_type kind = OrdinaryVolume;
  ASSERT_TRUE(lv.GetLocations(locations, count, kind));
  EXPECT_EQ(kind, LVMLogicalVolume);
  EXPECT_EQ(count, 1u);
  delete[] locations;
  UnixVolID part(8, 2);
  part.sector_count = 50000;
  ASSERT_TRUE(part.GetLocations(locations, count, kind));
  EXPECT_EQ(kind, OrdinaryVolume);
  EXPECT_EQ(locations[0].start, 2048u);
  delete[] locations;
  UnixVolID unknown(7, 3);
  unknown.sector_count = 8;
  count = 77;
  EXPECT_FALSE(unknown.GetLocations(locations, count, kind));
  EXPECT_EQ(count, 77u);
}

}  // namespace
