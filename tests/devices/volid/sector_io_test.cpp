// Sector reads and writes of a device record on loop devices, checked against dd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include "device_records.h"
#include "devices/volid/device_faults.h"
#include "support/scratch.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;

// Memory from posix_memalign has to go back through free; the default deleter would use delete.
struct FreeDeleter {
  void operator()(unsigned char* p) const { free(p); }
};
using AlignedBytes = std::unique_ptr<unsigned char, FreeDeleter>;

// The extra page leaves room to shift the pointer by a few bytes, as RequestsBeyondTheEndFail does
// with a buffer of exactly 8 sectors. The memory is not cleared, and the result is null when the
// allocation fails.
AlignedBytes AllocAligned(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, bytes + 4096) != 0) return nullptr;
  return AlignedBytes(static_cast<unsigned char*>(p));
}

// True when text holds exactly the n bytes at p (a short answer never
// reads past its end).
bool SameBytes(const unsigned char* p, size_t n, const std::string& text) {
  return text.size() == n && memcmp(p, text.data(), n) == 0;
}

// skip and count are in units of bs, so sector numbers fit as they are when bs is the sector size.
// iflag=direct goes around the page cache: the answer is what the device holds, not a page cached
// before a direct write. The device must accept bs as a direct transfer size.
std::string Dd(const std::string& device, unsigned bs, uint64_t skip, uint64_t count) {
  return RunToolOk({"dd", "if=" + device, "bs=" + std::to_string(bs), "skip=" + std::to_string(skip),
                    "count=" + std::to_string(count), "iflag=direct", "status=none"});
}

using orvik_test::ForgetDevice;
using orvik_test::RecordFor;

// One 256 MiB loop device over random bytes, shared by the suite.
class SectorIoTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so what one test writes is still on the device in the next. Tests
  // compare with a fresh Dd and not with the image as first made.
  static void SetUpTestSuite() {
    dir_ = new orvik_test::ScratchDir();
    image_ = dir_->Join("random.img");
    orvik_test::MakeRandomImage(image_, 256ull << 20, 20261227);
    loop_ = new orvik_test::LoopDevice(image_);
  }
  static void TearDownTestSuite() {
    if (loop_ && loop_->ok()) ForgetDevice(loop_->path());
    // The loop device goes before the directory that holds its image.
    delete loop_;
    delete dir_;
    loop_ = nullptr;
    dir_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests use loop_ without a
  // check of their own.
  void SetUp() override { ASSERT_TRUE(loop_ && loop_->ok()); }
  // The resources are kept by device number and outlive the records, so each test starts without
  // those of the one before. The entry may already be gone here, as after
  // ResourcesOutliveRecordsAndAreReplacedOnCreate.
  void TearDown() override { ForgetDevice(loop_->path()); }

  static orvik_test::ScratchDir* dir_;
  static std::string image_;
  static orvik_test::LoopDevice* loop_;
};
orvik_test::ScratchDir* SectorIoTest::dir_ = nullptr;
std::string SectorIoTest::image_;
orvik_test::LoopDevice* SectorIoTest::loop_ = nullptr;

struct Request {
  uint64_t sector;
  uint64_t count;
  unsigned misalign;  // bytes added to a page-aligned buffer address
};

const unsigned kSectorsPerPage = 4096 / 512;
// The device has 256 MiB / 512 = 524288 sectors. Lengths such as 64 * 8 + 3 = 515 run a few
// sectors over a multiple of 64 pages and leave an uneven rest, odd start sectors lie inside a
// page, and a misaligned buffer cannot be used for direct I/O as it is.
const Request kRequests[] = {
    {0, 1, 0},
    {1, 7, 0},
    {13, 1, 1},
    {4097, 7, 3},
    {33, 64 * kSectorsPerPage + 3, 0},
    {35, 64 * kSectorsPerPage + 3, 200},
    {524288 - 7, 7, 0},  // ends at the device's last sector
    {524288 - 1, 1, 5},
    {99, 3 * 64 * kSectorsPerPage + 11, 0},
};

TEST_F(SectorIoTest, RecordTakesSizeFromTheDevice) {
  UnixVolID vol = RecordFor(loop_->path());
  EXPECT_EQ(vol.GetSectorSize(), 512u);
  EXPECT_EQ(vol.sector_count, 524288u);
  EXPECT_EQ(vol.GetMediaLevel(), 0);
}

TEST_F(SectorIoTest, ReadsEqualDd) {
  UnixVolID vol = RecordFor(loop_->path());
  for (const Request& r : kRequests) {
    const size_t bytes = r.count * 512;
    AlignedBytes storage = AllocAligned(bytes + r.misalign);
    unsigned char* buffer = storage.get() + r.misalign;
    // The fill makes a read that reports success without moving all bytes differ from the random
    // data.
    memset(buffer, 0xA5, bytes);
    Common::Error e = vol.OpInt(Fdisk::DiskOp::Read, r.sector, buffer, r.count);
    ASSERT_EQ(e.GetCode(), 0) << r.sector << "+" << r.count;
    const std::string expected = Dd(loop_->path(), 512, r.sector, r.count);
    ASSERT_EQ(expected.size(), bytes);
    EXPECT_TRUE(SameBytes(buffer, bytes, expected)) << r.sector << "+" << r.count << " misalign " << r.misalign;
  }
}

TEST_F(SectorIoTest, WritesEqualDdAndLeaveNeighboursAlone) {
  UnixVolID vol = RecordFor(loop_->path());
  std::mt19937 rng(7);
  for (const Request& r : kRequests) {
    const size_t bytes = r.count * 512;
    // The sectors on both sides are taken before the write. An empty string means that the request
    // touches that edge of the device and has no neighbour there.
    const std::string before = r.sector > 0 ? Dd(loop_->path(), 512, r.sector - 1, 1) : "";
    const std::string after = r.sector + r.count < 524288 ? Dd(loop_->path(), 512, r.sector + r.count, 1) : "";
    AlignedBytes storage = AllocAligned(bytes + r.misalign);
    unsigned char* buffer = storage.get() + r.misalign;
    // The generator runs on from request to request, so each one writes different data, and the
    // fixed seed repeats the same bytes in the next run.
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(rng());
    ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Write, r.sector, buffer, r.count).GetCode(), 0) << r.sector << "+" << r.count;
    const std::string written = Dd(loop_->path(), 512, r.sector, r.count);
    ASSERT_EQ(written.size(), bytes);
    EXPECT_TRUE(SameBytes(buffer, bytes, written)) << r.sector << "+" << r.count;
    if (!before.empty()) {
      EXPECT_EQ(Dd(loop_->path(), 512, r.sector - 1, 1), before) << r.sector;
    }
    if (!after.empty()) {
      EXPECT_EQ(Dd(loop_->path(), 512, r.sector + r.count, 1), after) << r.sector;
    }
  }
  // What dd writes, the record reads back.
  const std::string pattern(7 * 512, 'q');
  // The pattern covers sectors 777 to 783; notrunc keeps dd from trying to cut its output.
  RunToolOk({"dd", "of=" + loop_->path(), "bs=512", "seek=777", "oflag=direct", "conv=notrunc", "status=none"},
            pattern);
  AlignedBytes back = AllocAligned(pattern.size());
  ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Read, 777, back.get(), 7).GetCode(), 0);
  EXPECT_TRUE(SameBytes(back.get(), pattern.size(), pattern));
}

TEST_F(SectorIoTest, PageAlignedPathRewritesWholePages) {
  UnixVolID vol = RecordFor(loop_->path());
  // Sectors 6 to 8 cross from the first page (0 to 7) into the second (8 to 15). Both pages have
  // to be read, patched and written back, so the expected 16 sectors are the old ones with just
  // these three replaced.
  const std::string pages_before = Dd(loop_->path(), 4096, 0, 2);
  AlignedBytes data = AllocAligned(3 * 512);
  memset(data.get(), 0x5C, 3 * 512);
  ASSERT_EQ(vol.PageAlignedRW(Fdisk::DiskOp::Write, 6, data.get(), 3).GetCode(), 0);
  std::string expected = pages_before;
  memset(&expected[6 * 512], 0x5C, 3 * 512);
  EXPECT_EQ(Dd(loop_->path(), 4096, 0, 2), expected);

  AlignedBytes back = AllocAligned(3 * 512 + 3);
  // The target is three bytes off alignment, so the page path cannot count on an aligned buffer of
  // the caller.
  ASSERT_EQ(vol.PageAlignedRW(Fdisk::DiskOp::Read, 6, back.get() + 3, 3).GetCode(), 0);
  EXPECT_EQ(memcmp(back.get() + 3, data.get(), 3 * 512), 0);
  // Whole pages and a tail through the same path.
  const uint64_t count = 64 * kSectorsPerPage + 5;
  AlignedBytes big = AllocAligned(count * 512);
  ASSERT_EQ(vol.PageAlignedRW(Fdisk::DiskOp::Read, 1001, big.get(), count).GetCode(), 0);
  EXPECT_TRUE(SameBytes(big.get(), count * 512, Dd(loop_->path(), 512, 1001, count)));
}

TEST_F(SectorIoTest, RequestsBeyondTheEndFail) {
  UnixVolID vol = RecordFor(loop_->path());
  const std::string last = Dd(loop_->path(), 512, 524287, 1);
  AlignedBytes buffer = AllocAligned(8 * 512);
  memset(buffer.get(), 0xEE, 8 * 512);
  // The two values choose the path: 0 goes straight to the device and 1 through the bounce buffer.
  // Both give the same error code for a read past the end, but a different text.
  for (unsigned misalign : {0u, 1u}) {
    // Two of the four sectors exist. The request fails as a whole instead of reporting a partial
    // success.
    EXPECT_NE(vol.OpInt(Fdisk::DiskOp::Read, 524288 - 2, buffer.get() + misalign, 4).GetCode(), 0);
    const Common::Error past_end = vol.OpInt(Fdisk::DiskOp::Read, 524288, buffer.get() + misalign, 1);
    EXPECT_EQ(past_end.GetCode(), 0x590001);
    Common::Utf16String text;
    past_end.GetText(text);
    const std::string expected = misalign ? "Aligned R/W operation has failed." : "Direct R/W operation has failed.";
    EXPECT_EQ(text, Common::Utf16String(expected.begin(), expected.end()));
    EXPECT_NE(vol.OpInt(Fdisk::DiskOp::Write, 524288, buffer.get() + misalign, 1).GetCode(), 0);
  }
  // A write that starts past the end never lands on the device's last sector.
  EXPECT_EQ(Dd(loop_->path(), 512, 524287, 1), last);
  // Byte positions that overflow 64 bits are refused, not wrapped.
  EXPECT_NE(vol.OpInt(Fdisk::DiskOp::Read, ~uint64_t{0} / 256, buffer.get(), 1).GetCode(), 0);
}

TEST_F(SectorIoTest, CountsOfFourGibibytesDoNotWrap) {
  // 2^32 + 512 bytes wrapped to 32 bits would be one sector and succeed.
  orvik_test::ScratchDir dir;
  orvik_test::MakeRandomImage(dir.Join("small.img"), 1 << 20, 3);
  orvik_test::LoopDevice small(dir.Join("small.img"));
  ASSERT_TRUE(small.ok());
  UnixVolID vol = RecordFor(small.path());
  const uint64_t count = (uint64_t{1} << 32) / 512 + 1;
  const size_t bytes = count * 512;
  // Takes more than 4 GiB of address space without reserving memory for it; a page becomes real
  // when it is touched.
  void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  EXPECT_NE(vol.OpInt(Fdisk::DiskOp::Read, 0, area, count).GetCode(), 0);
  EXPECT_NE(vol.OpInt(Fdisk::DiskOp::Write, 0, area, count).GetCode(), 0);
  munmap(area, bytes);
  ForgetDevice(small.path());
}

// An address range of `bytes` whose pages repeat the `period` bytes of one
// memory file, so a request of several GiB needs only `period` bytes of memory.
// What a read leaves in the file is, per position, the last byte read there.
class RepeatingBuffer {
 public:
  // Leaves base_ either null or pointing at a fully mapped range, so a user has to check get()
  // first. The period must be a multiple of the page size, because each further window starts at a
  // multiple of it and MAP_FIXED wants page-aligned addresses.
  RepeatingBuffer(size_t bytes, size_t period) : bytes_(bytes), period_(period) {
    fd_ = memfd_create("orvik-repeat", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(period)) != 0) return;
    // Claims the whole range first, without access rights, so that the MAP_FIXED calls below
    // replace pages of this claim and not somebody else's mappings.
    void* range = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(range);
    for (size_t at = 0; at < bytes; at += period) {
      // The last window may be shorter: 4 GiB + 512 bytes with a period of 64 MiB give 64 full
      // windows and one of 512 bytes.
      const size_t length = std::min(period, bytes - at);
      // The mapping has to be shared. With MAP_PRIVATE the first write through a window would give
      // it pages of its own, and the windows would no longer repeat one another.
      if (mmap(base_ + at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
        munmap(base_, bytes_);
        // Null tells the user of the failure and also keeps the destructor from unmapping the
        // range a second time.
        base_ = nullptr;
        return;
      }
    }
  }
  ~RepeatingBuffer() {
    if (base_) munmap(base_, bytes_);
    if (fd_ >= 0) close(fd_);
  }
  // A copy would unmap the same range and close the same descriptor twice.
  RepeatingBuffer(const RepeatingBuffer&) = delete;
  RepeatingBuffer& operator=(const RepeatingBuffer&) = delete;

  unsigned char* get() const { return base_; }  // bytes_ bytes; the first period_ are the file

 private:
  size_t bytes_, period_;
  int fd_ = -1;
  unsigned char* base_ = nullptr;
};

TEST(SectorIoLarge, TransfersBeyondFourGibibytesMoveEverySectorAndNothingElse) {
  // One request of 4 GiB + 512 bytes from an odd sector of a 4 GiB + 1 MiB
  // device. Cut to 32 bits it would move one sector; a short transfer must not
  // be finished through the device's last sector.
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("large.img");
  const uint64_t device_sectors = ((uint64_t{4} << 30) + (1 << 20)) / 512;
  orvik_test::RunToolOk({"truncate", "-s", std::to_string(device_sectors * 512), image});
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const uint64_t first = 1, count = (uint64_t{1} << 32) / 512 + 1;
  // count is 8388609, so the request covers sectors 1 to 8388609. after is then 8388610, and last
  // is 8390655.
  const uint64_t after = first + count, last = device_sectors - 1;
  auto sector_of = [&](uint64_t s) { return Dd(loop.path(), 512, s, 1); };
  // Marks three sectors outside the request: the one before it, the one after it and the last of
  // the device. Their letters must still be there after the write.
  for (const auto& [sector, fill] : {std::pair<uint64_t, char>{0, 'Z'}, {after, 'N'}, {last, 'L'}}) {
    RunToolOk({"dd", "of=" + loop.path(), "bs=512", "seek=" + std::to_string(sector), "oflag=direct",
               "conv=notrunc", "status=none"},
              std::string(512, fill));
  }

  const size_t period = 64u << 20;  // divides 4 GiB: request byte o holds pattern[o % period]
  RepeatingBuffer source(count * 512, period);
  ASSERT_TRUE(source.get());
  std::mt19937 rng(4242);
  for (size_t i = 0; i < period; i += 4) {
    const uint32_t v = rng();
    memcpy(source.get() + i, &v, 4);
  }
  const std::string pattern(reinterpret_cast<const char*>(source.get()), period);
  UnixVolID vol = RecordFor(loop.path());
  ASSERT_EQ(vol.sector_count, device_sectors);
  ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Write, first, source.get(), count).GetCode(), 0);

  EXPECT_EQ(sector_of(0), std::string(512, 'Z'));
  EXPECT_EQ(sector_of(after), std::string(512, 'N'));
  EXPECT_EQ(sector_of(last), std::string(512, 'L'));
  auto expected_run = [&](uint64_t sector, uint64_t n) {  // what the write put on sectors [sector, sector + n)
    std::string run;
    // Sector s holds the request bytes from (s - first) * 512 on. 512 divides the period, so
    // substr does not run over the end of the pattern.
    for (uint64_t s = sector; s < sector + n; ++s) run += pattern.substr(((s - first) * 512) % period, 512);
    return run;
  };
  EXPECT_EQ(Dd(loop.path(), 512, first, 16), expected_run(first, 16));
  EXPECT_EQ(Dd(loop.path(), 512, after - 16, 16), expected_run(after - 16, 16));  // across the 4 GiB mark

  // Read it back into a range whose period does not divide 4 GiB: each byte
  // of the memory file ends up holding the last request byte mapped onto it.
  const size_t read_period = period + 4096;
  RepeatingBuffer back(count * 512, read_period);
  ASSERT_TRUE(back.get());
  memset(back.get(), 0, read_period);
  ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Read, first, back.get(), count).GetCode(), 0);
  const uint64_t total = count * 512;
  // Mismatches are counted and checked once, since a shifted read would otherwise report millions
  // of failures.
  size_t wrong = 0;
  for (uint64_t p = 0; p < read_period; ++p) {
    // o is the largest request offset that maps onto file byte p. With a total of 10, a period of
    // 4 and p = 1 it is 1 + 8 / 4 * 4 = 9; for p = 2 it is 2 + 7 / 4 * 4 = 6. This holds for a
    // read that fills the buffer from low to high addresses.
    const uint64_t o = p + (total - 1 - p) / read_period * read_period;
    if (back.get()[p] != static_cast<unsigned char>(pattern[o % period])) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  ForgetDevice(loop.path());
}

TEST_F(SectorIoTest, OtherOperationsDoNothing) {
  UnixVolID vol = RecordFor(loop_->path());
  unsigned char canary[512];
  memset(canary, 0x11, sizeof canary);
  // OpInt answers these numbers with success and leaves the buffer alone, so the code 0 alone does
  // not prove that anything was transferred.
  for (int op : {0, 1, 4, 5, 7, 8, 1000}) {
    EXPECT_EQ(vol.OpInt(static_cast<Fdisk::DiskOp>(op), 0, canary, 1).GetCode(), 0) << op;
  }
  for (unsigned char c : canary) ASSERT_EQ(c, 0x11);
}

TEST_F(SectorIoTest, MissingDeviceFailsWithItsNumbers) {
  UnixVolID vol(7, 1000000);
  vol.dev_name = "/nonexistent/loop-node";
  // There is no device to take the size from, and the default is not a usable one.
  vol.sector_size = 512;
  unsigned char buffer[512];
  Common::Error e = vol.OpInt(Fdisk::DiskOp::Read, 0, buffer, 1);
  EXPECT_EQ(e.GetCode(), 0x590006);
  // The error carries the device numbers in a fixed order, major in token1 and minor in token2.
  EXPECT_EQ(e.GetNumber("token1"), 7u);
  EXPECT_EQ(e.GetNumber("token2"), 1000000u);
  Common::Utf16String text;
  e.GetText(text);
  const std::string expected = "Failed to open a volume with the given major and minor numbers.";
  EXPECT_EQ(text, Common::Utf16String(expected.begin(), expected.end()));
  // TearDown looks after the loop device alone, so this number pair is erased here.
  orvik::resources.EraseUnixVolIDResources(7, 1000000);
}

TEST_F(SectorIoTest, FirstWriteReopensReadWriteOnTheSameDescriptor) {
  UnixVolID vol = RecordFor(loop_->path());
  UnixVolIDResources* res = vol.GetResources();
  int fd = -1;
  {
    // The handle lives in a scope of its own and is gone before the write; just the descriptor's
    // number is kept for comparison.
    std::unique_ptr<DeviceObject> device = res->GetDevice();
    ASSERT_TRUE(device);
    fd = device->Descriptor();
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  }
  AlignedBytes data = AllocAligned(512);
  memset(data.get(), 0x77, 512);
  ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Write, 4242, data.get(), 1).GetCode(), 0);
  {
    std::unique_ptr<DeviceObject> device = res->GetDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->Descriptor(), fd);
    // fcntl cannot change the access mode of an open descriptor, so the old number with the new
    // mode means that a second open was moved onto it. Code that remembered the number can go on
    // using it. Such a move can drop the close-on-exec flag, which is why that is checked again.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(Dd(loop_->path(), 512, 4242, 1), std::string(512, 0x77));
  // After a close the device opens read-only again.
  EXPECT_TRUE(res->Close());
  std::unique_ptr<DeviceObject> device = res->GetDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(fcntl(device->Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(fcntl(device->Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SectorIoTest, ResourcesOutliveRecordsAndAreReplacedOnCreate) {
  int fd = -1;
  unsigned maj = 0, min = 0;
  {
    UnixVolID vol = RecordFor(loop_->path());
    maj = vol.GetMajor();
    min = vol.GetMinor();
    std::unique_ptr<DeviceObject> device = vol.GetResources()->GetDevice();
    ASSERT_TRUE(device);
    fd = device->Descriptor();
  }
  EXPECT_GE(fcntl(fd, F_GETFD), 0);  // still open: the record's copies are gone, the resources are not
  UnixVolID again = RecordFor(loop_->path());
  // Creating replaces the entry for this device number instead of handing back the present one, so
  // a resources pointer taken earlier must not be used after this call.
  UnixVolIDResources* fresh = orvik::resources.CreateUnixVolIDResources(again, -1);
  EXPECT_EQ(fresh, orvik::resources.GetUnixVolIDResources(maj, min));
  // Has to come before anything opens another file, because the freed number could be given out
  // again and the check would then find it open.
  EXPECT_LT(fcntl(fd, F_GETFD), 0);  // the old resources closed their descriptor
  EXPECT_TRUE(orvik::resources.EraseUnixVolIDResources(maj, min));
  // The second erase finds no entry and says so with false.
  EXPECT_FALSE(orvik::resources.EraseUnixVolIDResources(maj, min));
}

TEST_F(SectorIoTest, ConcurrentBouncedRequestsStaySeparate) {
  // Unaligned buffers share the device's one I/O buffer; its lock keeps the
  // threads' data apart.
  const uint64_t count = 64 * kSectorsPerPage + 9;
  auto worker = [&](unsigned id, bool* ok) {
    // Each thread has a record of its own, but all the records lead to the same resources, as
    // these are kept by device number.
    UnixVolID vol = RecordFor(loop_->path());
    AlignedBytes out = AllocAligned(count * 512 + 1);
    AlignedBytes in = AllocAligned(count * 512 + 1);
    // count is 521, so the threads start at 200000, 201042, 202084 and 203126 with 521 unused
    // sectors between their ranges. The requests do not overlap on the device, and a mix-up can
    // only come from shared memory.
    const uint64_t first = 200000 + id * 2 * count;
    *ok = true;
    for (unsigned round = 0; round < 4 && *ok; ++round) {
      // The fill differs for each thread and round, from 1 to 52, so data of another thread or of
      // an earlier round would be noticed.
      memset(out.get() + 1, static_cast<int>(id * 16 + round + 1), count * 512);
      *ok = vol.OpInt(Fdisk::DiskOp::Write, first, out.get() + 1, count).GetCode() == 0 &&
            vol.OpInt(Fdisk::DiskOp::Read, first, in.get() + 1, count).GetCode() == 0 &&
            memcmp(out.get() + 1, in.get() + 1, count * 512) == 0;
    }
  };
  // A plain array gives each thread an element of its own to write; a vector of bool packs its
  // values into shared words.
  bool ok[4] = {false, false, false, false};
  std::vector<std::thread> threads;
  for (unsigned id = 0; id < 4; ++id) threads.emplace_back(worker, id, &ok[id]);
  for (std::thread& t : threads) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

// A reload that retires the device's resources (the device is gone or
// resized) while a long transfer runs: the transfer keeps what it uses, on
// the direct path and through the bounce buffer, and moves the right bytes.
TEST_F(SectorIoTest, ConcurrentReloadDuringALongTransfer) {
  const uint64_t count = 131072;  // 64 MiB
  // 64 blocks of 1 MiB are the same 131072 sectors. They are read before the reloader starts.
  const std::string expected = Dd(loop_->path(), 1 << 20, 0, 64);
  for (unsigned misalign : {0u, 1u}) {
    UnixVolID vol = RecordFor(loop_->path());
    AlignedBytes in = AllocAligned(count * 512 + 1);
    std::atomic<bool> done{false};
    std::atomic<unsigned> reloads{0};
    std::thread reloader([&] {
      while (!done.load()) {
        orvik::resources.EraseUnixVolIDResources(vol.GetMajor(), vol.GetMinor());
        // reloads++ yields the old value, so the resources are erased in each round and created
        // again in every second one. The transfer thus runs against a missing entry as well as a
        // new one.
        if (reloads++ % 2 == 1) orvik::resources.CreateUnixVolIDResources(vol, -1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const Common::Error e = vol.OpInt(Fdisk::DiskOp::Read, 0, in.get() + misalign, count);
    // Set right after the transfer and before any check, so no failed check can leave the reloader
    // running or its thread unjoined.
    done = true;
    reloader.join();
    EXPECT_EQ(e.GetCode(), 0) << misalign;
    EXPECT_TRUE(SameBytes(in.get() + misalign, count * 512, expected)) << misalign;
    // With fewer than two rounds the read would have met hardly any reload, and its success would
    // show little.
    EXPECT_GT(reloads.load(), 1u);
  }
}

TEST(SectorIo4k, SectorSizeAndTransfersOn4096ByteSectors) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("4k.img");
  orvik_test::MakeRandomImage(image, 64ull << 20, 11);
  orvik_test::LoopDevice::Options options;
  options.sector_size = 4096;
  orvik_test::LoopDevice loop(image, options);
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  const std::string getss = RunToolOk({"blockdev", "--getss", loop.path()});
  // The tool ends its answer with a line feed, which is cut off before comparing.
  EXPECT_EQ(std::to_string(vol.GetSectorSize()), getss.substr(0, getss.find('\n')));
  EXPECT_EQ(vol.GetSectorSize(), 4096u);
  EXPECT_EQ(vol.physical_sector_size, 4096u);
  EXPECT_EQ(vol.sector_count, (64ull << 20) / 4096);
  // Sector numbers count 4096 bytes here, so the device ends at 16383, the last request. 64 + 3
  // sectors are again 64 pages and a rest.
  const Request requests[] = {{0, 1, 0}, {3, 7, 0}, {5, 64 + 3, 0}, {9, 64 + 3, 17}, {16384 - 1, 1, 1}};
  for (const Request& r : requests) {
    const size_t bytes = r.count * 4096;
    AlignedBytes storage = AllocAligned(bytes + r.misalign);
    unsigned char* buffer = storage.get() + r.misalign;
    ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Read, r.sector, buffer, r.count).GetCode(), 0) << r.sector;
    EXPECT_TRUE(SameBytes(buffer, bytes, Dd(loop.path(), 4096, r.sector, r.count))) << r.sector;
    // The sector number goes into the fill, so the requests write different data.
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(i * 7 + r.sector);
    ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Write, r.sector, buffer, r.count).GetCode(), 0) << r.sector;
    EXPECT_TRUE(SameBytes(buffer, bytes, Dd(loop.path(), 4096, r.sector, r.count))) << r.sector;
  }
  ForgetDevice(loop.path());
}

// True when the running kernel builds partitions from a table itself.
bool KernelReadsPartitionTables(const orvik_test::ScratchDir& dir) {
  const std::string image = dir.Join("probe.img");
  orvik_test::MakeImage(image, 4 << 20);
  RunToolOk({"sfdisk", "--quiet", image}, "label: dos\n,1MiB,L\n");
  orvik_test::LoopDevice::Options options;
  options.partitions = true;
  orvik_test::LoopDevice probe(image, options);
  return probe.ok() && access(("/sys/class/block/" + probe.name() + "p1").c_str(), F_OK) == 0;
}

bool InProcPartitions(const std::string& name) {
  const std::string text = RunToolOk({"cat", "/proc/partitions"});
  // The blank in front and the line feed behind make the whole name match: loop1p1 is not found
  // inside loop1p10.
  return text.find(" " + name + "\n") != std::string::npos;
}

TEST(PartitionTableReRead, NewPartitionAppearsAfterReRead) {
  orvik_test::ScratchDir dir;
  if (!KernelReadsPartitionTables(dir)) GTEST_SKIP() << "this kernel has no partition-table parsers";
  const std::string image = dir.Join("table.img");
  orvik_test::MakeImage(image, 16 << 20);
  orvik_test::LoopDevice::Options options;
  options.partitions = true;
  orvik_test::LoopDevice loop(image, options);
  ASSERT_TRUE(loop.ok());
  // The two options keep sfdisk from telling the kernel. The table is on the device but p1 is not
  // yet known, so its later appearance is the work of the re-read request.
  RunToolOk({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", loop.path()}, "label: dos\n,4MiB,L\n");
  EXPECT_FALSE(InProcPartitions(loop.name() + "p1"));
  UnixVolID vol = RecordFor(loop.path());
  EXPECT_EQ(vol.OpInt(Fdisk::DiskOp::RereadPartitionTable, 0, nullptr, 0).GetCode(), 0);
  EXPECT_TRUE(InProcPartitions(loop.name() + "p1"));
  ForgetDevice(loop.path());
}

}  // namespace

namespace {

TEST(SectorIoFallback, CommonPathSwitchesToWholePagesOnceTheyWork) {
  // A record that believes in 512-byte sectors on a 4096-byte-sector device:
  // direct I/O of single 512-byte sectors is refused, whole pages are not.
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("4k.img");
  orvik_test::MakeRandomImage(image, 8 << 20, 13);
  orvik_test::LoopDevice::Options options;
  options.sector_size = 4096;
  orvik_test::LoopDevice loop(image, options);
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  vol.sector_size = 512;
  // The count has to change together with the sector size, or the record would describe a device
  // of one eighth of its length.
  vol.sector_count = (8 << 20) / 512;
  vol.rw_method = &UnixVolID::CommonReadWriteOp;
  AlignedBytes buffer = AllocAligned(3 * 512);
  ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Read, 9, buffer.get(), 3).GetCode(), 0);
  // The request changes the record itself, so later requests start with whole pages and do not
  // repeat the refused attempt.
  EXPECT_EQ(vol.rw_method, &UnixVolID::PageAlignedRW);
  // Reads the image file without direct I/O, because Dd with 512-byte blocks would be refused on
  // this device.
  const auto ImageBytes = [&](unsigned skip, unsigned count) {
    return orvik_test::RunToolOk({"dd", "if=" + image, "bs=512", "skip=" + std::to_string(skip),
                                  "count=" + std::to_string(count), "status=none"});
  };
  EXPECT_TRUE(SameBytes(buffer.get(), 3 * 512, ImageBytes(9, 3)));
  // A copy carries the switched method; writes go through read-modify-write.
  UnixVolID copy = vol;
  memset(buffer.get(), 0x3C, 3 * 512);
  // Page 1 holds sectors 8 to 15. The write covers 9 to 11, so sector 8 and sectors 12 to 15 must
  // come back unchanged and make up the rest of the expected page.
  const std::string before = ImageBytes(8, 1);
  const std::string after = ImageBytes(12, 4);
  ASSERT_EQ(copy.OpInt(Fdisk::DiskOp::Write, 9, buffer.get(), 3).GetCode(), 0);
  EXPECT_EQ(Dd(loop.path(), 4096, 1, 1), before + std::string(3 * 512, 0x3C) + after);
  ForgetDevice(loop.path());
}

}  // namespace

namespace {

// A device whose size ends in a partial page (three sectors past the last
// whole page), whose kernel refuses every read that reaches into that page:
// the last-sector requests, served here from the image, must cover exactly
// the device's last three sectors, one each, whichever path reads.
class PartialPageDevice : public orvik::DeviceObjectFaults {
 public:
  // Rounds the size down to whole pages: 1048576 + 1536 bytes give a tail that starts at 1048576.
  PartialPageDevice(const std::string& image, uint64_t device_bytes)
      : image_(image), device_bytes_(device_bytes), tail_start_(device_bytes - device_bytes % 4096) {}
  // Returning false leaves the read to the real device; true means that result and errno set here
  // stand as the answer. A read inside the whole pages passes through, and one that starts in the
  // tail fails with EIO.
  bool PRead(int fd, void* buffer, unsigned length, long long offset, ssize_t& result) override {
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    if (end <= tail_start_) return false;
    if (static_cast<uint64_t>(offset) >= tail_start_) {
      errno = EIO;
      result = -1;
    } else {
      // A read that crosses into the tail comes back short, holding just the bytes of the whole
      // pages. The caller has to notice the short count and fetch the rest in another way.
      result = pread(fd, buffer, tail_start_ - static_cast<uint64_t>(offset), offset);
    }
    return true;
  }
  bool IOCtl(int, unsigned long request, void* argument, int& result) override {
    if (request != orvik::kBlkGetLastSect && request != orvik::kBlkSetLastSect) return false;
    auto* r = static_cast<orvik::LastSectorRequest*>(argument);
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before the decision to fail, so a refused request leaves a trace as well.
    requests_.push_back({r->distance, r->bytes});
    if (fail_last_sector_ || request != orvik::kBlkGetLastSect) {
      errno = EIO;
      result = -1;
      return true;
    }
    // distance counts sectors back from the end, 0 being the last one. For distance 2 the position
    // is 1050112 - 3 * 512 = 1048576, the first byte of the tail.
    const uint64_t at = device_bytes_ - (uint64_t{r->distance} + 1) * 512;
    const std::vector<uint8_t> bytes = orvik_test::ReadBytes(image_, at, r->bytes);
    memcpy(r->buffer, bytes.data(), bytes.size());
    result = 0;
    return true;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  // Changes the log and the failure switch under one lock, so a request sees both from before the
  // call or both from after it.
  void Clear(bool fail_last_sector) {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
    fail_last_sector_ = fail_last_sector;
  }

 private:
  std::string image_;
  uint64_t device_bytes_;
  uint64_t tail_start_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> requests_;
  bool fail_last_sector_ = false;
};

TEST(SectorIoLastSectors, FinalPartialPageIsReadThroughTheLastSectorRequests) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("partial.img");
  const uint64_t bytes = (1u << 20) + 3 * 512;
  orvik_test::MakeRandomImage(image, bytes, 2028);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  UnixVolID vol = RecordFor(loop.path());
  ASSERT_EQ(vol.sector_count, bytes / 512);
  PartialPageDevice device(image, bytes);
  // Installed after RecordFor, so the record still takes its size from the real device. The object
  // is registered by address and has to outlive the registration, which is undone at the end of
  // the test.
  orvik::SetDeviceObjectFaultsForTesting(&device);
  // The distances fall from 2 to 0, which is rising sector order, with one sector to a request.
  const std::vector<std::pair<uint32_t, uint32_t>> last_three = {{2, 512}, {1, 512}, {0, 512}};
  const std::vector<uint8_t> expected = orvik_test::ReadBytes(image, bytes - 5 * 512, 5 * 512);
  const struct {
    const char* what;
    UnixVolID::RWMethod method;
    unsigned misalign;
  } cases[] = {
      {"direct", &UnixVolID::DirectRW, 0},
      {"bounced", &UnixVolID::DirectRW, 1},
      {"whole pages", &UnixVolID::PageAlignedRW, 0},
  };
  AlignedBytes buffer = AllocAligned(8 * 512);
  for (const auto& c : cases) {
    vol.rw_method = c.method;
    device.Clear(false);
    memset(buffer.get(), 0xEE, 8 * 512);
    // The read covers sectors 2046 to 2050 of 2051. The first two belong to the last whole page
    // and come by an ordinary read; the other three lie in the tail.
    EXPECT_EQ(vol.OpInt(Fdisk::DiskOp::Read, vol.sector_count - 5, buffer.get() + c.misalign, 5).GetCode(), 0)
        << c.what;
    EXPECT_EQ(device.Requests(), last_three) << c.what;
    EXPECT_EQ(memcmp(buffer.get() + c.misalign, expected.data(), expected.size()), 0) << c.what;
    EXPECT_EQ(buffer.get()[c.misalign + 5 * 512], 0xEE) << c.what << ": nothing past the request";
    // A last-sector request that fails fails the read.
    device.Clear(true);
    EXPECT_NE(vol.OpInt(Fdisk::DiskOp::Read, vol.sector_count - 5, buffer.get() + c.misalign, 5).GetCode(), 0)
        << c.what;
    // Shows that the tail requests were reached, so the failure is not from a step before them.
    EXPECT_FALSE(device.Requests().empty()) << c.what;
  }
  orvik::SetDeviceObjectFaultsForTesting(nullptr);
  ForgetDevice(loop.path());
}

}  // namespace
