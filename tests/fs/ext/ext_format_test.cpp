// Tests of the Ext destination layout and format: volumes checked by e2fsck, dumpe2fs, debugfs and the kernel.
#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "ext_test_support.h"
#include "fs/ext/ext2_processor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using ext_test::DumpHeader;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

// Mixes numbers taken from the processor's own objects after Format, so a test can hold them
// against what dumpe2fs reads back from the image. journal is a length in blocks, not bytes;
// announced and written are in sectors.
struct Formatted {
  uint32_t block_size = 0, block_count = 0, groups = 0, inodes_per_group = 0, inodes = 0, blocks_per_group = 0;
  uint32_t free_blocks = 0, free_inodes = 0, journal = 0;
  uint64_t announced = 0, written = 0;
};

// Formats `image` (created sparse at `bytes`) as `type` with a block size in
// bytes (0: automatic) on a disk of `sector_size` sectors.
Formatted FormatImage(const std::string& image, uint64_t bytes, uint32_t type, uint32_t block_size,
                      uint32_t sector_size = 512, const resizer::VolumeParameters* given = nullptr) {
  orvik_test::MakeImage(image, bytes);
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(image, true, sector_size, error));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_NE(disk, nullptr);
  auto processor = resizer::CreateProcessor(type);
  processor->SetPlacement(disk.get(), 0, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  resizer::VolumeParameters p;
  if (given != nullptr) p = *given;
  // This replaces any sectors_per_block in `given`. 1024 / 512 gives 2, and a block size of 0
  // gives 0, which leaves the choice to the engine.
  p.sectors_per_block = block_size / sector_size;
  // The null second argument means there is no source volume: the layout comes from the parameters
  // and the placement alone. It has to be settled before Format writes it.
  processor->CalculateParameters(&p, nullptr);
  processor->Format();
  // The cast is unchecked, so `type` must be one of the ext types.
  auto* ext = static_cast<resizer::Ext2fsProcessor*>(processor.get());
  Formatted f;
  f.block_size = ext->volume().geometry().block_size;
  f.block_count = ext->block_count();
  f.groups = ext->volume().geometry().groups;
  f.inodes_per_group = ext->volume().geometry().inodes_per_group;
  f.inodes = ext->volume().geometry().inodes_count;
  f.blocks_per_group = ext->volume().geometry().blocks_per_group;
  f.journal = ext->journal().length();
  resizer::PartitionInformation record;
  // The free counts come through the partition record, the same route by which a source volume is
  // described to another processor.
  ext->GetPartitionInformation(record);
  f.free_blocks = record.free_blocks;
  f.free_inodes = static_cast<uint32_t>(record.ext.free_inode_count);
  f.announced = ext->counted_sectors();
  f.written = ext->sectors_written();
  return f;
}

// One volume to format. block_size is in bytes, and 0 leaves it to the engine.
struct Case {
  uint32_t type;
  uint64_t bytes;
  uint32_t block_size;
};

class ExtFormatTest : public ::testing::TestWithParam<Case> {};

// Compares the geometry the processor holds in memory with what independent tools find on disk.
// e2fsck runs with -f to check even a volume marked clean and -n to change nothing; status 0 means
// it found no errors.
TEST_P(ExtFormatTest, CheckerAcceptsAndGeometryMatches) {
  const Case c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  const Formatted f = FormatImage(image, c.bytes, c.type, c.block_size);
  // The processor's two sector counters must agree: a Format that writes more or fewer sectors
  // than it counted fails here.
  EXPECT_EQ(f.announced, f.written);
  const orvik_test::ToolResult fsck = RunTool({"e2fsck", "-fn", image});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  // Not const, because operator[] on a map may insert. A header line that is absent reads as an
  // empty string and so fails its comparison.
  auto h = DumpHeader(image);
  EXPECT_EQ(h["Block size"], std::to_string(f.block_size));
  EXPECT_EQ(h["Block count"], std::to_string(f.block_count));
  EXPECT_EQ(h["Inode count"], std::to_string(f.inodes));
  EXPECT_EQ(h["Inodes per group"], std::to_string(f.inodes_per_group));
  EXPECT_EQ(h["Blocks per group"], std::to_string(f.blocks_per_group));
  EXPECT_EQ(h["Free blocks"], std::to_string(f.free_blocks));
  EXPECT_EQ(h["Free inodes"], std::to_string(f.free_inodes));
  // A group's inode bitmap is one block with one bit per inode, so 1024-byte blocks allow at most
  // 8 * 1024 = 8192 inodes per group.
  EXPECT_LE(f.inodes_per_group, 8 * f.block_size);
  const bool journal = c.type != resizer::kFSExt2;
  // Comparing two booleans checks both directions: ext3 and ext4 must carry the feature and ext2
  // must not.
  EXPECT_EQ(h["Filesystem features"].find("has_journal") != std::string::npos, journal) << h["Filesystem features"];
  if (journal) {
    EXPECT_EQ(h["Journal inode"], "8");
    const std::string stat = orvik_test::RunToolOk({"debugfs", "-R", "stat <8>", image});
    // Inode 8 must be exactly as long as the journal. The product is widened to 64 bits before it
    // is formed; 4096 blocks of 1024 bytes would have to appear as "Size: 4194304".
    EXPECT_NE(stat.find("Size: " + std::to_string(uint64_t{f.journal} * f.block_size)), std::string::npos) << stat;
    const std::string log = orvik_test::RunToolOk({"debugfs", "-R", "logdump", image});
    // A start block of 0 marks an empty log, so a new volume has nothing to replay at its first
    // mount.
    EXPECT_NE(log.find("Journal starts at block 0, transaction 1"), std::string::npos) << log;
  }
}

// The sizes run from 8 MiB, which is 8192 blocks of 1 KiB, to 64 GiB, which is 16777216 blocks of
// 4 KiB. The largest needs the ull suffix, since 64u << 30 would wrap to 0 in 32 bits. Only the
// 600 MiB case leaves the block size to the engine.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ExtFormatTest,
    ::testing::Values(Case{resizer::kFSExt2, 8u << 20, 1024}, Case{resizer::kFSExt2, 64u << 20, 2048},
                      Case{resizer::kFSExt2, 600u << 20, 0}, Case{resizer::kFSExt3, 8u << 20, 1024},
                      Case{resizer::kFSExt3, 96u << 20, 1024}, Case{resizer::kFSExt3, 300u << 20, 4096},
                      Case{resizer::kFSExt4, 8u << 20, 1024}, Case{resizer::kFSExt4, 200u << 20, 2048},
                      Case{resizer::kFSExt4, 2ull << 30, 4096}, Case{resizer::kFSExt4, 64ull << 30, 4096}));

// Both images get identical parameters, so any difference in these fields must come from values
// generated anew for each format.
TEST(ExtFormat, TwoFormatsDifferInIdAndHashSeed) {
  ScratchDir dir;
  FormatImage(dir.Join("a.img"), 16u << 20, resizer::kFSExt4, 0);
  FormatImage(dir.Join("b.img"), 16u << 20, resizer::kFSExt4, 0);
  auto a = DumpHeader(dir.Join("a.img")), b = DumpHeader(dir.Join("b.img"));
  EXPECT_NE(a["Filesystem UUID"], b["Filesystem UUID"]);
  EXPECT_NE(a["Directory Hash Seed"], b["Directory Hash Seed"]);
  // The inequality above would also hold if only the first seed were missing, so its presence is
  // checked separately.
  EXPECT_FALSE(a["Directory Hash Seed"].empty());
}

// Covers both ways a label reaches the disk: as part of a format, and as a change to a volume that
// already exists.
TEST(ExtFormat, LabelFromParametersAndFromSetParameters) {
  ScratchDir dir;
  const std::string image = dir.Join("l.img");
  resizer::VolumeParameters p;
  p.label_present = true;
  const char* first = "first";
  // Widens each ASCII character to one 16-bit unit. The loop stops before the terminator, so the
  // rest of the array stays as the parameter object set it up.
  for (int i = 0; first[i] != 0; ++i) p.label[i] = static_cast<uint16_t>(first[i]);
  FormatImage(image, 32u << 20, resizer::kFSExt3, 0, 512, &p);
  EXPECT_EQ(DumpHeader(image)["Filesystem volume name"], "first");
  // The -p option makes blkid probe the image itself instead of answering from its cache. The
  // output keeps its trailing newline.
  EXPECT_EQ(RunTool({"blkid", "-p", "-s", "LABEL", "-o", "value", image}).out, "first\n");

  auto opened = ext_test::Place(image, resizer::kFSExt3, true);
  // The existing superblock must be loaded first, because SetParameters alters this volume instead
  // of laying out a new one.
  opened.processor->ReadSuperblock();
  resizer::VolumeParameters q;
  q.label_present = true;
  const char* second = "zweiter";
  for (int i = 0; second[i] != 0; ++i) q.label[i] = static_cast<uint16_t>(second[i]);
  opened.processor->SetParameters(&q);
  // Closes the image before the outside tools open it. The processor is not used after this point.
  opened.disk.reset();
  EXPECT_EQ(DumpHeader(image)["Filesystem volume name"], "zweiter");
  // Changing the label must leave the rest of the volume consistent, not just show the new name.
  EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
}

TEST(ExtFormat, InodeCapKeepsInodesWithinTheBitmap) {
  // 1 KiB blocks and a tiny ratio: the tables would want more inodes per
  // group than one bitmap block holds.
  ScratchDir dir;
  const std::string image = dir.Join("c.img");
  resizer::VolumeParameters p;
  // Asks for one inode per KiB of volume, as many inodes as there are blocks.
  p.bytes_per_inode = 1024;
  const Formatted f = FormatImage(image, 40u << 20, resizer::kFSExt2, 1024, 512, &p);
  // 8192 is the number of bits in one 1024-byte bitmap block.
  EXPECT_LE(f.inodes_per_group, 8192u);
  EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
}

// Passes a volume's description from one processor to a second through the record, then reads it
// back. A field that either SetPartitionInformation or GetPartitionInformation drops or alters
// shows up as a difference.
TEST(ExtFormat, PartitionInformationRoundTrip) {
  ScratchDir dir;
  const std::string image = dir.Join("r.img");
  FormatImage(image, 64u << 20, resizer::kFSExt4, 0);
  auto opened = ext_test::Place(image, resizer::kFSExt4);
  opened.processor->ReadSuperblock();
  resizer::PartitionInformation a;
  opened.processor->GetPartitionInformation(a);
  // ReadSuperblock is not called on this processor; the record is what describes the volume to it.
  auto other = resizer::CreateProcessor(resizer::kFSExt4);
  other->SetPlacement(opened.disk.get(), 0, 0, opened.disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  other->SetPartitionInformation(a);
  resizer::PartitionInformation b;
  other->GetPartitionInformation(b);
  const resizer::ExtPartitionArea &x = a.ext, &y = b.ext;
  EXPECT_EQ(x.feature_word, y.feature_word);
  EXPECT_EQ(x.inode_size, y.inode_size);
  EXPECT_EQ(x.inode_count, y.inode_count);
  EXPECT_EQ(x.bytes_per_inode, y.bytes_per_inode);
  EXPECT_EQ(x.free_inode_count, y.free_inode_count);
  EXPECT_EQ(x.journal_data_blocks, y.journal_data_blocks);
  EXPECT_EQ(x.first_free_sector, y.first_free_sector);
  EXPECT_EQ(x.used_data_blocks, y.used_data_blocks);
  EXPECT_EQ(x.journal_total_blocks, y.journal_total_blocks);
  EXPECT_EQ(x.large_file, y.large_file);
  EXPECT_EQ(x.group_count, y.group_count);
  EXPECT_EQ(x.inodes_per_group, y.inodes_per_group);
  EXPECT_EQ(x.first_data_block, y.first_data_block);
  EXPECT_EQ(x.descriptor_blocks, y.descriptor_blocks);
  EXPECT_EQ(x.journal_inode, y.journal_inode);
  // This count sits in the common part of the record, outside the ext area compared above.
  EXPECT_EQ(a.free_blocks, b.free_blocks);
}

}  // namespace

namespace {

// block_size must not be smaller than sector_size: the quotient passed to the engine would become
// 0, which asks for an automatic size.
struct MountCase {
  uint32_t type;
  uint32_t block_size;
  uint32_t sector_size;  // of the loop device the volume is formatted on
};

class ExtFormatMountTest : public ::testing::TestWithParam<MountCase> {};

// The contents depend only on i, so the read-back can rebuild them instead of keeping 300 buffers.
// Sizes run from 100 to at most 20099 bytes: file 0 has 100, file 1 has 8019, and file 3 has 100 +
// 23757 % 20000 = 3857.
std::vector<uint8_t> FileContents(uint32_t i) {
  return orvik_test::RandomBytes(100 + (i * 7919) % 20000, 1000 + i);
}

// Formats on a loop device, then the kernel writes files, remounts and reads
// them back equal; the checker accepts the volume before and after.
TEST_P(ExtFormatMountTest, KernelMountsWritesAndReadsBack) {
  const MountCase c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("m.img"), target = dir.Join("mnt");
  orvik_test::MakeImage(image, 96u << 20);
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  {
    orvik_test::LoopDevice::Options options;
    options.sector_size = c.sector_size;
    orvik_test::LoopDevice loop(image, options);
    ASSERT_TRUE(loop.ok());
    {
      // The scope ends the processor and closes the disk before e2fsck and the kernel open the
      // same device.
      Common::Error error;
      std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(loop.path(), true, c.sector_size, error));
      ASSERT_NE(disk, nullptr);
      auto processor = resizer::CreateProcessor(c.type);
      processor->SetPlacement(disk.get(), 0, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
      resizer::VolumeParameters p;
      p.sectors_per_block = c.block_size / c.sector_size;
      processor->CalculateParameters(&p, nullptr);
      processor->Format();
      EXPECT_EQ(processor->counted_sectors(), processor->sectors_written());
    }
    // Checking before the first mount separates a faulty format from damage that only appears once
    // the kernel has written.
    EXPECT_EQ(RunTool({"e2fsck", "-fn", loop.path()}).status, 0);
    const char* fs = c.type == resizer::kFSExt2 ? "ext2" : c.type == resizer::kFSExt3 ? "ext3" : "ext4";
    constexpr uint32_t kFiles = 300;
    {
      // Leaving this scope unmounts the volume, which pushes the files out to the device.
      orvik_test::Mount mount(loop.path(), target, fs);
      ASSERT_TRUE(mount.ok());
      ASSERT_EQ(mkdir((target + "/d").c_str(), 0755), 0);
      for (uint32_t i = 0; i < kFiles; ++i)
        orvik_test::WriteFile(target + "/d/f" + std::to_string(i), FileContents(i));
    }
    {
      // A fresh mount has to find the files through the on-disk structures, not through what the
      // first mount had cached.
      orvik_test::Mount mount(loop.path(), target, fs);
      ASSERT_TRUE(mount.ok());
      for (uint32_t i = 0; i < kFiles; ++i) {
        const std::vector<uint8_t> expected = FileContents(i);
        EXPECT_EQ(orvik_test::ReadBytes(target + "/d/f" + std::to_string(i), 0, expected.size()), expected) << i;
      }
    }
    // The kernel has now allocated blocks and inodes from the bitmaps and counts that Format
    // wrote, so mistakes in those can surface here.
    const orvik_test::ToolResult fsck = RunTool({"e2fsck", "-fn", loop.path()});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
  }
}

// The last two cases use 4096-byte sectors, where one block is exactly one sector.
INSTANTIATE_TEST_SUITE_P(Devices, ExtFormatMountTest,
                         ::testing::Values(MountCase{resizer::kFSExt2, 1024, 512}, MountCase{resizer::kFSExt3, 2048, 512},
                                           MountCase{resizer::kFSExt4, 1024, 512},
                                           MountCase{resizer::kFSExt4, 4096, 512},
                                           MountCase{resizer::kFSExt3, 4096, 4096},
                                           MountCase{resizer::kFSExt4, 4096, 4096}));

}  // namespace

namespace {

// A populated source made by mke2fs and the kernel: `files` files of up to
// `max_bytes` each (0: empty files) under /d.
void MakePopulatedSource(const std::string& image, uint64_t bytes, const std::vector<std::string>& mkfs,
                         uint32_t files, uint32_t max_bytes, const std::string& mount_point) {
  // The ASSERTs here return from this helper only; the calling test carries on unless it checks
  // for itself.
  ext_test::MakeExt(image, bytes, mkfs);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  // Declared after the loop device so that it is destroyed first: the volume is unmounted before
  // its device goes away, and the image is complete when the helper returns.
  orvik_test::Mount mount(loop.path(), mount_point);
  ASSERT_TRUE(mount.ok());
  ASSERT_EQ(mkdir((mount_point + "/d").c_str(), 0755), 0);
  // Empty files are created by open alone, so they use up inodes and directory entries but no data
  // blocks.
  for (uint32_t i = 0; i < files && max_bytes == 0; ++i) {
    const int fd = open((mount_point + "/d/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  for (uint32_t i = 0; i < files && max_bytes != 0; ++i) {
    // Spreads the sizes over 0 to max_bytes - 1. With a limit of 200000, file 0 is empty, file 1
    // has 7919 bytes, and file 26 wraps to 205894 - 200000 = 5894.
    const size_t n = max_bytes == 0 ? 0 : (i * 7919u) % max_bytes;
    orvik_test::WriteFile(mount_point + "/d/" + std::to_string(i), orvik_test::RandomBytes(n, i));
  }
}

// The layout of a size estimate (no disk) from `source`, smallest volume.
std::unique_ptr<resizer::FSProcessor> MinimizedLayout(uint32_t type, resizer::FSProcessor& source, uint64_t sectors) {
  auto dest = resizer::CreateProcessor(type);
  // With no disk behind it, the placement passes 512 explicitly where the calls with a disk pass
  // 0. `sectors` is the room available; `smallest` then asks for the least that holds the source.
  dest->SetPlacement(nullptr, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  resizer::VolumeParameters p;
  p.smallest = true;
  dest->CalculateParameters(&p, &source);
  return dest;
}

// The result is in filesystem blocks, so it compares directly with block_count(). 0 means the
// expected text was not found, which the caller treats as a failure.
uint64_t Resize2fsEstimate(const std::string& image) {
  const std::string out = orvik_test::RunToolOk({"resize2fs", "-P", image});
  const size_t at = out.find("filesystem: ");
  // 12 is the length of "filesystem: ", so the parse starts at the first digit and stops at the
  // end of the number.
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 12));
}

struct MinimizeCase {
  uint32_t type;
  std::vector<std::string> mkfs;
  uint32_t files, max_bytes;
};

class ExtMinimizeTest : public ::testing::TestWithParam<MinimizeCase> {};

// Lays out the smallest destination for a real source without writing it, then checks the size
// against an independent estimate and the layout against its own arithmetic.
TEST_P(ExtMinimizeTest, NoLargerThanResize2fsEstimatePlusOneGroup) {
  const MinimizeCase c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("s.img");
  MakePopulatedSource(image, 256u << 20, c.mkfs, c.files, c.max_bytes, dir.Join("mnt"));
  const uint64_t estimate = Resize2fsEstimate(image);
  ASSERT_GT(estimate, 0u);
  auto source = ext_test::Place(image, c.type);
  source.processor->ReadSuperblock();
  std::unique_ptr<resizer::FSProcessor> dest;
  // Caught here so that a refused layout reports the engine's error code in hex; FAIL then ends
  // the test before dest is used.
  try {
    dest = MinimizedLayout(c.type, *source.processor, source.disk->GetSectorCount());
  } catch (const Common::Error& e) {
    FAIL() << "layout failed: 0x" << std::hex << e.GetCode();
  }
  auto* d = static_cast<resizer::Ext2fsProcessor*>(dest.get());
  auto* s = static_cast<resizer::Ext2fsProcessor*>(source.processor.get());
  // One group is the tolerance. With a full 8 * block size blocks per group, that is 8192 blocks
  // (8 MiB) at 1 KiB and 32768 blocks (128 MiB) at 4 KiB.
  EXPECT_LE(d->block_count(), estimate + d->volume().geometry().blocks_per_group);
  // The smallest volume has no slack: metadata and used data account for every block. The sum is
  // widened so that it cannot wrap at 32 bits.
  EXPECT_EQ(d->block_count(), uint64_t{d->volume().CountMetadataBlocks()} + d->allocation().used_data_blocks());
  // The destination must provide for at least the data blocks the source uses.
  EXPECT_GE(d->allocation().used_data_blocks(), s->allocation().used_data_blocks());
  EXPECT_GE(d->volume().geometry().inodes_count, d->plan().used_inodes);
  EXPECT_LE(d->volume().geometry().inodes_per_group, 8 * d->volume().geometry().block_size);
  // Inodes per group come in multiples of 8, so each group fills whole bytes of its inode bitmap.
  EXPECT_EQ(d->volume().geometry().inodes_per_group % 8, 0u);
  // Minimizing must not shorten the journal; it keeps the source's length.
  EXPECT_EQ(d->journal().length(), s->journal().length());
}

// In the last case 10000 files exceed the 8192 inodes that one 1 KiB bitmap block can describe, so
// at least two groups are needed however little data there is.
INSTANTIATE_TEST_SUITE_P(
    Sources, ExtMinimizeTest,
    ::testing::Values(MinimizeCase{resizer::kFSExt2, {"-t", "ext2", "-b", "1024"}, 300, 200000},
                      MinimizeCase{resizer::kFSExt3, {"-t", "ext3", "-b", "4096"}, 200, 400000},
                      MinimizeCase{resizer::kFSExt4, {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "4096"}, 300,
                                   300000},
                      // Many empty files on 1 KiB blocks: the used inodes decide the
                      // group count, capped by the one-block inode bitmap.
                      MinimizeCase{resizer::kFSExt2, {"-t", "ext2", "-b", "1024", "-I", "256", "-N", "12000"}, 10000, 0}));

TEST(ExtMinimize, UsedInodesBeyondEveryGroupsBitmapAreImpossible) {
  // A source record with a million used inodes, into 16 MiB of 1 KiB blocks:
  // two groups of at most 8192 inodes each cannot hold them.
  resizer::PartitionInformation record;
  // The sizes agree with each other: 32768 sectors of 512 bytes are 16 MiB, and at 2 sectors per
  // block that makes 16384 blocks.
  record.sector_size = 512;
  record.fs_size = 32768;
  record.partition_size = 32768;
  record.sectors_per_block = 2;
  record.block_count = 16384;
  record.free_blocks = 10000;
  record.ext.feature_word = 0x46;
  record.ext.inode_size = 256;
  record.ext.inode_count = 1000000;
  // No free inodes means all 1000000 count as used, against room for 2 * 8192 = 16384. With only
  // 100 data blocks, the inodes and not the data are what cannot fit.
  record.ext.free_inode_count = 0;
  record.ext.bytes_per_inode = 4096;
  record.ext.used_data_blocks = 100;
  auto source = resizer::CreateProcessor(resizer::kFSExt2);
  source->SetPlacement(nullptr, 512, 0, 32768, nullptr, nullptr, nullptr, nullptr);
  // No disk is attached, so the record is the only description of the source.
  source->SetPartitionInformation(record);
  auto dest = resizer::CreateProcessor(resizer::kFSExt2);
  dest->SetPlacement(nullptr, 512, 0, 32768, nullptr, nullptr, nullptr, nullptr);
  resizer::VolumeParameters p;
  // Both the ordinary layout and the smallest one must refuse with this specific type, not settle
  // for a volume with too few inodes.
  EXPECT_THROW(dest->CalculateParameters(&p, source.get()), resizer::ResizeImpossible);
  p.smallest = true;
  EXPECT_THROW(dest->CalculateParameters(&p, source.get()), resizer::ResizeImpossible);

  // A hostile record: an inode size larger than the block.
  record.ext.inode_size = 4096;
  // Blocks here are 2 * 512 = 1024 bytes, so a 4096-byte inode cannot fit in one. Only this field
  // has changed since the record was accepted above, and it must be refused on entry, before any
  // layout uses it.
  EXPECT_THROW(source->SetPartitionInformation(record), Common::Error);
}

}  // namespace
