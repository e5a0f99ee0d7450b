// Opening devices, the links to the driver layer, write counters and mount points.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <zlib.h>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include "devices/volid/device_holder.h"
#include "devices/volid/identification.h"
#include "devices/volid/raw_binding.h"
#include "devices/volid/device_hooks.h"
#include "device_records.h"
#include "support/scratch.h"

namespace {

using orvik_test::ForgetDevice;
using orvik_test::RecordFor;

// Restores the default links when a test is done with its own.
class HooksGuard {
 public:
  // The hooks are reached through a reference that tests write to, so the copy has to be taken
  // before the first link is replaced. A guard built later would save the test's own links and put
  // those back.
  HooksGuard() : saved_(orvik::GetDeviceHooks()) {}
  // A failed ASSERT returns from the test body and still destroys its locals, so the links go back
  // on that way out as well. Without this, later tests in the same process would keep calling
  // CountUnlock or WatchBegin.
  ~HooksGuard() { orvik::GetDeviceHooks() = saved_; }

 private:
  orvik::DeviceHooks saved_;
};

// The hook is a free function and counts in this file-scope variable. The value lasts for the
// whole process, so a test has to zero it before its first request.
int unlock_calls = 0;
bool CountUnlock(const UnixVolID&) {
  ++unlock_calls;
  return true;
}

TEST(DeviceOpen, ProbingOpenWaitsForTheNodeAndReadsTheFirstPage) {
  orvik_test::ScratchDir dir;
  const std::string page_file = dir.Join("page");
  orvik_test::MakeRandomImage(page_file, 8192, 1);
  const std::string late = dir.Join("late");
  // The path comes into being about half a second after the open below has started, so a single
  // attempt would fail. A symlink gives the path and its readable content in one step, with no
  // moment at which a half-written file could be opened.
  std::thread maker([&] {
    usleep(500 * 1000);
    symlink(page_file.c_str(), late.c_str());
  });
  const int fd = ProbingOpen(late, O_RDONLY);
  // Joined before the checks, because the thread refers to page_file and late, and because
  // destroying a thread that is still joinable ends the process.
  maker.join();
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
  }
  // A node that opens but has no first page to read is no device.
  const std::string empty = dir.Join("empty");
  // 100 bytes are less than a 4096-byte page: the open itself works, and it is the read of the
  // first page that has to turn the result into -1.
  orvik_test::MakeImage(empty, 100);
  EXPECT_EQ(ProbingOpen(empty, O_RDONLY), -1);
  EXPECT_EQ(ProbingOpen(dir.Join("never"), O_RDONLY), -1);
}

TEST(DeviceOpen, CompositeVolumesReleaseTheFullLockOncePerWriteRun) {
  HooksGuard guard;
  orvik::GetDeviceHooks().unlock_full = CountUnlock;
  unlock_calls = 0;
  orvik_test::ScratchDir dir;
  orvik_test::MakeRandomImage(dir.Join("md.img"), 4 << 20, 2);
  orvik_test::LoopDevice loop(dir.Join("md.img"));
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  // Set by hand, since the record of a loop device is used here to play a composite volume.
  vol.composite_volume = 1;
  void* raw = nullptr;
  // Direct I/O needs memory aligned to the sector size; 4096 suits both 512-byte and 4096-byte
  // sectors.
  ASSERT_EQ(posix_memalign(&raw, 4096, 4096), 0);
  std::unique_ptr<void, decltype(&free)> buffer(raw, &free);
  memset(raw, 1, 4096);
  const Fdisk::DiskOp ops[] = {Fdisk::DiskOp::Write, Fdisk::DiskOp::Write, Fdisk::DiskOp::Read, Fdisk::DiskOp::Write};
  // The first write calls the hook and sets write_unlocked. The second finds it set and makes no
  // call. The read clears the flag, also without a call, so the last write has to call again: 1,
  // 1, 1, 2.
  const int expected_calls[] = {1, 1, 1, 2};
  const bool expected_flag[] = {true, true, false, true};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(vol.OpInt(ops[i], 8, raw, 8).GetCode(), 0) << i;
    EXPECT_EQ(unlock_calls, expected_calls[i]) << i;
    EXPECT_EQ(vol.write_unlocked, expected_flag[i]) << i;
  }
  ForgetDevice(vol);
}

int reread_begin_major = -1;
unsigned reread_wait = 0;
// The address returned here is a token. The code under test has to hand it back unchanged to
// WatchEnd, which ties the end of the watch to its beginning.
void* WatchBegin(unsigned major) {
  reread_begin_major = static_cast<int>(major);
  return &reread_begin_major;
}
// Records the wait instead of sleeping, so the test sees the 10000 ms that were asked for without
// spending them.
void WatchEnd(void* context, unsigned wait_ms) {
  EXPECT_EQ(context, &reread_begin_major);
  reread_wait = wait_ms;
}

TEST(DeviceOpen, PartitionTableReReadWatchesForTheDriversMessage) {
  HooksGuard guard;
  orvik::GetDeviceHooks().reread_begin = WatchBegin;
  orvik::GetDeviceHooks().reread_end = WatchEnd;
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("disk.img"), 4 << 20);
  orvik_test::LoopDevice::Options scanned;
  // The kernel accepts a re-read request on a loop device that has partition scanning switched on;
  // the device named plain below leaves it off and is refused.
  scanned.partitions = true;
  orvik_test::LoopDevice loop(dir.Join("disk.img"), scanned);
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  EXPECT_EQ(vol.PartTableReRead().GetCode(), 0);
  EXPECT_EQ(reread_begin_major, static_cast<int>(vol.GetMajor()));
  EXPECT_EQ(reread_wait, 10000u);
  // A volume record is not re-read at all.
  reread_begin_major = -1;
  // With media_level 1 the record no longer counts as a disk. The call still reports success, so
  // the -1 put back above is what shows that WatchBegin did not run.
  vol.media_level = 1;
  EXPECT_EQ(vol.PartTableReRead().GetCode(), 0);
  EXPECT_EQ(reread_begin_major, -1);
  ForgetDevice(vol);

  // A device without partitions refuses the request three times.
  orvik_test::LoopDevice plain(dir.Join("disk.img"));
  ASSERT_TRUE(plain.ok());
  UnixVolID unscanned = RecordFor(plain.path());
  // This operation moves no sectors, hence the null buffer and the count of 0.
  EXPECT_EQ(unscanned.OpInt(Fdisk::DiskOp::RereadPartitionTable, 0, nullptr, 0).GetCode(), 0x590009);
  ForgetDevice(unscanned);
}

TEST(DeviceOpen, WriteCounterFollowsTheKernelStatistics) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("w.img"), 4 << 20);
  orvik_test::LoopDevice loop(dir.Join("w.img"));
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  const int32_t before = vol.get_write_counter();
  // -1 is the answer on failure. It has to be ruled out here, or a failed first reading would let
  // the later greater-than check pass.
  ASSERT_GE(before, 0);
  void* raw = nullptr;
  ASSERT_EQ(posix_memalign(&raw, 4096, 4096), 0);
  std::unique_ptr<void, decltype(&free)> buffer(raw, &free);
  memset(raw, 3, 4096);
  ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Write, 0, raw, 8).GetCode(), 0);
  // One request can complete as several writes, so growth is asked for and not an exact step.
  EXPECT_GT(vol.get_write_counter(), before);
  EXPECT_EQ(UnixVolID(0, 0).get_write_counter(), -1);
  ForgetDevice(vol);
}

TEST(DeviceOpen, MountPointOfAMountedVolume) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("fs.img");
  orvik_test::MakeImage(image, 8 << 20);
  orvik_test::RunToolOk({"mke2fs", "-q", "-F", "-t", "ext2", image});
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  std::string point = "unchanged";
  // For an unmounted device the call returns 0 as well and leaves the string alone, so a caller
  // has to tell the two cases apart by the string, not by the result.
  EXPECT_EQ(vol.GetMountPoint(point), 0);
  EXPECT_EQ(point, "unchanged");
  // /proc/mounts writes blanks, tabs and backslashes of a path as octal escapes.
  for (const std::string name : {"mnt", "mnt with blanks", "tab\there\\"}) {
    const std::string target = dir.Join(name);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0) << name;
    orvik_test::Mount mount(loop.path(), target, "ext2");
    ASSERT_TRUE(mount.ok()) << name;
    point = "unchanged";
    EXPECT_EQ(vol.GetMountPoint(point), 0);
    EXPECT_EQ(point, target);
  }
  ForgetDevice(vol);
}

}  // namespace

namespace {

TEST(DeviceIdentification, GeometryChecksumAndSignatureFromTheFirstSector) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("mbr.img");
  orvik_test::MakeImage(image, 64 << 20);
  // The table is written to the image before the loop device is attached. The label-id is the
  // number expected below in mbr_signature.
  orvik_test::RunToolOk({"sfdisk", "--quiet", image}, "label: dos\nlabel-id: 0x1234abcd\n,16MiB,L\n,16MiB,L\n");
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  EXPECT_TRUE(orvik::DetectMbrGeometry(vol));
  const std::vector<uint8_t> first = orvik_test::ReadBytes(image, 0, 512);
  ASSERT_EQ(first.size(), 512u);
  // With a null buffer adler32 returns the start value of the checksum, so this is a plain
  // Adler-32 over all 512 bytes.
  EXPECT_EQ(vol.first_sector_checksum, adler32(adler32(0, nullptr, 0), first.data(), 512));
  EXPECT_EQ(vol.mbr_signature, 0x1234abcdu);
  EXPECT_NE(vol.GetMaxLocus().sector, 0);
  // head holds the highest head number, not a count, hence the + 1. With head 254 and sector 63 a
  // cylinder has 255 * 63 = 16065 sectors.
  EXPECT_EQ(vol.GetMaxLocus().cylinder, vol.sector_count / (vol.GetMaxLocus().head + 1u) / vol.GetMaxLocus().sector);
  ForgetDevice(vol);
}

TEST(DeviceIdentification, SizeFromTheKernelListStaysWhenBothSizeRequestsFail) {
  // A node that answers no block request (a plain file): neither size request
  // works, so the count the loader took from /proc/partitions must survive,
  // and the locus is the fallback one computed from it.
  orvik_test::ScratchDir dir;
  const std::string file = dir.Join("plain.img");
  orvik_test::MakeRandomImage(file, 1 << 20, 11);
  UnixVolID vol(4095, 0x21900);  // numbers no real device has
  vol.dev_name = file;
  // Ten cylinders of 16065 sectors and 77 more make 160727. The file itself has 2048 sectors, so a
  // count taken from the file would be noticed.
  vol.sector_count = 10 * 255 * 63 + 77;
  ASSERT_NE(orvik::resources.CreateUnixVolIDResources(vol, O_RDONLY), nullptr);
  // Checked first, so that the size requests below are known to meet an open node.
  ASSERT_TRUE(vol.GetResources()->GetDevice());
  vol.DetectGeometry();
  EXPECT_EQ(vol.sector_count, 10u * 255 * 63 + 77);
  EXPECT_EQ(vol.GetSectorSize(), 512u);
  EXPECT_EQ(vol.GetMaxLocus().sector, 63);
  EXPECT_EQ(vol.GetMaxLocus().head, 254);
  // 160727 / 16065 rounds down to 10: the 77 odd sectors are lost to the cylinder count but stay
  // in sector_count.
  EXPECT_EQ(vol.GetMaxLocus().cylinder, 10u);
  ForgetDevice(vol);
}

}  // namespace

namespace {

TEST(DeviceOpen, WriteToAReadOnlyDeviceFailsAndKeepsTheReader) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeRandomImage(dir.Join("ro.img"), 4 << 20, 9);
  orvik_test::LoopDevice::Options options;
  options.read_only = true;
  orvik_test::LoopDevice loop(dir.Join("ro.img"), options);
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  void* raw = nullptr;
  ASSERT_EQ(posix_memalign(&raw, 4096, 4096), 0);
  std::unique_ptr<void, decltype(&free)> buffer(raw, &free);
  memset(raw, 0x42, 4096);
  EXPECT_NE(vol.OpInt(Fdisk::DiskOp::Write, 0, raw, 8).GetCode(), 0);
  EXPECT_EQ(vol.OpInt(Fdisk::DiskOp::Read, 0, raw, 8).GetCode(), 0);
  const std::vector<uint8_t> original = orvik_test::ReadBytes(dir.Join("ro.img"), 0, 4096);
  ASSERT_EQ(original.size(), 4096u);
  // raw held the 0x42 fill of the refused write, so a read that reported success without moving
  // data would not match the random image.
  EXPECT_EQ(memcmp(raw, original.data(), 4096), 0);
  ForgetDevice(vol);
}

}  // namespace

namespace {

TEST(RawBinding, RefusedWithoutABlockDeviceOrAControlNode) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("file"), 4096);
  std::string path = dir.Join("file");
  EXPECT_EQ(orvik::BindRawDevice(path, -1), -1);
  // The path is passed as a string the call could change, so a refusal is checked to leave it as
  // it was.
  EXPECT_EQ(path, dir.Join("file"));
  std::string missing = dir.Join("missing");
  // The control number is not negative this time, so the refusal has to come from the path.
  EXPECT_EQ(orvik::BindRawDevice(missing, 3), -1);
  EXPECT_EQ(missing, dir.Join("missing"));
  orvik::UnbindRawDevice(-1);  // nothing to release
}

}  // namespace
