// Copies between a partition and its own whole disk on a real loop device: refused where they overlap, done where they do not; the device-tree reading behind them refuses garbage.
#include <orvik/engine.h>

#include "engine/engine_errors.h"
#include "engine/progress.h"
#include "engine/storage_identity.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvik_test::LoopDevice;
using orvik_test::Md5OfFile;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// The disk: 64 MiB, partition 1 at 4 MiB and partition 2 at 32 MiB, 16 MiB each.
constexpr uint64_t kDiskSectors = 131072;
constexpr uint64_t kP1 = 8192;
constexpr uint64_t kP2 = 65536;
constexpr uint64_t kPartSectors = 32768;

// Which device of the disk a side of the copy names.
enum Device { kDisk, kPart1, kPart2 };

struct CopyCase {
  const char* name;
  Device from;
  uint64_t from_start, from_size;
  Device to;
  uint64_t to_start, to_size;
  // Where the source bytes land on the disk (512-byte sectors), as dd would put them.
  uint64_t read_at, write_at, count;
  // The two areas share sectors: a copy under two names is refused then.
  bool overlapping;
};

// Up by 4 MiB: as far as a copy can read ahead of its writes on two disks, so
// a copy that took the partition and the disk for two disks corrupts it.
const CopyCase kCopies[] = {
    {"partition up into its own disk", kPart1, 0, 0, kDisk, kP1 + 8192, kPartSectors, kP1, kP1 + 8192, kPartSectors,
     true},
    {"disk range up into its partition", kDisk, kP1 - 8192, kPartSectors, kPart1, 0, 0, kP1 - 8192, kP1,
     kPartSectors, true},
    {"partition down onto its own disk", kPart1, 0, 0, kDisk, kP1 - 4096, kPartSectors, kP1, kP1 - 4096,
     kPartSectors, true},
    {"inside the partition up through the disk", kDisk, kP1 + 2048, 16384, kPart1, 6144, 16384, kP1 + 2048, kP1 + 6144,
     16384, true},
    {"partition to the disk's other partition", kPart1, 0, 0, kPart2, 0, 0, kP1, kP2, kPartSectors, false},
    {"partition to the disk's free space after it", kPart1, 0, 0, kDisk, kP2 + kPartSectors, kPartSectors, kP1,
     kP2 + kPartSectors, kPartSectors, false},
};

class WholeDiskCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDisk(); }

  // A disk image of random bytes with the two partitions in its table.
  void MakeDisk() {
    image_ = dir_.Join("disk.img");
    orvik_test::MakeRandomImage(image_, kDiskSectors * 512, 41);
    RunToolOk({"sfdisk", "--quiet", image_}, "label: dos\n" + std::to_string(kP1) + "," + std::to_string(kPartSectors) +
                                                 ",L\n" + std::to_string(kP2) + "," + std::to_string(kPartSectors) +
                                                 ",L\n");
  }

  // Attaches the image with its partitions (added by hand when the kernel
  // does not read the table itself). False when the nodes never show up.
  bool Attach() {
    LoopDevice::Options options;
    options.partitions = true;
    loop_.reset(new LoopDevice(image_, options));
    if (!loop_->ok()) return false;
    if (access(loop_->Partition(1).c_str(), F_OK) != 0) RunTool({"partx", "-a", loop_->path()});
    for (int i = 0; i < 100; ++i) {
      if (IsBlock(loop_->Partition(1)) && IsBlock(loop_->Partition(2))) return true;
      usleep(50000);
    }
    return false;
  }

  static bool IsBlock(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  }

  std::string PathOf(Device d) const {
    return d == kDisk ? loop_->path() : loop_->Partition(d == kPart1 ? 1 : 2);
  }

  // A copy of the image with `count` sectors from `read_at` written at `write_at`, as dd does it.
  std::string Reference(uint64_t read_at, uint64_t write_at, uint64_t count) {
    const std::string original = dir_.Join("original.img"), ref = dir_.Join("reference.img");
    RunToolOk({"cp", image_, original});
    RunToolOk({"cp", image_, ref});
    RunToolOk({"dd", "if=" + original, "of=" + ref, "bs=512", "skip=" + std::to_string(read_at),
               "seek=" + std::to_string(write_at), "count=" + std::to_string(count), "conv=notrunc", "status=none"});
    unlink(original.c_str());
    return ref;
  }

  ScratchDir dir_;
  std::string image_;
  std::unique_ptr<LoopDevice> loop_;
};

TEST_F(WholeDiskCopyTest, CopiesBetweenAPartitionAndItsDiskEqualDdOrAreRefusedWhereTheyOverlap) {
  for (const CopyCase& c : kCopies) {
    SCOPED_TRACE(c.name);
    MakeDisk();  // a fresh disk for every case
    const std::string ref = c.overlapping ? dir_.Join("unchanged.img") : Reference(c.read_at, c.write_at, c.count);
    if (c.overlapping) RunToolOk({"cp", image_, ref});
    if (!Attach()) {
      loop_.reset();
      GTEST_SKIP() << "the loop device's partitions did not appear";
    }
    const orvik::VolumeLocation from{PathOf(c.from), c.from_start, c.from_size, 0};
    const orvik::VolumeLocation to{PathOf(c.to), c.to_start, c.to_size, 0};
    // Written data reaches the device at once, as it would in a long copy:
    // a copy that read through one node while writing through the other
    // would then read what it has already overwritten.
    std::atomic<bool> done{false};
    const int written_fd = open(to.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(written_fd, 0);
    std::thread flusher([&] {
      while (!done) fdatasync(written_fd);
    });
    EXPECT_EQ(orvik::CopyVolume(from, to, {}).GetCode(), c.overlapping ? resizer::kWriteErrorCode : 0);
    done = true;
    flusher.join();
    close(written_fd);
    loop_.reset();
    EXPECT_EQ(Md5OfFile(image_), Md5OfFile(ref));
  }
}

// Asks for cancellation as soon as the copy reports it has written something.
class CancelOnFirstReport : public resizer::ProgressSink {
 public:
  explicit CancelOnFirstReport(std::atomic<bool>& cancel) : cancel_(cancel) {}
  void Report(uint32_t, uint32_t, uint64_t bytes_done, uint64_t) override {
    if (bytes_done != 0) cancel_ = true;
  }

 private:
  std::atomic<bool>& cancel_;
};

TEST_F(WholeDiskCopyTest, MoveOfAPartitionsAreaOnItsDiskIsNeverCancelledHalfWay) {
  // An interrupted overlapping move leaves neither the old nor the new volume
  // whole, so the cancel flag is not heeded once the move has begun; before
  // its first write it stops, and nothing has changed.
  const std::string ref = Reference(kP1, kP1 + 8192, kPartSectors);
  const std::string before = Md5OfFile(image_);
  ASSERT_TRUE(Attach());
  std::atomic<bool> stop{true};
  orvik::OperationControl stopped;
  stopped.cancel = &stop;
  EXPECT_EQ(orvik::CopyVolume({loop_->path(), kP1, kPartSectors, 0}, {loop_->path(), kP1 + 8192, kPartSectors, 0},
                              stopped)
                .GetCode(),
            resizer::kCanceledCode);
  loop_.reset();
  EXPECT_EQ(Md5OfFile(image_), before);
  ASSERT_TRUE(Attach());
  std::atomic<bool> cancel{false};
  CancelOnFirstReport sink(cancel);
  orvik::OperationControl control;
  control.cancel = &cancel;
  control.progress = &sink;
  EXPECT_EQ(orvik::CopyVolume({loop_->path(), kP1, kPartSectors, 0}, {loop_->path(), kP1 + 8192, kPartSectors, 0},
                              control)
                .GetCode(),
            0);
  loop_.reset();
  EXPECT_EQ(Md5OfFile(image_), Md5OfFile(ref));
}

TEST_F(WholeDiskCopyTest, AreaBeyondThePartitionIsRefusedAndNothingIsWritten) {
  const std::string before = Md5OfFile(image_);
  ASSERT_TRUE(Attach());
  // Inside the disk but longer than partition 1: the tail would land on what follows it.
  EXPECT_EQ(orvik::CopyVolume({loop_->path(), 0, kPartSectors + 8, 0}, {loop_->Partition(1), 0, kPartSectors + 8, 0}, {})
                .GetCode(),
            resizer::kInvalidPartitionSizeCode);
  EXPECT_EQ(orvik::CopyVolume({loop_->Partition(1), 0, 0, 0}, {loop_->Partition(2), kPartSectors + 1, 0, 0}, {})
                .GetCode(),
            resizer::kInvalidPartitionSizeCode);
  EXPECT_EQ(orvik::CopyVolume({loop_->Partition(1), 16, kPartSectors, 0}, {loop_->path(), 0, 0, 0}, {}).GetCode(),
            resizer::kInvalidPartitionSizeCode);
  loop_.reset();
  EXPECT_EQ(Md5OfFile(image_), before);
}

TEST_F(WholeDiskCopyTest, RealDeviceTreeGivesThePartitionsPlaceAndTheDisksNode) {
  ASSERT_TRUE(Attach());
  struct stat disk, part;
  ASSERT_EQ(stat(loop_->path().c_str(), &disk), 0);
  ASSERT_EQ(stat(loop_->Partition(2).c_str(), &part), 0);
  resizer::BlockPlacement p;
  bool known = false;
  ASSERT_EQ(resizer::ResolveBlockPlacement(major(part.st_rdev), minor(part.st_rdev), p, known).GetCode(), 0);
  ASSERT_TRUE(known);
  EXPECT_TRUE(p.partition);
  EXPECT_EQ(p.start, kP2);
  EXPECT_EQ(p.size, kPartSectors);
  EXPECT_EQ(makedev(p.disk_major, p.disk_minor), disk.st_rdev);
  EXPECT_EQ(resizer::FindBlockNode(p.disk_major, p.disk_minor), loop_->path());

  resizer::BlockPlacement a, b;
  bool shared = false;
  ASSERT_EQ(resizer::OnOneWholeDisk(loop_->Partition(1), loop_->path(), a, b, shared).GetCode(), 0);
  EXPECT_TRUE(shared);
  ASSERT_EQ(resizer::OnOneWholeDisk(loop_->path(), loop_->path(), a, b, shared).GetCode(), 0);
  EXPECT_FALSE(shared);  // one node: the same-storage case
  ASSERT_EQ(resizer::OnOneWholeDisk(image_, loop_->path(), a, b, shared).GetCode(), 0);
  EXPECT_FALSE(shared);  // a regular file
}

// A fake device tree: a disk 7:0 ("loop7") with one partition 259:0 ("loop7p1").
class FakeDeviceTree : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // Builds the tree afresh in a new folder.
  void Reset() {
    sys_.reset(new ScratchDir());
    for (const char* d : {"dev", "dev/block", "devices", "devices/virtual", "devices/virtual/block", kDiskDir,
                          kPartDir, "nodes"})
      ASSERT_EQ(mkdir(Join(d).c_str(), 0755), 0) << d;
    ASSERT_EQ(symlink("../../devices/virtual/block/loop7", Join("dev/block/7:0").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/virtual/block/loop7/loop7p1", Join("dev/block/259:0").c_str()), 0);
    Write(std::string(kDiskDir) + "/dev", "7:0\n");
    Write(std::string(kPartDir) + "/dev", "259:0\n");
    Write(std::string(kPartDir) + "/partition", "1\n");
    Write(std::string(kPartDir) + "/start", "2048\n");
    Write(std::string(kPartDir) + "/size", "16384\n");
  }

  std::string Join(const std::string& name) const { return sys_->Join(name); }
  const std::string& Root() const { return sys_->path(); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(Join(name)) << text; }

  Common::Error Resolve(resizer::BlockPlacement& p, bool& known) {
    return resizer::ResolveBlockPlacement(259, 0, p, known, Root());
  }

  static constexpr const char* kDiskDir = "devices/virtual/block/loop7";
  static constexpr const char* kPartDir = "devices/virtual/block/loop7/loop7p1";
  std::unique_ptr<ScratchDir> sys_;
};

TEST_F(FakeDeviceTree, PartitionResolvesToItsDiskAndPlace) {
  resizer::BlockPlacement p;
  bool known = false;
  ASSERT_EQ(Resolve(p, known).GetCode(), 0);
  EXPECT_TRUE(known);
  EXPECT_TRUE(p.partition);
  EXPECT_EQ(p.disk_major, 7u);
  EXPECT_EQ(p.disk_minor, 0u);
  EXPECT_EQ(p.start, 2048u);
  EXPECT_EQ(p.size, 16384u);
  ASSERT_EQ(resizer::ResolveBlockPlacement(7, 0, p, known, Root()).GetCode(), 0);
  EXPECT_TRUE(known);
  EXPECT_FALSE(p.partition);
  EXPECT_EQ(p.disk_minor, 0u);
  // A device the tree does not list: nothing known, no error.
  ASSERT_EQ(resizer::ResolveBlockPlacement(8, 16, p, known, Root()).GetCode(), 0);
  EXPECT_FALSE(known);
}

TEST_F(FakeDeviceTree, GarbageValuesAreRefused) {
  const uint64_t too_many_units = UINT64_MAX / 512 + 1;
  struct Case {
    const char* file;  // under the partition's folder, or "disk/..." under the disk's
    std::string text;
  } cases[] = {
      {"start", "12x\n"},
      {"start", "-1\n"},
      {"start", ""},
      {"start", "\n"},
      {"start", "99999999999999999999999\n"},
      {"start", std::to_string(too_many_units) + "\n"},
      {"start", std::string(100, '1')},
      {"size", "16384 \n"},
      {"size", std::to_string(UINT64_MAX / 512 - 2047) + "\n"},  // start + size past 64 bits of bytes
      {"dev", "259:1\n"},                                         // describes another device
      {"dev", "259\n"},
      {"disk/dev", "7:\n"},
      {"disk/dev", "4294967296:0\n"},
      {"disk/dev", "259:0\n"},  // its own parent
      {"disk/partition", "1\n"},  // the parent is a partition too
  };
  for (const Case& c : cases) {
    Reset();
    const std::string file = c.file;
    const std::string path = file.compare(0, 5, "disk/") == 0 ? std::string(kDiskDir) + "/" + file.substr(5)
                                                              : std::string(kPartDir) + "/" + file;
    Write(path, c.text);
    resizer::BlockPlacement p;
    bool known = false;
    EXPECT_NE(Resolve(p, known).GetCode(), 0) << c.file << " = \"" << c.text << "\"";
  }
}

TEST_F(FakeDeviceTree, MissingFilesAndDanglingLinksAreRefused) {
  for (const char* file : {"start", "size", "dev"}) {
    Reset();
    ASSERT_EQ(unlink(Join(std::string(kPartDir) + "/" + file).c_str()), 0);
    resizer::BlockPlacement p;
    bool known = false;
    EXPECT_NE(Resolve(p, known).GetCode(), 0) << file;
  }
  ASSERT_EQ(symlink("../../devices/virtual/block/gone", Join("dev/block/259:5").c_str()), 0);
  resizer::BlockPlacement p;
  bool known = false;
  EXPECT_NE(resizer::ResolveBlockPlacement(259, 5, p, known, Root()).GetCode(), 0);
}

TEST_F(FakeDeviceTree, NodeNameFromTheTreeMustBeABlockNodeOfThatNumber) {
  const std::string nodes = Join("nodes");
  for (const char* name : {"loop7", "../../etc/passwd", "/dev/loop7", "", "a/../b"}) {
    Write(std::string(kDiskDir) + "/uevent", std::string("MAJOR=7\nMINOR=0\nDEVNAME=") + name + "\nDEVTYPE=disk\n");
    EXPECT_EQ(resizer::FindBlockNode(7, 0, Root(), nodes), "") << name;
  }
  // A regular file under the given name is no node.
  Write("nodes/loop7", "x");
  EXPECT_EQ(resizer::FindBlockNode(7, 0, Root(), nodes), "");
}

TEST(AreaOnDisk, PartitionPlacesInTheDisksOwnSectors) {
  struct Case {
    bool partition;
    uint64_t start, size;  // 512-byte units
    uint32_t sector_size;
    uint64_t sector_count;
    bool ok;
    uint64_t area_start, area_size;
  } cases[] = {
      {false, 0, 0, 512, 1000, true, 0, 1000},
      {false, 0, 0, 4096, 1000, true, 0, 1000},
      {true, 2048, 16384, 512, 100000, true, 2048, 16384},
      {true, 2048, 16384, 4096, 100000, true, 256, 2048},
      {true, 2048, 16383, 4096, 100000, true, 256, 2047},     // a partial last sector is left out
      {true, 2049, 16384, 4096, 100000, false, 0, 0},         // no whole sector
      {true, 2048, 16384, 512, 10000, true, 2048, 7952},      // cut at the disk's end
      {true, 10000, 16384, 512, 10000, false, 0, 0},          // starts at the end
      {true, 1u << 30, 8, 4096, 1000, false, 0, 0},           // starts beyond it
      {true, 2048, 0, 512, 10000, false, 0, 0},               // empty
      {true, 2048, 4, 4096, 10000, false, 0, 0},              // less than a sector
      {true, 0, UINT64_MAX / 512, 512, UINT64_MAX / 512, true, 0, UINT64_MAX / 512},
      {true, 2048, 16384, 1000, 100000, false, 0, 0},         // sector size no multiple of 512
  };
  for (const Case& c : cases) {
    resizer::BlockPlacement p;
    p.partition = c.partition;
    p.start = c.start;
    p.size = c.size;
    resizer::DiskArea area;
    const Common::Error e = resizer::AreaOnDisk(p, c.sector_size, c.sector_count, area);
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.size) + " @" + std::to_string(c.sector_size));
    if (!c.ok) {
      EXPECT_EQ(e.GetCode(), resizer::kInvalidPartitionSizeCode);
      continue;
    }
    ASSERT_EQ(e.GetCode(), 0);
    EXPECT_EQ(area.start, c.area_start);
    EXPECT_EQ(area.size, c.area_size);
  }
}

}  // namespace
