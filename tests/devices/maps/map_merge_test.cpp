// Merging fresh maps into current ones: stable indexes, placeholders, names and retired resources.
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/startup.h>

#include "devices/maps/map_loading.h"

namespace {

UnixVolID Disk(unsigned major, unsigned minor, const std::string& path, uint64_t count) {
  UnixVolID v(major, minor);
  v.dev_name = path;
  v.sector_count = count;
  return v;
}

// Adds to a disk-style entry the two things that set volumes apart in these tests: a start sector
// and a media_level of 1.
UnixVolID Volume(unsigned major, unsigned minor, const std::string& path, uint64_t start, uint64_t count) {
  UnixVolID v = Disk(major, minor, path, count);
  v.start_sector = start;
  v.media_level = 1;
  return v;
}

// The tests overwrite the library's global maps, so both are copied before each test and put back
// afterwards. Otherwise entries such as /dev/sdaa would leak into later tests of the same process.
struct MergeFixture : ::testing::Test {
  void SetUp() override {
    saved_disks = orvik::disks_ids;
    saved_vols = orvik::vols_ids;
    orvik::DevFSPresents = false;
  }
  void TearDown() override {
    orvik::disks_ids = saved_disks;
    orvik::vols_ids = saved_vols;
    orvik::DevFSPresents = true;
  }
  orvik::VolIDMap saved_disks, saved_vols;
};

// Reduces a map to index and path, so one comparison checks which device holds which index and
// also catches extra or lost entries.
std::map<unsigned, std::string> Paths(const orvik::VolIDMap& map) {
  std::map<unsigned, std::string> out;
  for (const auto& [i, v] : map) out[i] = v.dev_name;
  return out;
}

// A disk keeps its index only while it is the same disk. In the last case sda has the same numbers
// and path but 150 sectors instead of 100, so it counts as a new disk and gets 3. Index 1 is not
// handed out again, even though its entry leaves in the same merge.
TEST_F(MergeFixture, DisksKeepTheirIndexes) {
  const UnixVolID sda = Disk(8, 0, "/dev/sda", 100), sdb = Disk(8, 16, "/dev/sdb", 200),
                  sdc = Disk(8, 32, "/dev/sdc", 300);
  struct Case {
    const char* what;
    std::vector<UnixVolID> fresh;
    std::map<unsigned, std::string> expected;
  } cases[] = {
      {"sdc appears", {sda, sdb, sdc}, {{1, "/dev/sda"}, {2, "/dev/sdb"}, {3, "/dev/sdc"}}},
      {"sda goes, sdc appears", {sdb, sdc}, {{2, "/dev/sdb"}, {3, "/dev/sdc"}}},
      {"sda changes size", {Disk(8, 0, "/dev/sda", 150), sdb}, {{2, "/dev/sdb"}, {3, "/dev/sda"}}},
  };
  for (const Case& c : cases) {
    // Both maps are rebuilt for every case because the merge changes them in place: it updates
    // current and empties fresh.
    orvik::VolIDMap current = {{1, sda}, {2, sdb}};
    orvik::VolIDMap fresh;
    unsigned i = 0;
    // Fresh indexes simply count from 1 and must not carry over: in the second case sdb is 1 here
    // but still has to end up at 2.
    for (const UnixVolID& v : c.fresh) fresh.emplace(++i, v);
    EXPECT_TRUE(orvik::RefreshDisksMap(current, fresh));
    EXPECT_EQ(Paths(current), c.expected) << c.what;
    EXPECT_TRUE(fresh.empty());
  }
}

TEST_F(MergeFixture, VolumesThatMovedKeepTheirIndexOnTheSameDisk) {
  orvik::disks_ids = {{1, Disk(8, 0, "/dev/sda", 1000)}};
  orvik::VolIDMap current = {{4, Volume(8, 1, "/dev/sda1", 63, 100)}, {5, Volume(8, 2, "/dev/sda2", 163, 100)}};
  // sda2 got other numbers (8:3) but lies at the same place.
  orvik::VolIDMap fresh = {{1, Volume(8, 1, "/dev/sda1", 63, 100)}, {2, Volume(8, 3, "/dev/sda3", 163, 100)},
                           {3, Volume(8, 5, "/dev/sda5", 300, 50)}};
  // The entry at 163 with 100 sectors takes over index 5 together with its new name and numbers.
  // The one at 300 matches no current place, so it gets 6, one past the highest index.
  orvik::RefreshVolsMap(current, fresh);
  EXPECT_EQ(Paths(current), (std::map<unsigned, std::string>{{4, "/dev/sda1"}, {5, "/dev/sda3"}, {6, "/dev/sda5"}}));
}

TEST_F(MergeFixture, PlaceholderIsReplacedByTheRealPartition) {
  orvik::disks_ids = {{1, Disk(8, 0, "/dev/sda", 1000)}, {2, Disk(8, 16, "/dev/sdaa", 1000)}};
  // The placeholder has the disk's own numbers and no name, so only its disk and its place (start
  // 63, 100 sectors) can tie it to a real partition.
  UnixVolID placeholder = Volume(8, 0, "", 63, 100);
  placeholder.placeholder = 1;
  orvik::VolIDMap current = {{7, placeholder}};
  // The same place on another disk whose name begins with "sda" must not count.
  orvik::VolIDMap fresh = {{1, Volume(8, 17, "/dev/sdaa1", 63, 100)}, {2, Volume(8, 1, "/dev/sda1", 63, 100)}};
  orvik::RefreshVolsMap(current, fresh);
  // Checked first, because operator[] below would quietly insert an empty entry if index 7 were
  // gone.
  ASSERT_EQ(current.count(7), 1u);
  EXPECT_EQ(current[7].dev_name, "/dev/sda1");
  EXPECT_FALSE(current[7].placeholder);
  // The volume on sdaa is not lost: it enters as a new volume beside index 7.
  EXPECT_EQ(current.size(), 2u);
}

TEST_F(MergeFixture, EntriesThatLeaveReleaseTheirOpenDevices) {
  // A record of open devices for a vanished volume must go, so a later device
  // with these numbers never inherits it.
  UnixVolID gone = Volume(7, 200, "/dev/null", 0, 10);
  ASSERT_NE(orvik::resources.CreateUnixVolIDResources(gone, 0), nullptr);
  orvik::VolIDMap current = {{1, gone}};
  // The newcomer starts at 5 instead of 0, so it cannot pass for the old volume moved to other
  // numbers.
  orvik::VolIDMap fresh = {{1, Volume(7, 201, "/dev/zero", 5, 10)}};
  orvik::RefreshVolsMap(current, fresh);
  EXPECT_EQ(orvik::resources.GetUnixVolIDResources(7, 200), nullptr);
  EXPECT_EQ(Paths(current), (std::map<unsigned, std::string>{{2, "/dev/zero"}}));

  // The disk merge has to release such records as well.
  UnixVolID disk = Disk(7, 202, "/dev/null", 10);
  ASSERT_NE(orvik::resources.CreateUnixVolIDResources(disk, 0), nullptr);
  orvik::VolIDMap disks = {{1, disk}};
  orvik::VolIDMap other = {{1, Disk(7, 203, "/dev/zero", 10)}};
  orvik::RefreshDisksMap(disks, other);
  EXPECT_EQ(orvik::resources.GetUnixVolIDResources(7, 202), nullptr);
}

TEST(PartitionsLine, FieldsAndSkippedLines) {
  unsigned ma = 0, mi = 0;
  uint64_t blocks = 0;
  std::string name;
  // The block count is handed back as it stands in the line, in 1 KiB units, with no conversion to
  // sectors.
  ASSERT_TRUE(orvik::ParsePartitionsLine("   8        1    1048576 sda1\n", ma, mi, blocks, name));
  EXPECT_EQ(ma, 8u);
  EXPECT_EQ(mi, 1u);
  EXPECT_EQ(blocks, 1048576u);
  EXPECT_EQ(name, "sda1");
  // Rejected are the heading, a blank line, marvdev and quensadev devices, and lines that end
  // before the block count or before the name.
  for (const char* line : {"major minor  #blocks  name\n", "\n", " 250 0 100 marvdev0\n", " 250 1 100 quensadev1\n",
                           " 8 0\n", " 8 0 12 \n"}) {
    EXPECT_FALSE(orvik::ParsePartitionsLine(line, ma, mi, blocks, name)) << line;
  }
}

TEST_F(MergeFixture, HumanNames) {
  // SetUp turned DevFSPresents off, so the name is the path without "/dev/", and the inner slash
  // stays.
  orvik::VolIDMap map = {{1, Disk(104, 1, "/dev/cciss/c0d0p1", 10)}};
  orvik::SetHumanNames(map);
  EXPECT_EQ(map[1].human_name, "cciss/c0d0p1");

  orvik::DevFSPresents = true;
  auto scsi = [](unsigned minor, int target, const std::string& path) {
    UnixVolID v = Disk(8, minor, path, 10);
    v.iface_type = IfaceScsi;
    v.target = target;
    v.host = 77;  // a controller no other test numbers
    return v;
  };
  orvik::VolIDMap devfs = {{1, scsi(0, 0, "/dev/scsi/host77/bus0/target0/lun0/disc")},
                           {2, scsi(2, 0, "/dev/scsi/host77/bus0/target0/lun0/part2")},
                           {3, scsi(16, 1, "/dev/scsi/host77/bus0/target1/lun0/disc")}};
  orvik::SetHumanNames(devfs);
  // Only the "scsi" beginning is checked, since the rest depends on the number the controller was
  // given. The partition must then add "p2" to exactly this name.
  const std::string first = devfs[1].human_name;
  ASSERT_EQ(first.compare(0, 4, "scsi"), 0);
  EXPECT_EQ(devfs[2].human_name, first + "p2");
  EXPECT_NE(devfs[3].human_name, first);
  orvik::SetHumanNames(devfs);  // a controller keeps its number
  EXPECT_EQ(devfs[1].human_name, first);
}

}  // namespace
