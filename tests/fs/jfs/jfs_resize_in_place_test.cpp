// JFS resize in place and moves over the volume's own sectors, on filled mkfs.jfs volumes: shrinks and a grow in place, moves either way by whole blocks and by parts of a block within one image, each checked clean by fsck.jfs through a loop device over the new placement with every file equal to the manifest; cancel, refusals and the boot area.
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_resize_fill_support.h"
#include "tests/fs/jfs/jfs_test_support.h"
#include "tests/support/cancel_sink.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using namespace resizer::jfs;
using orvik_test::Md5OfFile;
using orvik_test::RunTool;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolume = 128 * kMiB;

// A loop device over [start, start + size) bytes of the image, detached at the end.
class LoopPlacement {
 public:
  LoopPlacement(const std::string& image, uint64_t start, uint64_t size) {
    const orvik_test::ToolResult r = RunTool(
        {"losetup", "-f", "--show", "-o", std::to_string(start), "--sizelimit", std::to_string(size), image});
    if (r.status == 0) device_ = r.out.substr(0, r.out.find('\n'));
  }
  ~LoopPlacement() {
    if (!device_.empty()) (void)RunTool({"losetup", "-d", device_});
  }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// fsck.jfs -n -f of the placement, read through a loop device (a copy of
// its bytes where no loop device can be had).
int FsckPlacement(const std::string& image, uint64_t start, uint64_t size, const std::string& scratch) {
  orvik_test::ToolResult r;
  {
    LoopPlacement loop(image, start, size);
    if (!loop.device().empty()) r = RunTool({"fsck.jfs", "-n", "-f", loop.device()});
  }
  if (r.status != 0 && r.out.empty()) {
    orvik_test::WriteFile(scratch, orvik_test::ReadBytes(image, start, size));
    r = RunTool({"fsck.jfs", "-n", "-f", scratch});
  }
  EXPECT_EQ(r.status, 0) << r.out;
  // fsck.jfs -n names a secondary aggregate inode that is no true copy of
  // the primary, and still exits 0.
  EXPECT_EQ(r.out.find("not a correct redundant copy"), std::string::npos) << r.out;
  return r.status;
}

// The shared fixture: a filled 128 MiB volume with a marked boot area.
class JfsResizeInPlace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!orvik_test::HaveTool("mkfs.jfs")) return;
    dir_ = new orvik_test::ScratchDir;
    source_ = dir_->Join("filled.img");
    jfs_test::MakeJfs(source_, kVolume, "INPLACE");
    uint32_t first_data = 0, blocks = 0;
    {
      jfs_test::Checked c(source_);
      first_data = c.jfs->geometry().first_data_block;
      blocks = c.jfs->geometry().blocks;
    }
    jfs_test::AddFiles(source_, jfs_test::SpreadFiles(first_data, blocks), jfs_test::SpreadTreePage(first_data), 45);
    orvik_test::WriteBytes(source_, 1000, {'B', 'O', 'O', 'T'});
    manifest_ = new jfs_test::Manifest(jfs_test::ReadManifest(source_));
  }
  static void TearDownTestSuite() {
    delete manifest_;
    delete dir_;
    manifest_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "jfsutils missing";
  }
  // A fresh copy of the fixture at byte `at` of an image of `bytes`.
  std::string Fresh(const std::string& name, uint64_t at, uint64_t bytes) {
    const std::string image = dir_->Join(name);
    orvik_test::MakeImage(image, bytes);
    orvik_test::WriteBytes(image, at, orvik_test::ReadBytes(source_, 0, kVolume));
    return image;
  }
  // The volume at [start, start + size) bytes checks clean and holds every file.
  void ExpectSound(const std::string& image, uint64_t start, uint64_t size, const std::string& what) {
    EXPECT_EQ(FsckPlacement(image, start, size, dir_->Join("scratch.img")), 0) << what;
    EXPECT_EQ(jfs_test::ReadManifest(image, start), *manifest_) << what;
    EXPECT_EQ(orvik_test::ReadBytes(image, start + 1000, 4), (std::vector<uint8_t>{'B', 'O', 'O', 'T'})) << what;
  }

  static orvik_test::ScratchDir* dir_;
  static std::string source_;
  static jfs_test::Manifest* manifest_;
};

orvik_test::ScratchDir* JfsResizeInPlace::dir_ = nullptr;
std::string JfsResizeInPlace::source_;
jfs_test::Manifest* JfsResizeInPlace::manifest_ = nullptr;

TEST_F(JfsResizeInPlace, TheFixtureIsSound) {
  EXPECT_EQ(manifest_->size(), 7u);
  ExpectSound(source_, 0, kVolume, "fixture");
  const orvik_test::ToolResult check = RunTool({jfs_test::Orvik(), "check", source_});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Shrinks to 60 % and near the least size, a grow to twice the size: the
// same start, so the boot area is not even rewritten.
TEST_F(JfsResizeInPlace, ShrinksAndAGrowInPlaceKeepEveryFile) {
  const struct {
    const char* name;
    uint64_t bytes;
  } cases[] = {{"shrink to 60 %", kVolume * 6 / 10}, {"shrink to 17 MiB", 17 * kMiB}, {"grow x2", 2 * kVolume}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Fresh("in-place.img", 0, std::max(kVolume, c.bytes));
    // A boot area the resize must leave alone, byte for byte.
    const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, kBootAreaBytes);
    const orvik_test::ToolResult r = RunTool({jfs_test::Orvik(), "resize", image, "--size", std::to_string(c.bytes / 512)});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectSound(image, 0, c.bytes, c.name);
    EXPECT_EQ(orvik_test::ReadBytes(image, 0, kBootAreaBytes), boot);
    // What had to move did: the files past a shrink's end, the first file
    // under a grow's larger fixed area; the middle one stays.
    const jfs_test::Manifest now = jfs_test::ReadManifest(image);
    const char* moved = c.bytes > kVolume ? "first" : "end";
    EXPECT_NE(now.at(std::string("/") + moved).first_block, manifest_->at(std::string("/") + moved).first_block) << moved;
    if (c.bytes >= kVolume * 6 / 10) {
      EXPECT_EQ(now.at("/middle").first_block, manifest_->at("/middle").first_block);
    }
  }
}

// Within one image, the volume at 32 MiB moved over its own sectors by
// whole blocks and by parts of a block (the source shifted onto the
// destination's block grid first), forward and backward, keeping its size
// or changing it.
TEST_F(JfsResizeInPlace, MovesOverItsOwnSectors) {
  const uint64_t at = 32 * kMiB;
  const struct {
    const char* name;
    uint64_t to, size;
  } cases[] = {
      {"forward by one block", at + 4096, kVolume},
      {"forward by 40 MiB, shrunk to 100 MiB", at + 40 * kMiB, 100 * kMiB},
      {"backward by 24 MiB", at - 24 * kMiB, kVolume},
      {"backward by 3 blocks, grown to 180 MiB", at - 3 * 4096, 180 * kMiB},
      {"forward by a block and 3 sectors", at + 4096 + 3 * 512, kVolume},
      {"forward by 5 sectors, shrunk to 60 %", at + 5 * 512, kVolume * 6 / 10},
      {"backward by 7 sectors", at - 7 * 512, kVolume},
      {"backward by 10 MiB and a sector, grown to 150 MiB", at - 10 * kMiB - 512, 150 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Fresh("moved.img", at, 256 * kMiB);
    const orvik_test::ToolResult r =
        RunTool({jfs_test::Orvik(), "copy", image, image, "--start", std::to_string(at / 512), "--size",
                 std::to_string(kVolume / 512), "--to", std::to_string(c.to / 512), "--to-size",
                 std::to_string(c.size / 512)});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectSound(image, c.to, c.size, c.name);
  }
}

// A move over its own sectors runs to its end once it has begun; a copy
// elsewhere stops, its source clean and unchanged.
TEST_F(JfsResizeInPlace, CancelStopsACopyElsewhereButNotAMoveOverItself) {
  std::atomic<bool> cancel{false};
  orvik_test::CancelAfterFirstWrite sink(cancel);
  orvik::OperationControl control;
  control.cancel = &cancel;
  control.progress = &sink;
  const std::string image = Fresh("cancel.img", 0, kVolume);
  ASSERT_EQ(orvik::ResizeVolume({image, 0, 0, 0}, kVolume * 6 / 10 / 512, control).GetCode(), 0);
  EXPECT_TRUE(cancel.load());
  EXPECT_EQ(sink.last(), 1000u);
  ExpectSound(image, 0, kVolume * 6 / 10, "cancelled shrink in place");
  cancel = false;
  const std::string copy = Fresh("cancel-source.img", 0, kVolume), out = dir_->Join("cancel-out.img");
  const std::string copy_md5 = Md5OfFile(copy);
  orvik_test::MakeImage(out, kVolume);
  EXPECT_EQ(orvik::CopyVolume({copy, 0, 0, 0}, {out, 0, 0, 0}, control).GetCode(), 0x70022);
  EXPECT_EQ(Md5OfFile(copy), copy_md5);
  EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", copy}).status, 0);
}

// A volume whose files do not fit the new size is refused before anything
// is written, in place and moved over itself.
TEST_F(JfsResizeInPlace, ASizeTooSmallIsRefusedUnwritten) {
  const std::string image = dir_->Join("big.img");
  jfs_test::MakeJfs(image, 64 * kMiB, "BIG");
  uint32_t first_data = 0;
  {
    jfs_test::Checked c(image);
    first_data = c.jfs->geometry().first_data_block;
  }
  jfs_test::AddFiles(image, {{"big", {{0, first_data + 100, 5000}}, 5000 * 4096}}, 0, 7);
  ASSERT_EQ(RunTool({"fsck.jfs", "-n", "-f", image}).status, 0);
  orvik_test::RunToolOk({"truncate", "-s", std::to_string(96 * kMiB), image});
  const std::string md5 = Md5OfFile(image);
  const std::vector<std::vector<std::string>> runs = {
      {jfs_test::Orvik(), "resize", image, "--size", std::to_string(17 * kMiB / 512)},
      {jfs_test::Orvik(), "copy", image, image, "--size", std::to_string(64 * kMiB / 512), "--to",
       std::to_string(8 * kMiB / 512), "--to-size", std::to_string(17 * kMiB / 512)},
  };
  for (const auto& argv : runs) {
    const orvik_test::ToolResult r = RunTool(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Resize canceled: try JFS defragfs tool first"), std::string::npos) << r.err;
    EXPECT_EQ(Md5OfFile(image), md5);
  }
  // And 40 MiB in place takes it, its blocks read back as they were.
  const jfs_test::Manifest before = jfs_test::ReadManifest(image);
  ASSERT_EQ(RunTool({jfs_test::Orvik(), "resize", image, "--size", std::to_string(40 * kMiB / 512)}).status, 0);
  EXPECT_EQ(FsckPlacement(image, 0, 40 * kMiB, dir_->Join("scratch.img")), 0);
  EXPECT_EQ(jfs_test::ReadManifest(image), before);
}

}  // namespace

namespace {

// 156 inodes in five extents whose blocks run against their inode order
// (inodes 32-63 at block 3000, 64-95 at 5000, 96-127 at 1000, 128-159 at
// 7000): in a resize in place the destination numbers the extents that stay
// by their blocks, so the extent at 1000 is filled from the one at 3000
// before the inodes at 1000 are read, and they are rescued first. Directory
// pages hold the deepest directories' entries. The same volume shrunk,
// grown and moved: every file and directory kept.
TEST(JfsResizeInodeRescueOnAVolume, InodesAnExtentCoversBeforeTheyAreReadSurvive) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("tree.img");
  jfs_test::MakeJfs(source, kVolume, "RESCUE");
  // The root: 8 directories of 6 files and one directory of 11 files in a
  // directory page of its own; inodes 40 to 43 free, so every one after them
  // is renumbered.
  jfs_test::AddTree(source, {3000, 5000, 1000, 7000}, 9000, 4545, {{0, 8}, {6, 1}, {11, 0}}, {40, 41, 42, 43});
  const jfs_test::Manifest manifest = jfs_test::ReadManifest(source);
  ASSERT_EQ(manifest.size(), 152u);
  ASSERT_EQ(FsckPlacement(source, 0, kVolume, dir.Join("scratch.img")), 0);
  const struct {
    const char* name;
    uint64_t at, to, size;
  } cases[] = {
      {"shrink in place to 60 %", 0, 0, kVolume * 6 / 10},
      {"shrink in place to 17 MiB", 0, 0, 17 * kMiB},
      {"grow in place x2", 0, 0, 2 * kVolume},
      {"forward by 2 blocks", 0, 8192, kVolume},
      {"backward by 3 sectors", 32 * kMiB, 32 * kMiB - 1536, kVolume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("case.img");
    orvik_test::MakeImage(image, c.at + 2 * kVolume + 32 * kMiB);
    orvik_test::WriteBytes(image, c.at, orvik_test::ReadBytes(source, 0, kVolume));
    const orvik_test::ToolResult r =
        RunTool({jfs_test::Orvik(), "copy", image, image, "--start", std::to_string(c.at / 512), "--size",
                 std::to_string(kVolume / 512), "--to", std::to_string(c.to / 512), "--to-size",
                 std::to_string(c.size / 512)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FsckPlacement(image, c.to, c.size, dir.Join("scratch.img")), 0);
    const jfs_test::Manifest now = jfs_test::ReadManifest(image, c.to);
    EXPECT_EQ(now, manifest);
    // The inodes after the free ones are numbered anew, and every directory
    // entry (in the roots and in the directory pages, moved or rewritten
    // where they stay) names them so.
    size_t renumbered = 0;
    for (const auto& [path, entry] : now) renumbered += manifest.count(path) && manifest.at(path).inode != entry.inode;
    EXPECT_GT(renumbered, 0u);
  }
}

}  // namespace

namespace {

// 588 inodes in 19 extents copied to a 2 GiB volume, where the extents
// spread one to an allocation group: an inode map of more IAGs than its
// inode's root holds, with a tree page below the root in both aggregate
// inode tables.
TEST(JfsResizeCopyOfManyInodes, AnInodeMapWithATreePageChecksClean) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("many.img"), target = dir.Join("large.img");
  jfs_test::MakeJfs(source, kVolume, "MANY");
  std::vector<uint32_t> extents;
  for (uint32_t k = 0; k < 18; ++k) extents.push_back(1000 + 8 * k);
  jfs_test::AddTree(source, extents, 2000, 588, {{0, 8}, {0, 8}, {8, 0}});
  const jfs_test::Manifest manifest = jfs_test::ReadManifest(source);
  ASSERT_EQ(manifest.size(), 584u);
  ASSERT_EQ(FsckPlacement(source, 0, kVolume, dir.Join("scratch.img")), 0);
  orvik_test::MakeImage(target, 2048 * kMiB);
  const orvik_test::ToolResult r = RunTool({jfs_test::Orvik(), "copy", source, target});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FsckPlacement(target, 0, 2048 * kMiB, dir.Join("scratch.img")), 0);
  EXPECT_EQ(jfs_test::ReadManifest(target), manifest);
  // The map's tree has a page below the root, in the primary and the
  // secondary aggregate inode table alike.
  const uint64_t map_inode = kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize;
  const std::vector<uint8_t> primary = orvik_test::ReadBytes(target, map_inode, kInodeSize);
  EXPECT_NE(primary[ino::kTreeRoot + xt::kFlags] & kTreeInternalFlag, 0);
  EXPECT_GT(Le64(primary.data() + ino::kSize), 17u * kPageSize);
  // Each table's copy has a tree page of its own.
  const uint64_t secondary_table =
      uint64_t{jfs_test::Get32(target, kPrimarySuperblockOffset + sb::kSecondaryInodeTable + 4)} * kPageSize;
  const std::vector<uint8_t> secondary =
      orvik_test::ReadBytes(target, secondary_table + kFilesetInodeMapInode * kInodeSize, kInodeSize);
  EXPECT_NE(secondary[ino::kTreeRoot + xt::kFlags] & kTreeInternalFlag, 0);
  const size_t child = ino::kTreeRoot + xt::kEntries + 12;
  EXPECT_NE(Le32(primary.data() + child), Le32(secondary.data() + child));
  EXPECT_EQ(Le64(primary.data() + ino::kSize), Le64(secondary.data() + ino::kSize));
}

}  // namespace
