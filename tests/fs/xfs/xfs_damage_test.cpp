// Damaged XFS superblocks, AGFs, free lists and by-block B-trees (single-field changes of a mkfs.xfs volume): each gives its error value, writes nothing and never reads out of bounds or loops.
#include "fs/xfs/xfs_processor.h"
#include "tests/fs/xfs/xfs_test_support.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using orvik_test::CodeOf;
using orvik_test::ScratchDir;

constexpr uint32_t kBlock = 1024;
constexpr uint64_t kBytes = 50 << 20;
// 50 MiB are 51200 blocks, while 3 * 17067 is 51201, so the last group has 17066. The case with
// data blocks beyond the partition records 51201, a single block too many.
constexpr uint32_t kGroupBlocks = 17067;  // three groups of 1 KiB blocks in 50 MiB, the last one block short

// Offsets in group 0 (512-byte XFS sectors).
constexpr uint64_t kAgf = 512, kAgfl = 3 * 512;
// The third group starts at block 34134, byte 34953216, and its AGF lies one sector further.
constexpr uint64_t kLastAgf = uint64_t{2} * kGroupBlocks * kBlock + 512;
// The by-block node's child pointers, after its (1024 - 16) / 12 keys.
constexpr uint64_t kChildPointers = 16 + 8 * ((kBlock - 16) / 12);

using Bytes = std::vector<uint8_t>;

// XFS keeps its metadata big-endian, so tests must read and write fields through these helpers.
// `at` is a byte offset into the whole image and is not checked against its size.
void Put32(Bytes& b, uint64_t at, uint32_t v) { Common::PutBe32(b.data() + at, v); }
void Put16(Bytes& b, uint64_t at, uint16_t v) { Common::PutBe16(b.data() + at, v); }
uint32_t Get32(const Bytes& b, uint64_t at) { return Common::Be32(b.data() + at); }
// Byte offset of group 0's by-block root. The AGF holds a block number relative to its group,
// which equals the volume's block number only in group 0; for the last group the tests add the
// group's start. The value is read afresh at each call, so an edit of AGF offset 16 moves what
// later calls return.
uint64_t Root(const Bytes& b) { return uint64_t{Get32(b, kAgf + 16)} * kBlock; }

struct Case {
  const char* name;
  // Edits a private copy of the intact image, so no damage carries over into the next case.
  std::function<void(Bytes&)> damage;
  int code;
};

// Limits are hit just past their edge where the layout gives one. A 512-byte sector holds 128
// free-list entries, so index 128 and count 129 are the first bad values. A 1 KiB node has room
// for (1024 - 16) / 12 = 84 keys, so 85 is the first bad count.
const Case kCases[] = {
    // Superblock.
    {"version 5", [](Bytes& b) { Put16(b, 100, static_cast<uint16_t>((Common::Be16(b.data() + 100) & ~0xF) | 5)); },
     resizer::kUnsupportedFSVersionCode},
    {"external log", [](Bytes& b) { Common::PutBe64(b.data() + 48, 0); }, resizer::kUnsupportedFSVersionCode},
    {"no groups", [](Bytes& b) { Put32(b, 88, 0); }, resizer::kUnsupportedFileSystemCode},
    {"64 KiB blocks", [](Bytes& b) { Put32(b, 4, 65536), b[120] = 16; }, resizer::kInvalidFileSystemCode},
    {"data blocks beyond the partition", [](Bytes& b) { Common::PutBe64(b.data() + 8, 3 * kGroupBlocks); },
     resizer::kInvalidPartitionSizeCode},
    {"log beyond the data", [](Bytes& b) { Put32(b, 96, 0x7FFFFFFF); }, resizer::kInternalError},
    // AGF.
    {"AGF magic", [](Bytes& b) { Put32(b, kAgf, 0); }, resizer::kUnsupportedFileSystemCode},
    {"AGF sequence", [](Bytes& b) { Put32(b, kAgf + 8, 1); }, resizer::kUnsupportedFileSystemCode},
    {"AGF length above the group", [](Bytes& b) { Put32(b, kAgf + 12, kGroupBlocks + 1); },
     resizer::kUnsupportedFileSystemCode},
    {"group lengths short of the blocks",
     [](Bytes& b) {
       // The last group loses its last two blocks, and its last free extent with them.
       const uint64_t group = uint64_t{2} * kGroupBlocks * kBlock;
       // The root's block number counts from the group's start, so `group` has to be added.
       const uint64_t leaf = group + uint64_t{Get32(b, kLastAgf + 16)} * kBlock;
       const uint32_t last = Common::Be16(b.data() + leaf + 6) - 1;
       // Records follow the 16-byte header, 8 bytes each, start first and length at +4. Shortening
       // the extent together with the group keeps it inside the group, so what remains wrong is
       // the total: 34134 + 17064 = 51198 blocks against the 51200 of the superblock.
       Put32(b, leaf + 16 + 8 * last + 4, Get32(b, leaf + 16 + 8 * last + 4) - 2);
       Put32(b, kLastAgf + 12, Get32(b, kLastAgf + 12) - 2);
     },
     resizer::kInvalidPartitionSizeCode},
    // Free list (F11).
    {"free-list first index past the sector", [](Bytes& b) { Put32(b, kAgf + 40, 128); },
     resizer::kUnsupportedFileSystemCode},
    {"free-list last index huge", [](Bytes& b) { Put32(b, kAgf + 44, 0xFFFFFFFF); },
     resizer::kUnsupportedFileSystemCode},
    {"free-list count above the ring", [](Bytes& b) { Put32(b, kAgf + 48, 129); },
     resizer::kUnsupportedFileSystemCode},
    {"free-list count unlike the ring", [](Bytes& b) { Put32(b, kAgf + 48, 2); }, resizer::kUnsupportedFileSystemCode},
    {"free-list entry past the group", [](Bytes& b) { Put32(b, kAgfl + 4 * Get32(b, kAgf + 40), 0x7FFFFFFF); },
     resizer::kUnsupportedFileSystemCode},
    {"free-list entry frees the superblock", [](Bytes& b) { Put32(b, kAgfl + 4 * Get32(b, kAgf + 40), 0); },
     resizer::kCorruptBlockBitmapCode},
    // By-block B-tree (F10, F11).
    {"B-tree level 0", [](Bytes& b) { Put32(b, kAgf + 28, 0); }, resizer::kUnsupportedFileSystemCode},
    {"B-tree level 10", [](Bytes& b) { Put32(b, kAgf + 28, 10); }, resizer::kUnsupportedFileSystemCode},
    {"B-tree root past the group", [](Bytes& b) { Put32(b, kAgf + 16, 0xFFFFFFF0); },
     resizer::kUnsupportedFileSystemCode},
    {"B-tree root on the headers", [](Bytes& b) { Put32(b, kAgf + 16, 1); }, resizer::kUnsupportedFileSystemCode},
    {"B-tree magic", [](Bytes& b) { Put32(b, Root(b), 0); }, resizer::kInternalError},
    {"B-tree level unlike the AGF's", [](Bytes& b) { Put16(b, Root(b) + 4, 1); }, resizer::kUnsupportedFileSystemCode},
    {"leaf record count past the block", [](Bytes& b) { Put16(b, Root(b) + 6, 0xFFFF); },
     resizer::kUnsupportedFileSystemCode},
    {"leaf record past the group", [](Bytes& b) { Put32(b, Root(b) + 16, 0xFFFFFF00); },
     resizer::kUnsupportedFileSystemCode},
    {"leaf record of no blocks", [](Bytes& b) { Put32(b, Root(b) + 20, 0); }, resizer::kUnsupportedFileSystemCode},
    {"B-tree node pointing at itself",
     [](Bytes& b) {
       // The AGF's height and the node's own level must agree: height 2 means a root of level 1
       // over leaves of level 0. Both are changed so that the node passes as a root and the bad
       // child pointer is what gets tested.
       Put32(b, kAgf + 28, 2);
       Put16(b, Root(b) + 4, 1), Put16(b, Root(b) + 6, 1);
       // The first child pointer sits at 16 + 8 * 84 = 688, behind room for all 84 keys, even
       // though the node holds one. It names the root's own block, so a walk without a check on
       // its children would never reach a leaf.
       Put32(b, Root(b) + kChildPointers, Get32(b, kAgf + 16));
     },
     resizer::kUnsupportedFileSystemCode},
    {"B-tree node reaching one leaf twice",
     [](Bytes& b) {
       // The old root leaf moves to block 100 of the group; the new root
       // node names it twice.
       std::copy(b.begin() + Root(b), b.begin() + Root(b) + kBlock, b.begin() + 100 * kBlock);
       Put32(b, kAgf + 28, 2);
       Put16(b, Root(b) + 4, 1), Put16(b, Root(b) + 6, 2);
       // Both pointers name a well-formed leaf of level 0, so only the repetition is wrong.
       // Followed twice, it would count the same free extents twice.
       Put32(b, Root(b) + kChildPointers, 100), Put32(b, Root(b) + kChildPointers + 4, 100);
     },
     resizer::kUnsupportedFileSystemCode},
    {"B-tree node record count past the block",
     [](Bytes& b) { Put32(b, kAgf + 28, 2), Put16(b, Root(b) + 4, 1), Put16(b, Root(b) + 6, 85); },
     resizer::kUnsupportedFileSystemCode},
};

TEST(XfsDamage, EachDamagedFieldGivesItsErrorAndWritesNothing) {
  ScratchDir dir;
  const xfs_test::Tree tree = xfs_test::MakeTree(dir.Join("tree"), 30, 20000, 11);
  const std::string image = dir.Join("v.img");
  xfs_test::MakeXfs(image, kBytes, {"-b", "size=1024", "-d", "size=50m,agcount=3"}, tree.prototype);
  const Bytes pristine = orvik_test::ReadBytes(image, 0, kBytes);
  // These assertions pin down the fixture the damage relies on; if mkfs.xfs laid the volume out
  // otherwise, the edits would land on other fields.
  ASSERT_EQ(Get32(pristine, kAgf), 0x58414746u);
  ASSERT_EQ(Get32(pristine, 84), kGroupBlocks);
  ASSERT_EQ(Get32(pristine, kAgf + 28), 1u) << "the fixture's by-block tree is a single leaf";
  // One case sets the count to 2, which is a mismatch only if the real count differs.
  ASSERT_GE(Get32(pristine, kAgf + 48), 3u) << "the fixture's free list holds blocks";
  ASSERT_GT(Common::Be16(pristine.data() + Root(pristine) + 6), 0) << "the fixture's by-block leaf holds records";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = pristine;
    c.damage(bytes);
    orvik_test::MemoryDisk disk(512, std::move(bytes));
    resizer::XFSProcessor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    // Both reads share one call because some damage may surface in the superblock and some only in
    // the groups; the case fixes the error, not the step that raises it.
    EXPECT_EQ(CodeOf([&] {
                p.ReadSuperblock();
                p.ReadControlStructures(0, nullptr);
              }),
              c.code);
    EXPECT_EQ(disk.writes(), 0u);
  }
}

// The used blocks of a volume read from `bytes`.
Bitmap UsedBlocks(Bytes bytes) {
  // The disk takes over the by-value copy, so callers keep their image for later comparisons.
  orvik_test::MemoryDisk disk(512, std::move(bytes));
  resizer::XFSProcessor p;
  p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  // The superblock has to be read first, as it gives the geometry by which the groups are found.
  // An error here is not caught and fails the calling test.
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  Bitmap used;
  p.GetBitmap(used);
  return used;
}

// A free-list ring whose first index lies above its last wraps at the end of the sector.
TEST(XfsDamage, AFreeListRingWrapsAtTheEndOfTheSector) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  xfs_test::MakeXfs(image, kBytes, {"-b", "size=1024", "-d", "size=50m,agcount=3"});
  const Bytes pristine = orvik_test::ReadBytes(image, 0, kBytes);
  const uint32_t first = Get32(pristine, kAgf + 40), count = Get32(pristine, kAgf + 48);
  ASSERT_GE(count, 2u);
  Bytes wrapped = pristine;
  // The same entries, moved to start two before the end of the 128-entry ring.
  for (uint32_t n = 0; n < count; ++n) Put32(wrapped, kAgfl + 4 * (first + n), 0xFFFFFFFF);
  // With four entries the slots are 126, 127, 0 and 1. Values come from `pristine`, since the old
  // slots in `wrapped` have just been overwritten.
  for (uint32_t n = 0; n < count; ++n) Put32(wrapped, kAgfl + 4 * ((126 + n) % 128), Get32(pristine, kAgfl + 4 * (first + n)));
  Put32(wrapped, kAgf + 40, 126);
  // The last index is inclusive, hence the - 1: four entries end at (126 + 4 - 1) % 128 = 1. The
  // count field stays as it was, because the number of entries is the same.
  Put32(wrapped, kAgf + 44, (126 + count - 1) % 128);
  const Bitmap a = UsedBlocks(pristine), b = UsedBlocks(wrapped);
  ASSERT_EQ(a.End(), b.End());
  for (uint32_t i = 0; i < a.End(); ++i) ASSERT_EQ(a.Test(i), b.Test(i)) << "block " << i;
  // Blocks on the free list count as free, so their bits are clear.
  for (uint32_t n = 0; n < count; ++n) EXPECT_FALSE(b.Test(Get32(pristine, kAgfl + 4 * (first + n))));
}

}  // namespace

// The volume's last block is free while the last free extent of the short
// last group covers it, and used as soon as that extent stops one short.
TEST(XfsDamage, TheLastBlockIsUsedUnlessAFreeExtentCoversIt) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  xfs_test::MakeXfs(image, kBytes, {"-b", "size=1024", "-d", "size=50m,agcount=3"});
  const Bytes pristine = orvik_test::ReadBytes(image, 0, kBytes);
  ASSERT_EQ(Get32(pristine, kLastAgf + 28), 1u) << "the last group's by-block tree is a single leaf";
  const uint64_t group = uint64_t{2} * kGroupBlocks * kBlock;
  // Less than a full group: 51200 - 34134 = 17066 blocks.
  const uint32_t length = Get32(pristine, kLastAgf + 12);
  ASSERT_LT(length, kGroupBlocks) << "a short last group";
  const uint64_t leaf = group + uint64_t{Get32(pristine, kLastAgf + 16)} * kBlock;
  const uint32_t records = Common::Be16(pristine.data() + leaf + 6);
  ASSERT_GT(records, 0u);
  const uint64_t last = leaf + 16 + 8 * (records - 1);
  // Start plus length is the first block after the extent, relative to the group, so equality
  // means that the extent reaches the volume's very last block.
  ASSERT_EQ(Get32(pristine, last) + Get32(pristine, last + 4), length) << "the last free extent ends the volume";
  Bytes shortened = pristine;
  Put32(shortened, last + 4, Get32(pristine, last + 4) - 1);
  // The AGF's total of free blocks drops by the same one block, to stay in step with the shortened
  // extent.
  Put32(shortened, kLastAgf + 52, Get32(pristine, kLastAgf + 52) - 1);
  const Bitmap a = UsedBlocks(pristine), b = UsedBlocks(shortened);
  // Two full groups and the short one: 34134 + 17066 = 51200, one past the last block.
  const uint32_t end = 2 * kGroupBlocks + length;
  ASSERT_EQ(a.End(), end);
  ASSERT_EQ(b.End(), end);
  EXPECT_FALSE(a.Test(end - 1));
  EXPECT_TRUE(b.Test(end - 1));
  // Stops before the last block, the only one allowed to differ between the two bitmaps.
  for (uint32_t i = 0; i + 1 < end; ++i) ASSERT_EQ(a.Test(i), b.Test(i)) << "block " << i;
}
