// The map operations and the lookups between indexes, numbers, names and places.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <orvik/maps.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices/driver/library_state.h"

#include "devices/maps/first_sector.h"
#include "devices/maps/partition_names.h"
#include "support/scratch.h"

namespace {

using orvik::DisksMap;
using orvik::VolumesMap;

UnixVolID Entry(const std::string& path, unsigned maj, unsigned min, int level = 0) {
  UnixVolID v(maj, min);
  v.dev_name = path;
  v.human_name = path.substr(path.rfind('/') + 1);
  v.media_level = level;
  return v;
}

// Every test starts from empty maps on a system without devfs.
class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    saved_devfs_ = orvik::DevFSPresents;
    orvik::DevFSPresents = false;
  }
  void TearDown() override {
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik::DevFSPresents = saved_devfs_;
    orvik::Instance = nullptr;
  }
  unsigned Add(const UnixVolID& v, orvik::mtypes t) {
    unsigned index = 0;
    orvik::AddToMap(v, t, index);
    return index;
  }
  bool saved_devfs_ = true;
};

TEST(PartitionNames, SuffixRules) {
  struct Case {
    const char* disk;
    const char* part;
    bool expected;
  } cases[] = {
      {"/dev/sda", "/dev/sda1", true},       {"/dev/sda", "/dev/sda12", true},
      {"/dev/sda", "/dev/sdaa1", false},     {"/dev/sda", "/dev/sda", false},
      {"/dev/sda", "/dev/sdap1", false},     {"/dev/loop1", "/dev/loop1p1", true},
      {"/dev/loop1", "/dev/loop10p1", false}, {"/dev/loop1", "/dev/loop10", false},
      {"/dev/loop1", "/dev/loop1p", false},  {"/dev/cciss/c0d0", "/dev/cciss/c0d0p1", true},
      {"/dev/nvme0n1", "/dev/nvme0n1p3", true}, {"/dev/nvme0n1", "/dev/nvme0n11", false},
      {"", "/dev/sda1", false},              {"/dev/ide/host0/bus0/target0/lun0/part", "/dev/ide/host0/bus0/target0/lun0/part2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvik::IsPartitionOf(c.disk, c.part), c.expected) << c.disk << " / " << c.part;
  }
}

TEST_F(MapsTest, NewIndexesFollowTheLargestInUse) {
  EXPECT_EQ(orvik::MaxMapIndex(DisksMap), 0u);
  EXPECT_EQ(Add(Entry("/dev/sda", 8, 0), DisksMap), 1u);
  EXPECT_EQ(Add(Entry("/dev/sdb", 8, 16), DisksMap), 2u);
  orvik::disks_ids.emplace(5, Entry("/dev/sdc", 8, 32));
  EXPECT_EQ(Add(Entry("/dev/sdd", 8, 48), DisksMap), 6u);
  orvik::RemoveFromMap(2, DisksMap);
  orvik::RemoveFromMap(6, DisksMap);
  EXPECT_EQ(Add(Entry("/dev/sde", 8, 64), DisksMap), 6u);
  EXPECT_EQ(orvik::MaxMapIndex(DisksMap), 6u);
  EXPECT_TRUE(orvik::vols_ids.empty());

  EXPECT_FALSE(orvik::UpdateMapItem(Entry("/dev/x", 1, 1), DisksMap, 2));
  EXPECT_TRUE(orvik::UpdateMapItem(Entry("/dev/x", 1, 1), DisksMap, 5));
  UnixVolID out;
  EXPECT_TRUE(orvik::VolIDbyIndex(5, DisksMap, out));
  EXPECT_EQ(out.dev_name, "/dev/x");
  UnixVolID untouched = Entry("/dev/keep", 3, 3);
  EXPECT_FALSE(orvik::VolIDbyIndex(2, DisksMap, untouched));
  EXPECT_EQ(untouched.dev_name, "/dev/keep");
}

TEST_F(MapsTest, IndexLookupsReturnTheFirstMatch) {
  Add(Entry("/dev/sda", 8, 0), DisksMap);
  Add(Entry("/dev/sdb", 8, 16), DisksMap);
  Add(Entry("/dev/sdb-again", 8, 16), DisksMap);
  unsigned index = 99;
  EXPECT_TRUE(orvik::IndexbyDev(UnixVolID(8, 16), DisksMap, index));
  EXPECT_EQ(index, 2u);
  index = 99;
  EXPECT_FALSE(orvik::IndexbyDev(UnixVolID(8, 32), DisksMap, index));
  EXPECT_EQ(index, 0u);
  index = 99;
  EXPECT_FALSE(orvik::IndexbyDev(UnixVolID(8, 0), VolumesMap, index));
  EXPECT_EQ(index, 0u);
  UnixVolID key;
  key.human_name = "sdb-again";
  EXPECT_TRUE(orvik::IndexbyHuman(key, DisksMap, index));
  EXPECT_EQ(index, 3u);
  key.dev_name = "/dev/sda";
  EXPECT_TRUE(orvik::IndexbyDevName(key, DisksMap, index));
  EXPECT_EQ(index, 1u);
}

TEST_F(MapsTest, DiskOfAPartitionByName) {
  Add(Entry("/dev/sd", 8, 0), DisksMap);          // 1
  Add(Entry("/dev/sdb", 8, 16), DisksMap);        // 2
  Add(Entry("/dev/loop1", 7, 1), DisksMap);       // 3
  Add(Entry("/dev/loop10", 7, 10), DisksMap);     // 4
  Add(Entry("/dev/cciss/c0d0", 104, 0), DisksMap);  // 5
  Add(Entry("/dev/md0", 9, 0), DisksMap);         // 6: a composite volume in both maps
  struct Case {
    const char* part;
    unsigned expected;
  } cases[] = {
      {"/dev/sdb12", 2}, {"/dev/loop1p2", 3}, {"/dev/loop10p1", 4}, {"/dev/cciss/c0d0p1", 5},
      {"/dev/md0", 6},   {"/dev/sdaa1", 0},   {"/dev/loop2p1", 0},  {"", 0},
  };
  for (const Case& c : cases) {
    unsigned index = 99;
    const bool found = orvik::DiskIndexbyPart(Entry(c.part, 1, 1, 1), index);
    EXPECT_EQ(found, c.expected != 0) << c.part;
    EXPECT_EQ(index, c.expected) << c.part;
  }
  UnixVolID lv = Entry("/dev/sdb1", 253, 0, 1);
  lv.logical_volume = 1;
  unsigned index = 99;
  EXPECT_FALSE(orvik::DiskIndexbyPart(lv, index));
  EXPECT_EQ(index, 0u);
}

TEST_F(MapsTest, DevfsNamesMatchOnlyTheirOwnDisc) {
  orvik::DevFSPresents = true;
  Add(Entry("/dev/ide/host0/bus0/target0/lun0/disc", 3, 0), DisksMap);
  Add(Entry("/dev/ide/host0/bus0/target1/lun0/disc", 3, 64), DisksMap);
  unsigned index = 0;
  EXPECT_TRUE(orvik::DiskIndexbyPart(Entry("/dev/ide/host0/bus0/target1/lun0/part3", 3, 67, 1), index));
  EXPECT_EQ(index, 2u);
  EXPECT_FALSE(orvik::DiskIndexbyPart(Entry("/dev/ide/host0/bus0/target2/lun0/part1", 3, 129, 1), index));
  Add(Entry("/dev/ide/host0/bus0/target1/lun0/part3", 3, 67, 1), VolumesMap);
  Add(Entry("/dev/ide/host0/bus0/target0/lun0/part1", 3, 1, 1), VolumesMap);
  std::vector<unsigned> parts;
  EXPECT_TRUE(orvik::PartIndexesbyDisk(orvik::disks_ids[2], parts));
  EXPECT_EQ(parts, std::vector<unsigned>({1}));
}

TEST_F(MapsTest, PartitionsOfADisk) {
  Add(Entry("/dev/loop1", 7, 1), DisksMap);
  UnixVolID p1 = Entry("/dev/loop1p1", 259, 0, 1);
  UnixVolID other = Entry("/dev/loop10p1", 259, 1, 1);
  UnixVolID placeholder = Entry("/dev/loop1p2", 7, 1, 1);
  placeholder.placeholder = 1;
  UnixVolID p3 = Entry("/dev/loop1p3", 259, 2, 1);
  Add(p1, VolumesMap);           // 1
  Add(other, VolumesMap);        // 2
  Add(placeholder, VolumesMap);  // 3
  Add(p3, VolumesMap);           // 4
  std::vector<unsigned> parts = {42};
  EXPECT_TRUE(orvik::PartIndexesbyDisk(orvik::disks_ids[1], parts));
  EXPECT_EQ(parts, std::vector<unsigned>({1, 4}));
  EXPECT_FALSE(orvik::PartIndexesbyDisk(Entry("/dev/sdz", 8, 0), parts));
  EXPECT_TRUE(parts.empty());
}

TEST_F(MapsTest, VolumeByPlaceMatchesExactStartAndCount) {
  Add(Entry("/dev/loop1", 7, 1), DisksMap);
  struct Vol {
    const char* path;
    uint64_t start, count;
  } vols[] = {
      {"/dev/loop10p1", 2048, 4096},  // other disk, same place
      {"/dev/loop1p1", 2048, 4095},
      {"/dev/loop1p2", 2048, 4096},
      {"/dev/loop1p3", uint64_t{1} << 32 | 2048, 4096},
  };
  for (const Vol& v : vols) {
    UnixVolID e = Entry(v.path, 259, 0, 1);
    e.start_sector = v.start;
    e.sector_count = v.count;
    Add(e, VolumesMap);
  }
  unsigned index = 99;
  EXPECT_TRUE(orvik::VolIndexbyDiskPlace(1, 2048, 4096, index));
  EXPECT_EQ(index, 3u);
  EXPECT_FALSE(orvik::VolIndexbyDiskPlace(1, 2048, 4097, index));
  EXPECT_EQ(index, 0u);
  EXPECT_FALSE(orvik::VolIndexbyDiskPlace(2, 2048, 4096, index));
}

TEST_F(MapsTest, DiskByDeviceNumberWithoutAKernelNode) {
  // Numbers the kernel does not know: the nearest disk below, within the major.
  Add(Entry("/dev/fake0", 240, 0), DisksMap);
  Add(Entry("/dev/fake1", 240, 16), DisksMap);
  Add(Entry("/dev/other", 241, 0), DisksMap);
  struct Case {
    unsigned maj, min, expected;
  } cases[] = {{240, 17, 2}, {240, 5, 1}, {240, 16, 2}, {241, 3, 3}, {239, 900, 0}, {242, 0, 0}};
  for (const Case& c : cases) {
    unsigned index = 99;
    EXPECT_EQ(orvik::FindDiskByPartitionDev(UnixVolID(c.maj, c.min), index), c.expected != 0) << c.maj << ":" << c.min;
    EXPECT_EQ(index, c.expected) << c.maj << ":" << c.min;
  }
}

TEST_F(MapsTest, DiskByDeviceNumberFollowsTheKernelTree) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img");
  orvik_test::MakeImage(image, 16 << 20);
  orvik_test::RunToolOk({"sfdisk", "--quiet", image}, "label: dos\n,4MiB,L\n,4MiB,L\n");
  orvik_test::LoopDevice::Options options;
  options.partitions = true;
  orvik_test::LoopDevice loop(image, options);
  ASSERT_TRUE(loop.ok());
  // Kernels without partition parsers get the partitions from user space.
  const std::string part_dev = "/sys/class/block/" + loop.name() + "p2/dev";
  if (access(part_dev.c_str(), F_OK) != 0) orvik_test::RunToolOk({"partx", "-a", loop.path()});
  unsigned part_major = 0, part_minor = 0;
  FILE* f = fopen(part_dev.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%u:%u", &part_major, &part_minor), 2);
  fclose(f);
  struct stat disk_st;
  ASSERT_EQ(stat(loop.path().c_str(), &disk_st), 0);
  // Partitions of loop devices take the extended major, so the disk with the
  // nearest lower number is a decoy; the kernel's tree names the real one.
  ASSERT_GT(part_minor, 0u);
  Add(Entry("/dev/decoy", part_major, part_minor - 1), DisksMap);
  Add(Entry(loop.path(), major(disk_st.st_rdev), minor(disk_st.st_rdev)), DisksMap);
  unsigned index = 0;
  EXPECT_TRUE(orvik::FindDiskByPartitionDev(UnixVolID(part_major, part_minor), index));
  EXPECT_EQ(index, 2u);
}

TEST_F(MapsTest, CopiesOfTheMapsAreSnapshots) {
  Add(Entry("/dev/sda", 8, 0), DisksMap);
  Add(Entry("/dev/sda1", 8, 1, 1), VolumesMap);
  orvik::VolIDMap disks = orvik::getDisks();
  orvik::VolIDMap vols = orvik::getVolumes();
  Add(Entry("/dev/sdb", 8, 16), DisksMap);
  orvik::RemoveFromMap(1, VolumesMap);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[1].dev_name, "/dev/sda");
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[1].dev_name, "/dev/sda1");
}

TEST_F(MapsTest, CopiesWaitForTheLibraryMutex) {
  // A load holds the library mutex while it changes the maps; a copy asked
  // for meanwhile is taken after the load, never half-way through it.
  Add(Entry("/dev/sda", 8, 0), DisksMap);
  std::atomic<bool> locked{false};
  std::thread loader([&] {
    Common::MutexGuard guard(orvik::LibraryMutex);
    locked = true;
    for (unsigned i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Add(Entry("/dev/sd" + std::string(1, static_cast<char>('a' + i)), 8, 16 * i), DisksMap);
      Add(Entry("/dev/sdb" + std::to_string(i), 8, 16 + i, 1), VolumesMap);
    }
  });
  while (!locked) std::this_thread::yield();
  const orvik::VolIDMap disks = orvik::getDisks();
  const orvik::VolIDMap vols = orvik::getVolumes();
  loader.join();
  EXPECT_EQ(disks.size(), 4u);
  EXPECT_EQ(vols.size(), 3u);
}

TEST_F(MapsTest, OwnProcessResourceRequestsAreIgnored) {
  orvik::Instance = this;
  Add(Entry("/dev/sdz", 8, 0), DisksMap);
  orvik::HandleDiskVolumesResources(1, getpid(), orvik::ReleaseDeviceResources);
  EXPECT_EQ(orvik::resources.GetUnixVolIDResources(8, 0), nullptr);
  // Numbers outside the disk map are refused.
  EXPECT_FALSE(UnixVolID(8, 16).HandleDiskResources(orvik::ReleaseDeviceResources));
  EXPECT_TRUE(UnixVolID(8, 0).HandleDiskResources(orvik::ReleaseDeviceResources));
}

TEST_F(MapsTest, SmallServices) {
  unsigned short* wide = orvik::ConvertToWideChar("a\xE9z", 3);
  EXPECT_EQ(wide[0], 0x61);
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(wide[2], 0x7A);
  EXPECT_EQ(wide[3], 0);
  delete[] wide;

  testing::internal::CaptureStdout();
  orvik::dump_map(DisksMap);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot dump volumes map\n");

  struct stat root;
  ASSERT_EQ(stat("/", &root), 0);
  EXPECT_TRUE(orvik::IsRoot(major(root.st_dev), minor(root.st_dev)));
  EXPECT_FALSE(orvik::IsRoot(major(root.st_dev) + 1, minor(root.st_dev)));
  EXPECT_EQ(orvik::GetPageSize(), static_cast<unsigned>(sysconf(_SC_PAGESIZE)));
}

}  // namespace

namespace {

TEST(FirstSectorServices, ReadAndCompare) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeRandomImage(dir.Join("a"), 1024, 5);
  orvik_test::MakeRandomImage(dir.Join("b"), 512, 5);  // same seed: same first 512 bytes
  orvik_test::MakeRandomImage(dir.Join("c"), 512, 6);
  orvik_test::MakeImage(dir.Join("short"), 511);
  const orvik::FirstSector a = orvik::ReadFirstSector(dir.Join("a"));
  EXPECT_TRUE(a.valid);
  EXPECT_TRUE(orvik::SameFirstSector(a, orvik::ReadFirstSector(dir.Join("b"))));
  EXPECT_FALSE(orvik::SameFirstSector(a, orvik::ReadFirstSector(dir.Join("c"))));
  const orvik::FirstSector shorter = orvik::ReadFirstSector(dir.Join("short"));
  EXPECT_FALSE(shorter.valid);
  EXPECT_FALSE(orvik::SameFirstSector(shorter, shorter));
  EXPECT_FALSE(orvik::ReadFirstSector(dir.Join("missing")).valid);
  EXPECT_EQ(orvik::ReadableTest(dir.Join("a")), 0);
  EXPECT_NE(orvik::ReadableTest(dir.Join("missing")), 0);
  EXPECT_TRUE(orvik::MatchesDeviceNumber(makedev(8, 17), UnixVolID(8, 17)));
  EXPECT_FALSE(orvik::MatchesDeviceNumber(makedev(8, 17), UnixVolID(8, 16)));
}

}  // namespace
