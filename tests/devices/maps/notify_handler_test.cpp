// The library's own handlers: batch cancel and dedupe, the records they post, created volumes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/probe.h>
#include <orvik/quensa.h>
#include <orvik/startup.h>
#include <orvik/unix_vol_id.h>

#include "devices/maps/fake_driver.h"
#include "devices/driver/library_state.h"
#include "devices/maps/notify_handler.h"
#include "devices/probe/fake_system.h"
#include "devices/probe/kernel_lists.h"
#include "devices/probe/probe_caches.h"
#include "support/scratch.h"

namespace {

using orvik_test::Record;

struct Seen {
  std::mutex m;
  std::vector<std::string> records;
};
// Writes a record as type@arg1:arg2, so "3@250:16" is a type 3 record for device 250:16. The
// context must be a Seen that lives until the callback is unregistered.
void Collect(const quensa_message* r, void* context) {
  Seen* seen = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> g(seen->m);
  seen->records.push_back(std::to_string(r->type) + "@" + std::to_string(r->arg1) + ":" + std::to_string(r->arg2));
}

// Feeds records to the own handler without a driver connection (map loads
// then change nothing) on an ordinary system, with empty maps.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvik::GetBootMediaKind() == orvik::WindowsTypeMedia) GTEST_SKIP() << "runs on an ordinary system";
    orvik::InstanceStopped = false;
    orvik::GlobQNSSessID = -1;
    orvik::DevFSPresents = false;
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    // Once a 258 record has been seen, partition adds are handled differently. That memory
    // outlasts a test, so it is cleared here to keep the tests independent of their order.
    orvik::ResetChangeEventsSeenForTesting();
    ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Collect, &seen_));
  }
  void TearDown() override {
    // The library holds a pointer to seen_, so the callback must go before the fixture is
    // destroyed.
    LinuxEx::UnregisterQuensaCallBack(Collect);
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik::InstanceStopped = false;
  }
  // The handler gets a pointer and no count, so a default-made record is appended to mark the end
  // of the batch. The vector is taken by value for that reason.
  void Feed(std::vector<quensa_message> batch) {
    batch.push_back(quensa_message());
    orvik::LinexHandleQuensaNotify(batch.data(), nullptr);
  }
  std::vector<std::string> Posted() {
    std::lock_guard<std::mutex> g(seen_.m);
    return seen_.records;
  }
  Seen seen_;
};

// The numbers of a loop device this test attaches: a whole disk to the kernel.
struct OwnDisk {
  // Declared before loop so that it is destroyed after it: the device is detached first, then the
  // directory with its image goes.
  orvik_test::ScratchDir dir;
  std::unique_ptr<orvik_test::LoopDevice> loop;
  unsigned major = 0, minor = 0;
  OwnDisk() {
    orvik_test::MakeImage(dir.Join("d.img"), 1 << 20);
    loop = std::make_unique<orvik_test::LoopDevice>(dir.Join("d.img"));
    struct stat st;
    // On failure both numbers stay 0, so tests check loop->ok() before they use them.
    if (loop->ok() && stat(loop->path().c_str(), &st) == 0) {
      major = ::major(st.st_rdev);
      minor = ::minor(st.st_rdev);
    }
  }
};

TEST_F(HandlerTest, BatchCancelsVolumeAddAndRemoveAndDropsRepeats) {
  OwnDisk disk;
  ASSERT_TRUE(disk.loop->ok());
  const unsigned M = disk.major, m = disk.minor;
  // 250:1 is unknown to the kernel, so it counts as a volume.
  const auto start = std::chrono::steady_clock::now();
  Feed({Record(259, 250, 1), Record(260, 250, 1)});
  EXPECT_TRUE(Posted().empty()) << "an add cancelled by its remove is neither waited for nor posted";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // Type 258 is posted as type 3, and three equal records leave a single one.
  Feed({Record(258, M, m), Record(258, M, m), Record(258, M, m)});
  const std::string disk_changed = "3@" + std::to_string(M) + ":" + std::to_string(m);
  EXPECT_EQ(Posted(), std::vector<std::string>{disk_changed});

  // Disk adds and removes of a device that is not a volume are all handled, in order.
  seen_.records.clear();
  // Both 256 and 257 are posted as type 1, so the two expected strings are equal. Seeing both
  // proves that the repeat filter works on incoming records, not on posted ones.
  Feed({Record(256, M, m), Record(257, M, m)});
  const std::string disk_event = "1@" + std::to_string(M) + ":" + std::to_string(m);
  EXPECT_EQ(Posted(), (std::vector<std::string>{disk_event, disk_event}));

  // Only adds and removes cancel, and only against each other.
  seen_.records.clear();
  // The repeats are not next to each other and are still dropped, with the first occurrence
  // keeping its place. Type 261 is posted as 5, while 7 goes through unchanged.
  Feed({Record(261, 250, 2), Record(7, 1, 2), Record(261, 250, 2), Record(7, 1, 2)});
  EXPECT_EQ(Posted(), (std::vector<std::string>{"5@250:2", "7@1:2"}));
}

TEST_F(HandlerTest, PartitionAddPostsItsDiskChangeUntilTheSystemSendsChangeEvents) {
  // A disk at 250:16 with a volume at 250:17 that the maps know.
  UnixVolID disk(250, 16), volume(250, 17);
  disk.dev_name = "/dev/zzb";
  volume.dev_name = "/dev/zzb1";
  volume.media_level = 1;
  unsigned index = 0;
  orvik::AddToMap(disk, orvik::DisksMap, index);
  orvik::AddToMap(volume, orvik::VolumesMap, index);

  // No change event has been seen yet, so the add of the partition also posts a change of its
  // disk, and posts it first.
  Feed({Record(259, 250, 17)});
  EXPECT_EQ(Posted(), (std::vector<std::string>{"3@250:16", "2@250:17"}));
  seen_.records.clear();
  Feed({Record(258, 250, 16)});
  Feed({Record(259, 250, 17)});
  // The same list as before, but from other sources: the 3 now comes from the 258 record itself
  // and the add contributes only the 2. If the add still posted a disk change, there would be
  // three records.
  EXPECT_EQ(Posted(), (std::vector<std::string>{"3@250:16", "2@250:17"}));
}

TEST_F(HandlerTest, AddsAndRemovesReadTheStacksAfresh) {
  OwnDisk disk;
  ASSERT_TRUE(disk.loop->ok());
  probe_test::FakeSystem fake;
  // Drops answers remembered from earlier tests, which could hide the fake mdstat.
  orvik::ClearProbeCaches();
  fake.Node("/dev/md9", 9, 9);
  fake.File("/proc/mdstat", "md9 : active raid1 loop90[1] loop91[0]\n      1024 blocks [2/2] [UU]\n");
  const UnixVolID array(9, 9);
  Feed({Record(256, disk.major, disk.minor)});
  EXPECT_TRUE(orvik::is_MDArray(array)) << "an array assembled with the new disk is known at once";
  // The caches are deliberately not cleared here: the handler itself has to read the list again,
  // or the array would still be known below.
  fake.File("/proc/mdstat", "");
  Feed({Record(257, disk.major, disk.minor)});
  EXPECT_FALSE(orvik::is_MDArray(array)) << "and forgotten once it stopped with the disk's removal";
  orvik::ClearProbeCaches();
}

TEST_F(HandlerTest, IgnoresEverythingOnceStoppedAndPassesOtherTypes) {
  Feed({Record(4, 250, 3)});
  EXPECT_EQ(Posted(), std::vector<std::string>{"4@250:3"});
  orvik::InstanceStopped = true;
  // The list checked next still holds the one record from before the stop, so neither of these two
  // was posted.
  Feed({Record(4, 250, 3), Record(258, 250, 3)});
  EXPECT_EQ(Posted(), std::vector<std::string>{"4@250:3"});
}

// A user callback that waits for another thread using the maps: the handler
// must not hold the library mutex while it delivers.
std::atomic<bool> other_thread_got_maps{false};
// The join lets the callback return only after getDisks has finished. If the handler kept the
// library mutex while delivering, the two threads would wait for each other and the test would
// hang instead of failing.
void WaitsForGetDisks(const quensa_message*, void*) {
  std::thread other([] {
    orvik::getDisks();
    other_thread_got_maps = true;
  });
  other.join();
}

TEST_F(HandlerTest, CallbacksRunAfterTheLibraryMutexIsReleased) {
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(WaitsForGetDisks, nullptr));
  Feed({Record(4, 250, 3)});
  EXPECT_TRUE(other_thread_got_maps.load());
  // TearDown removes only Collect, so this callback has to be taken out here.
  LinuxEx::UnregisterQuensaCallBack(WaitsForGetDisks);
}

TEST_F(HandlerTest, CreatedVolumeIsEnteredOnceAndFoundAgain) {
  UnixVolID disk(250, 32);
  disk.dev_name = "/dev/zzc";
  unsigned disk_index = 0;
  orvik::AddToMap(disk, orvik::DisksMap, disk_index);
  unsigned first = 0, second = 0;
  ASSERT_TRUE(orvik::HandleVolCreateInt(disk_index, 2048, 4096, first));
  UnixVolID placeholder;
  ASSERT_TRUE(orvik::VolIDbyIndex(first, orvik::VolumesMap, placeholder));
  EXPECT_TRUE(placeholder.placeholder);
  EXPECT_EQ(placeholder.start_sector, 2048u);
  EXPECT_EQ(placeholder.sector_count, 4096u);
  // Sets a mark on the stored entry, so the second creation at the same place can be seen to clear
  // it while returning the same index.
  placeholder.excluded = 1;
  ASSERT_TRUE(orvik::UpdateMapItem(placeholder, orvik::VolumesMap, first));
  ASSERT_TRUE(orvik::HandleVolCreateInt(disk_index, 2048, 4096, second));
  EXPECT_EQ(first, second);
  ASSERT_TRUE(orvik::VolIDbyIndex(second, orvik::VolumesMap, placeholder));
  EXPECT_FALSE(placeholder.excluded);
  unsigned missing = 0;
  // No disk has this index, so the creation is refused.
  EXPECT_FALSE(orvik::HandleVolCreateInt(disk_index + 7, 0, 1, missing));
}

// A placeholder made over a loop device: its sector N is the disk's sector
// 2048 + N, and nothing outside its 4096 sectors is reached through it.
TEST_F(HandlerTest, PlaceholderTransfersLandAtItsPlacement) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("p.img");
  orvik_test::MakeRandomImage(image, 8 << 20, 1414);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  UnixVolID disk(::major(st.st_rdev), ::minor(st.st_rdev));
  disk.dev_name = loop.path();
  disk.DetectGeometry();
  ASSERT_EQ(disk.sector_count, 16384u);
  unsigned disk_index = 0, index = 0;
  orvik::AddToMap(disk, orvik::DisksMap, disk_index);
  ASSERT_TRUE(orvik::HandleVolCreateInt(disk_index, 2048, 4096, index));
  UnixVolID placeholder;
  ASSERT_TRUE(orvik::VolIDbyIndex(index, orvik::VolumesMap, placeholder));
  ASSERT_TRUE(placeholder.placeholder);

  // Reads sectors from the image file with dd instead of through the library, so the result shows
  // where the data really landed on the disk.
  const auto ImageSectors = [&](unsigned skip, unsigned count) {
    return orvik_test::RunToolOk({"dd", "if=" + image, "bs=512", "skip=" + std::to_string(skip),
                                  "count=" + std::to_string(count), "status=none"});
  };
  // These are the areas on both sides of the placeholder: disk sectors 0 to 2047, and 6144 up to
  // the last one, 16383.
  const std::string head = ImageSectors(0, 2048), after = ImageSectors(2048 + 4096, 16384 - 6144);
  // Taken before the write cases, because the first of them overwrites sector 2048.
  const std::string first_two = ImageSectors(2048, 2);
  std::vector<char> buffer(2 * 512);
  ASSERT_EQ(placeholder.OpInt(Fdisk::DiskOp::Read, 0, buffer.data(), 2).GetCode(), 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), first_two);

  struct Case {
    uint64_t sector;
    uint64_t count;
    bool ok;
  } cases[] = {
      {0, 1, true},
      {4095, 1, true},  // the placeholder's last sector
      {4095, 2, false},
      {4096, 1, false},
      {~uint64_t{0}, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes(c.count * 512, static_cast<char>(0x5A + c.sector % 7));
    EXPECT_EQ(placeholder.OpInt(Fdisk::DiskOp::Write, c.sector, bytes.data(), c.count).GetCode() == 0, c.ok)
        << c.sector << "+" << c.count;
    if (c.ok) {
      EXPECT_EQ(ImageSectors(2048 + static_cast<unsigned>(c.sector), 1), std::string(512, bytes[0])) << c.sector;
    }
  }
  EXPECT_EQ(ImageSectors(0, 2048), head) << "the disk's own first sectors stay as they were";
  EXPECT_EQ(ImageSectors(2048 + 4096, 16384 - 6144), after);
  // The record of open devices is kept by device numbers. A later loop device may get the same
  // ones, so the record must not stay behind.
  orvik::resources.EraseUnixVolIDResources(disk.major, disk.minor);
}

// A result of 0 stands for "not found", whether the name is missing, is only the beginning of a
// longer word as in marvdevx, or the file does not exist.
TEST(MarvdevMajor, FoundByTheLastWordOfALine) {
  orvik_test::ScratchDir dir;
  struct Case {
    const char* text;
    unsigned major;
  } cases[] = {
      {"Character devices:\n  1 mem\n\nBlock devices:\n  7 loop\n253 marvdev\n254 virtblk\n", 253},
      {"Block devices:\n  7 loop\n253 marvdevx\n", 0},
      {"Block devices:\n  7 loop\n", 0},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // it is read. Opening it also empties what the previous case wrote.
    std::ofstream(dir.Join("devices")) << c.text;
    EXPECT_EQ(orvik::ReadMarvdevMajor(dir.Join("devices").c_str()), c.major) << c.text;
  }
  EXPECT_EQ(orvik::ReadMarvdevMajor(dir.Join("absent").c_str()), 0u);
}

}  // namespace
