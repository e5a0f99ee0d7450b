// Loading the maps from the running kernel: whole-disk loop devices with partitions, stable indexes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <orvik/maps.h>
#include <orvik/startup.h>

#include "devices/driver/quensa_record.h"
#include "devices/maps/fake_driver.h"
#include "support/scratch.h"

namespace {

using orvik_test::LoopDevice;
using orvik_test::ScratchDir;

// A loop disk with a DOS table: a 4 MiB and a 3 MiB partition.
struct LoopDisk {
  explicit LoopDisk(const ScratchDir& dir, const std::string& name) {
    const std::string image = dir.Join(name);
    orvik_test::MakeImage(image, 8 << 20);
    orvik_test::RunToolOk({"sfdisk", "-q", image}, "label: dos\nstart=2048,size=8192,type=83\nstart=10240,size=6144,type=83\n");
    loop = std::make_unique<LoopDevice>(image, LoopDevice::Options{true, 0, false});
    // Some kernels attach without reading the table: add the partitions by hand.
    if (loop->ok() && access(loop->Partition(1).c_str(), F_OK) != 0) orvik_test::RunTool({"partx", "-a", loop->path()});
  }
  std::unique_ptr<LoopDevice> loop;
};

// The library as if the driver session were open, with empty maps.
struct LoadFixture : ::testing::Test {
  void SetUp() override {
    saved_fd = orvik::GlobQNSSessID;
    session = open("/dev/null", O_RDWR | O_CLOEXEC);
    orvik::GlobQNSSessID = session;
    orvik::DevFSPresents = false;
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
  }
  void TearDown() override {
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik::GlobQNSSessID = saved_fd;
    orvik::DevFSPresents = true;
    close(session);
  }
  static unsigned IndexOf(orvik::mtypes t, const std::string& path) {
    UnixVolID key;
    key.dev_name = path;
    unsigned index = 0;
    orvik::IndexbyDevName(key, t, index);
    return index;
  }
  static UnixVolID Entry(orvik::mtypes t, const std::string& path) {
    UnixVolID out;
    orvik::VolIDbyIndex(IndexOf(t, path), t, out);
    return out;
  }
  int saved_fd = -1;
  int session = -1;
};

TEST_F(LoadFixture, WholeLoopDiskWithTwoPartitions) {
  ScratchDir dir;
  LoopDisk a(dir, "a.img");
  ASSERT_TRUE(a.loop->ok());
  ASSERT_TRUE(orvik::LoadMaps(orvik::DisksMap));
  ASSERT_TRUE(orvik::LoadMaps(orvik::VolumesMap));

  const UnixVolID disk = Entry(orvik::DisksMap, a.loop->path());
  ASSERT_NE(IndexOf(orvik::DisksMap, a.loop->path()), 0u) << "the loop disk is not in the disk map";
  EXPECT_EQ(disk.sector_count, 16384u);
  EXPECT_EQ(disk.start_sector, 0u);
  EXPECT_EQ(disk.human_name, a.loop->name());
  EXPECT_EQ(IndexOf(orvik::VolumesMap, a.loop->path()), 0u);

  std::vector<unsigned> parts;
  ASSERT_TRUE(orvik::PartIndexesbyDisk(disk, parts));
  ASSERT_EQ(parts.size(), 2u);
  const UnixVolID p1 = Entry(orvik::VolumesMap, a.loop->Partition(1));
  const UnixVolID p2 = Entry(orvik::VolumesMap, a.loop->Partition(2));
  EXPECT_EQ(p1.start_sector, 2048u);
  EXPECT_EQ(p1.sector_count, 8192u);  // the whole size, in 512-byte sectors
  EXPECT_EQ(p2.start_sector, 10240u);
  EXPECT_EQ(p2.sector_count, 6144u);
  EXPECT_EQ(IndexOf(orvik::DisksMap, a.loop->Partition(1)), 0u);
  unsigned disk_index = 0;
  EXPECT_TRUE(orvik::DiskIndexbyPart(p2, disk_index));
  EXPECT_EQ(disk_index, IndexOf(orvik::DisksMap, a.loop->path()));
}

// A volume's place comes from the driver's device-information answer; when
// the driver fails the request during the load, from the kernel's device
// tree (never from the 1 KiB block count).
TEST_F(LoadFixture, VolumePlaceFromTheDriverElseFromSysfs) {
  ScratchDir dir;
  LoopDisk a(dir, "a.img");
  ASSERT_TRUE(a.loop->ok());
  std::vector<uint8_t> answer(orvik::kQuensaDeviceInfoReplyBytes, 0);
  answer[orvik::kQuensaReplySectorCountOffset] = 77;
  answer[orvik::kQuensaReplyStartOffset] = 99;
  const struct {
    const char* what;
    bool fail;
    uint64_t p1_start, p1_count, p2_start, p2_count;
  } cases[] = {
      {"driver fails the request", true, 2048, 8192, 10240, 6144},
      // The size is then taken from the device itself.
      {"driver answers", false, 99, 8192, 99, 6144},
  };
  for (const auto& c : cases) {
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik_test::FakeSession session;
    if (c.fail) {
      session.driver.Fail(orvik::kQuensaDeviceInfo);
    } else {
      session.driver.SetReply(answer);
    }
    ASSERT_TRUE(orvik::LoadMaps(orvik::DisksMap)) << c.what;
    ASSERT_TRUE(orvik::LoadMaps(orvik::VolumesMap)) << c.what;
    EXPECT_FALSE(session.driver.Calls(orvik::kQuensaDeviceInfo).empty()) << c.what << ": the driver was asked";
    const UnixVolID p1 = Entry(orvik::VolumesMap, a.loop->Partition(1));
    const UnixVolID p2 = Entry(orvik::VolumesMap, a.loop->Partition(2));
    EXPECT_EQ(p1.start_sector, c.p1_start) << c.what;
    EXPECT_EQ(p1.sector_count, c.p1_count) << c.what;
    EXPECT_EQ(p2.start_sector, c.p2_start) << c.what;
    EXPECT_EQ(p2.sector_count, c.p2_count) << c.what;
  }
}

TEST_F(LoadFixture, IndexesStayAcrossDetachAttachAndFullRefresh) {
  ScratchDir dir;
  LoopDisk a(dir, "a.img");
  LoopDisk b(dir, "b.img");
  ASSERT_TRUE(a.loop->ok() && b.loop->ok());
  orvik::FullRefresh();
  const unsigned a_disk = IndexOf(orvik::DisksMap, a.loop->path());
  const unsigned a_vol = IndexOf(orvik::VolumesMap, a.loop->Partition(2));
  const unsigned b_disk = IndexOf(orvik::DisksMap, b.loop->path());
  ASSERT_NE(a_disk, 0u);
  ASSERT_NE(a_vol, 0u);
  ASSERT_NE(b_disk, 0u);

  const std::string b_path = b.loop->path();
  const std::string b_backing = "/sys/block/" + b.loop->name() + "/loop/backing_file";
  b.loop->Detach();
  // Other programs may attach the freed device again (and let it go) while a
  // refresh runs: a refresh counts only when the device stayed free from
  // before it began until after it ended, and one such refresh must drop it.
  bool dropped = false, counted = false;
  for (int attempt = 0; attempt < 10 && !dropped; ++attempt) {
    const bool free_before = access(b_backing.c_str(), F_OK) != 0;
    orvik::FullRefresh();
    EXPECT_EQ(IndexOf(orvik::DisksMap, a.loop->path()), a_disk);
    EXPECT_EQ(IndexOf(orvik::VolumesMap, a.loop->Partition(2)), a_vol);
    dropped = IndexOf(orvik::DisksMap, b_path) == 0;
    const bool free_after = access(b_backing.c_str(), F_OK) != 0;
    counted = counted || (free_before && free_after);
    if (!dropped) usleep(100000);
  }
  if (counted) {
    EXPECT_TRUE(dropped) << b_path << " stayed in the disk map after it was freed";
  }

  // NOTE: other programs attach and detach loop devices meanwhile, so the
  // exact index of a new disk is not fixed here (the merge cases pin it).
  LoopDisk c(dir, "c.img");
  ASSERT_TRUE(c.loop->ok());
  orvik::FullRefresh();
  EXPECT_EQ(IndexOf(orvik::DisksMap, a.loop->path()), a_disk);
  EXPECT_EQ(IndexOf(orvik::VolumesMap, a.loop->Partition(2)), a_vol);
  const unsigned c_disk = IndexOf(orvik::DisksMap, c.loop->path());
  EXPECT_NE(c_disk, 0u);
  EXPECT_NE(c_disk, a_disk);

  orvik::FullRefresh();
  EXPECT_EQ(IndexOf(orvik::DisksMap, a.loop->path()), a_disk);
  EXPECT_EQ(IndexOf(orvik::DisksMap, c.loop->path()), c_disk);
}

TEST_F(LoadFixture, WithoutDriverOnlyDrivesAreListed) {
  ScratchDir dir;
  LoopDisk a(dir, "a.img");
  ASSERT_TRUE(a.loop->ok());
  orvik::GlobQNSSessID = -1;
  EXPECT_TRUE(orvik::LoadMaps(orvik::DisksMap));
  EXPECT_TRUE(orvik::LoadMaps(orvik::VolumesMap));
  for (const auto& [i, v] : orvik::disks_ids) EXPECT_TRUE(v.is_cdrom || v.is_floppy) << v.dev_name;
  EXPECT_TRUE(orvik::vols_ids.empty());
}

}  // namespace
