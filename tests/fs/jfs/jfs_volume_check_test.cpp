// The JFS metadata walk on mkfs.jfs volumes: a fresh volume checks clean, and a table of small damages to the inode map, the root directory and the block map gives each its typed error without a crash or a hang.
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_volume_check.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace resizer::jfs;
using jfs_test::Get32;
using jfs_test::Put32;
using orvik_test::CodeOf;
using orvik_test::ScratchDir;

// Where the fileset's structures of a 4 KiB-block volume lie, found from the
// fileset inode-map inode of the primary aggregate table.
struct Layout {
  uint64_t map_inode = kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize;
  uint64_t first_xad = map_inode + ino::kTreeRoot + xt::kEntries;  // the inode map's first xad
  uint64_t iag0 = 0;                                               // IAG 0
  uint64_t root = 0;                                               // the root directory's inode
  uint32_t first_data = 0;                                         // D
  explicit Layout(const std::string& image) {
    const uint32_t map = Get32(image, first_xad + 12);
    iag0 = (uint64_t{map} + 1) * kPageSize;
    const uint32_t extent = Get32(image, iag0 + iag::kExtents + 4);
    root = uint64_t{extent} * kPageSize + kRootDirectoryInode * kInodeSize;
    first_data = map + 2;
  }
  uint64_t dtree() const { return root + ino::kTreeRoot; }
};

class JfsVolumeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
    jfs_test::MakeJfs(image_, 64 << 20, "WALK");
  }
  ScratchDir dir_;
  const std::string image_ = dir_.Join("jfs.img");
};

void PutByte(const std::string& image, uint64_t at, uint8_t v) { orvik_test::WriteBytes(image, at, {v}); }
// A pxd of one block at `address`.
void PutPxdAt(const std::string& image, uint64_t at, uint32_t address) {
  std::vector<uint8_t> b(kPxdSize);
  PutPxd(b.data(), 1, address);
  orvik_test::WriteBytes(image, at, b);
}

// Marks `block` used in dmap 0's working map, its free count kept true.
void MarkInDmap0(const std::string& image, uint32_t block) {
  const uint64_t dmap0 = kBlockMapOffset + uint64_t{DmapPage(0)} * kPageSize;
  const uint64_t word = dmap0 + dmap::kWorkingMap + 4 * (block / 32);
  Put32(image, word, Get32(image, word) | (0x80000000u >> (block % 32)));
  Put32(image, dmap0 + dmap::kFree, Get32(image, dmap0 + dmap::kFree) - 1);
}
// A block the walk does not find, marked in the block map.
void MarkOneBlockMore(const std::string& image) { MarkInDmap0(image, 4000); }

// Turns the root's dtree into an internal root over one leaf page at `block`
// holding one entry (inode 2) in slot 2; returns the page's byte.
uint64_t AddDtreeLeafPage(const std::string& image, const Layout& l, uint32_t block) {
  PutByte(image, l.dtree() + dt::kFlags, kTreeRootFlag | kTreeInternalFlag);
  PutByte(image, l.dtree() + dt::kEntryCount, 1);
  PutByte(image, l.dtree() + dt::kRootTable, 1);
  PutPxdAt(image, l.dtree() + 1 * dt::kSlotSize + dt::kInternalChild, block);
  PutByte(image, l.dtree() + 1 * dt::kSlotSize + dt::kInternalNext, 0xFF);
  const uint64_t page = uint64_t{block} * kPageSize;
  PutByte(image, page + dt::kFlags, kTreeLeafFlag);
  PutByte(image, page + dt::kEntryCount, 1);
  PutByte(image, page + dt::kTableSlot, 1);
  PutPxdAt(image, page + dt::kSelf, block);
  PutByte(image, page + 1 * dt::kSlotSize, 2);  // table: entry 0 in slot 2
  Put32(image, page + 2 * dt::kSlotSize + dt::kLeafInode, kRootDirectoryInode);
  PutByte(image, page + 2 * dt::kSlotSize + dt::kLeafNext, 0xFF);
  if (block >= l.first_data) MarkInDmap0(image, block);
  return page;
}

TEST_F(JfsVolumeCheck, DamagesGiveTheirTypedErrors) {
  const Layout l(image_);
  const std::vector<jfs_test::DamageCase> cases = {
      {"fresh", [](const std::string&) {}, 0},
      // A volume marked mounted whose log is redone is walked (no map comparison).
      {"mounted, log redone", [](const std::string& i) { Put32(i, kPrimarySuperblockOffset + sb::kState, 1); }, 0},
      {"IAG number 1", [&](const std::string& i) { Put32(i, l.iag0 + iag::kNumber, 1); },
       resizer::kCorruptInodeBitmapCode},
      {"inode map xad cross-linked with the fixed metadata", [&](const std::string& i) { Put32(i, l.first_xad + 12, 5); },
       resizer::kCorruptBlockBitmapCode},
      {"inode extent cross-linked with the inode map",
       [&](const std::string& i) { Put32(i, l.iag0 + iag::kExtents + 4, Get32(i, l.first_xad + 12)); },
       resizer::kCorruptBlockBitmapCode},
      {"inode extent of 3 blocks",
       [&](const std::string& i) { PutByte(i, l.iag0 + iag::kExtents, 3); }, resizer::kCorruptInodeBitmapCode},
      {"second inode map copy differs",
       [&](const std::string& i) {
         const uint64_t second = uint64_t{Get32(i, kPrimarySuperblockOffset + sb::kSecondaryInodeTable + 4)} * kPageSize;
         const uint64_t xad = second + kFilesetInodeMapInode * kInodeSize + ino::kTreeRoot + xt::kEntries;
         Put32(i, xad + 12, Get32(i, xad + 12) + 1);
       },
       resizer::kInternalError},
      {"second inode map copy with tree pages the first lacks",
       [&](const std::string& i) {
         const uint64_t second = uint64_t{Get32(i, kPrimarySuperblockOffset + sb::kSecondaryInodeTable + 4)} * kPageSize;
         const uint64_t root = second + kFilesetInodeMapInode * kInodeSize + ino::kTreeRoot;
         PutByte(i, root + xt::kFlags, kTreeRootFlag | kTreeInternalFlag);
         PutByte(i, root + xt::kEntries + 8, 1);  // xad length: one page
       },
       resizer::kInternalError},
      {"EA extent of 2 blocks",
       [&](const std::string& i) {
         Put32(i, l.root + ino::kMode, Get32(i, l.root + ino::kMode) & ~kModeInlineEaFree);
         PutByte(i, l.root + ino::kEaFlags, kEaInExtent);
         Put32(i, l.root + ino::kEaExtent, 2);
         Put32(i, l.root + ino::kEaExtent + 4, l.first_data);
       },
       resizer::kCorruptAttributeListCode},
      {"EA extent below the first data block",
       [&](const std::string& i) {
         Put32(i, l.root + ino::kMode, Get32(i, l.root + ino::kMode) & ~kModeInlineEaFree);
         PutByte(i, l.root + ino::kEaFlags, kEaInExtent);
         Put32(i, l.root + ino::kEaExtent, 1);
         Put32(i, l.root + ino::kEaExtent + 4, l.first_data - 1);
       },
       resizer::kCorruptAttributeListCode},
      {"dtree slot 9 of a root",
       [&](const std::string& i) {
         PutByte(i, l.dtree() + dt::kEntryCount, 1);
         PutByte(i, l.dtree() + dt::kRootTable, 9);
       },
       resizer::kCorruptDirectoryCode},
      {"dtree slot -3",
       [&](const std::string& i) {
         PutByte(i, l.dtree() + dt::kEntryCount, 1);
         PutByte(i, l.dtree() + dt::kRootTable, 0xFD);
       },
       resizer::kCorruptDirectoryCode},
      {"dtree entry count 200", [&](const std::string& i) { PutByte(i, l.dtree() + dt::kEntryCount, 200); },
       resizer::kCorruptDirectoryCode},
      {"dtree continuation cycle",
       [&](const std::string& i) {
         PutByte(i, l.dtree() + dt::kEntryCount, 1);
         PutByte(i, l.dtree() + dt::kRootTable, 1);
         Put32(i, l.dtree() + 1 * dt::kSlotSize + dt::kLeafInode, kRootDirectoryInode);
         PutByte(i, l.dtree() + 1 * dt::kSlotSize + dt::kLeafNext, 2);
         PutByte(i, l.dtree() + 2 * dt::kSlotSize + dt::kSlotNext, 3);
         PutByte(i, l.dtree() + 3 * dt::kSlotSize + dt::kSlotNext, 2);
       },
       resizer::kCorruptDirectoryCode},
      {"dtree entry naming an unbacked inode",
       [&](const std::string& i) {
         PutByte(i, l.dtree() + dt::kEntryCount, 1);
         PutByte(i, l.dtree() + dt::kRootTable, 1);
         Put32(i, l.dtree() + 1 * dt::kSlotSize + dt::kLeafInode, 100000);
         PutByte(i, l.dtree() + 1 * dt::kSlotSize + dt::kLeafNext, 0xFF);
       },
       resizer::kCorruptInodeBitmapCode},
      {"dtree root descending into itself",
       [&](const std::string& i) {
         // An internal root whose child page is internal and names itself.
         PutByte(i, l.dtree() + dt::kFlags, kTreeRootFlag | kTreeInternalFlag);
         PutByte(i, l.dtree() + dt::kEntryCount, 1);
         PutByte(i, l.dtree() + dt::kRootTable, 1);
         const uint64_t page = uint64_t{l.first_data + 40} * kPageSize;
         PutPxdAt(i, l.dtree() + 1 * dt::kSlotSize + dt::kInternalChild, l.first_data + 40);
         PutByte(i, l.dtree() + 1 * dt::kSlotSize + dt::kInternalNext, 0xFF);
         PutByte(i, page + dt::kFlags, kTreeInternalFlag);
         PutByte(i, page + dt::kEntryCount, 1);
         PutByte(i, page + dt::kTableSlot, 1);
         PutPxdAt(i, page + dt::kSelf, l.first_data + 40);
         PutByte(i, page + 1 * dt::kSlotSize, 2);  // table: entry 0 in slot 2
         PutPxdAt(i, page + 2 * dt::kSlotSize + dt::kInternalChild, l.first_data + 40);
       },
       resizer::kCorruptDirectoryCode},
      // The inline index table: one slot per entry past "." and "..".
      {"inline index slot in the root",
       [&](const std::string& i) {
         Put32(i, l.root + ino::kNextIndex, 3);
         Put32(i, l.root + ino::kSize, 8);
         PutByte(i, l.root + ino::kIndexRoot + 1, kDirIndexValid);
       },
       0},
      {"inline index slot naming the fixed metadata",
       [&](const std::string& i) {
         Put32(i, l.root + ino::kNextIndex, 3);
         Put32(i, l.root + ino::kSize, 8);
         PutByte(i, l.root + ino::kIndexRoot + 1, kDirIndexValid);
         Put32(i, l.root + ino::kIndexRoot + 4, 5);
       },
       resizer::kCorruptDirectoryCode},
      {"next index 3 with size 16",
       [&](const std::string& i) {
         Put32(i, l.root + ino::kNextIndex, 3);
         Put32(i, l.root + ino::kSize, 16);
       },
       resizer::kCorruptDirectoryCode},
      {"a two-level dtree", [&](const std::string& i) { AddDtreeLeafPage(i, l, l.first_data + 40); }, 0},
      {"a two-level dtree with a cycle in its leaf page",
       [&](const std::string& i) {
         const uint64_t page = AddDtreeLeafPage(i, l, l.first_data + 40);
         PutByte(i, page + 2 * dt::kSlotSize + dt::kLeafNext, 3);
         PutByte(i, page + 3 * dt::kSlotSize + dt::kSlotNext, 2);
       },
       resizer::kCorruptDirectoryCode},
      {"a dtree page cross-linked with the inode map",
       [&](const std::string& i) { AddDtreeLeafPage(i, l, l.first_data - 1); }, resizer::kCorruptBlockBitmapCode},
      {"root directory of size 8", [&](const std::string& i) { Put32(i, l.root + ino::kSize, 8); },
       resizer::kCorruptDirectoryCode},
      {"root inode number 3", [&](const std::string& i) { Put32(i, l.root + ino::kNumber, 3); },
       resizer::kCorruptInodeCode},
      // Only the comparison with the on-disk map is skipped on a mounted volume.
      {"mounted, block map marks one block more",
       [&](const std::string& i) {
         Put32(i, kPrimarySuperblockOffset + sb::kState, 1);
         MarkOneBlockMore(i);
       },
       0},
      {"IAG working map differs from its persistent map",
       [&](const std::string& i) { Put32(i, l.iag0 + iag::kWorkingMap, Get32(i, l.iag0 + iag::kWorkingMap) | 1); },
       resizer::kCorruptInodeBitmapCode},
      {"mounted, IAG working map differs from its persistent map",
       [&](const std::string& i) {
         Put32(i, kPrimarySuperblockOffset + sb::kState, 1);
         Put32(i, l.iag0 + iag::kWorkingMap, Get32(i, l.iag0 + iag::kWorkingMap) | 1);
       },
       0},
      {"block map marks one block more",
       [&](const std::string& i) { MarkOneBlockMore(i); }, resizer::kInternalError},
  };
  jfs_test::ExpectDamageCodes(image_, dir_.Join("copy.img"), cases);
}

// Makes inode 4 a regular file of one data block at `block` (xtree root leaf,
// one xad), allocated in the IAG and in dmap 0, as the kernel would leave it.
void AddRegularFile(const std::string& image, const Layout& l, uint32_t block) {
  const uint64_t inode3 = l.root + kInodeSize, inode4 = l.root + 2 * kInodeSize;
  std::vector<uint8_t> record = orvik_test::ReadBytes(image, inode3, kInodeSize);
  std::fill(record.begin() + ino::kTreeRoot, record.end(), 0);
  PutLe32(record.data() + ino::kNumber, 4);
  PutLe32(record.data() + ino::kMode, kModeRegular | kModeInlineEaFree | 0644);
  PutLe32(record.data() + ino::kLinks, 1);
  PutLe64(record.data() + ino::kSize, kPageSize);
  PutLe64(record.data() + ino::kBlocks, 1);
  uint8_t* root = record.data() + ino::kTreeRoot;
  root[xt::kFlags] = kTreeRootFlag | kTreeLeafFlag;
  PutLe16(root + xt::kNextIndex, 3);
  PutLe16(root + xt::kMaxEntries, xt::kRootEntries);
  PutPxd(root + xt::kEntries + 8, 1, block);
  orvik_test::WriteBytes(image, inode4, record);
  for (const size_t map : {iag::kWorkingMap, iag::kPersistentMap})
    Put32(image, l.iag0 + map, Get32(image, l.iag0 + map) | (0x80000000u >> 4));
  MarkInDmap0(image, block);
}

TEST_F(JfsVolumeCheck, FileDamagesGiveTheirTypedErrors) {
  const Layout l(image_);
  const uint32_t data = l.first_data + 100;
  AddRegularFile(image_, l, data);
  const uint64_t xtree = l.root + 2 * kInodeSize + ino::kTreeRoot;
  const uint64_t xad = xtree + xt::kEntries;
  const uint64_t page = uint64_t{data} * kPageSize;
  const std::vector<jfs_test::DamageCase> cases = {
      {"a file of one block", [](const std::string&) {}, 0},
      {"xad cross-linked with the inode extent",
       [&](const std::string& i) { Put32(i, xad + 12, Get32(i, l.iag0 + iag::kExtents + 4)); },
       resizer::kCorruptBlockBitmapCode},
      {"xad beyond the volume", [&](const std::string& i) { Put32(i, xad + 12, 0xFFFFFF00u); }, resizer::kInternalError},
      {"blocks field 2", [&](const std::string& i) { Put32(i, l.root + 2 * kInodeSize + ino::kBlocks, 2); },
       resizer::kCorruptInodeCode},
      {"xtree next index 200", [&](const std::string& i) { PutByte(i, xtree + xt::kNextIndex, 200); },
       resizer::kCorruptInodeCode},
      {"xtree root without its root flag", [&](const std::string& i) { PutByte(i, xtree + xt::kFlags, kTreeLeafFlag); },
       resizer::kCorruptInodeCode},
      {"xtree page naming itself",
       [&](const std::string& i) {
         // An internal root whose child is an internal page whose first xad is itself.
         PutByte(i, xtree + xt::kFlags, kTreeRootFlag | kTreeInternalFlag);
         PutByte(i, page + xt::kFlags, kTreeInternalFlag);
         PutByte(i, page + xt::kNextIndex, 3);
         std::vector<uint8_t> x(kXadSize);
         PutPxd(x.data() + 8, 1, data);
         orvik_test::WriteBytes(i, page + xt::kEntries, x);
       },
       resizer::kCorruptInodeCode},
      {"file type 0xE000", [&](const std::string& i) { PutByte(i, l.root + 2 * kInodeSize + ino::kMode + 1, 0xE1); },
       resizer::kCorruptInodeCode},
      {"file in another inode extent", [&](const std::string& i) { Put32(i, l.root + 2 * kInodeSize + ino::kExtent + 4, 7); },
       resizer::kCorruptInodeCode},
  };
  jfs_test::ExpectDamageCodes(image_, dir_.Join("copy.img"), cases);
}

// A wrong free count in the block map's control page is a finding: the
// volume reads, and the check names the count.
TEST_F(JfsVolumeCheck, AWrongControlPageFreeCountIsAFinding) {
  jfs_test::Put64(image_, kBlockMapOffset + bmap::kFree, 7);
  jfs_test::Opened o = jfs_test::Place(image_);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  ASSERT_EQ(o.processor->findings().all().size(), 1u);
  EXPECT_EQ(o.processor->findings().all()[0].code, static_cast<uint32_t>(resizer::kCorruptBlockBitmapCode));
  EXPECT_EQ(orvik_test::RunTool({jfs_test::Orvik(), "check", image_}).status, 4);
  EXPECT_NE(orvik_test::RunTool({"fsck.jfs", "-n", "-f", image_}).status, 0);
}

// The secondary aggregate inode table's copy of the block-map inode must be
// the primary's but for its extent: a changed time or size in it is a
// finding (fsck.jfs says it is no correct redundant copy), its own extent is
// not.
TEST_F(JfsVolumeCheck, ASecondaryBlockMapInodeUnlikeThePrimaryIsAFinding) {
  const uint64_t table = uint64_t{Get32(image_, kPrimarySuperblockOffset + sb::kSecondaryInodeTable + 4)} * kPageSize;
  const uint64_t inode = table + kBlockMapInode * kInodeSize;
  const std::string copy = dir_.Join("copy.img");
  const struct {
    const char* name;
    size_t at;
    bool finding;
  } cases[] = {{"its extent, which names its own table", ino::kExtent + 4, false},
               {"its access time", 56, true},
               {"its size", ino::kSize, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvik_test::RunToolOk({"cp", "--sparse=always", image_, copy});
    Put32(copy, inode + c.at, Get32(copy, inode + c.at) ^ 0x10);
    jfs_test::Opened o = jfs_test::Place(copy);
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(0, nullptr);
    ASSERT_EQ(o.processor->findings().all().size(), c.finding ? 1u : 0u);
    const orvik_test::ToolResult r = orvik_test::RunTool({jfs_test::Orvik(), "check", copy});
    EXPECT_EQ(r.status, c.finding ? 4 : 0) << r.out << r.err;
    if (c.finding) {
      EXPECT_EQ(o.processor->findings().all()[0].code, static_cast<uint32_t>(resizer::kCorruptBlockBitmapCode));
      EXPECT_NE(r.out.find("secondary aggregate inode table"), std::string::npos) << r.out;
      EXPECT_NE(orvik_test::RunTool({"fsck.jfs", "-n", "-f", copy}).out.find("not a correct redundant copy"),
                std::string::npos);
    }
  }
}

// The walk's free blocks are the block map's on a fresh volume.
TEST_F(JfsVolumeCheck, TheWalkFindsTheBlockMapsBlocks) {
  jfs_test::Opened o = jfs_test::Place(image_);
  o.processor->ReadSuperblock();
  ::Bitmap walked;
  o.processor->GetBitmap(walked);
  jfs_test::Opened q = jfs_test::Place(image_);
  q.processor->ReadSuperblock();
  q.processor->ReadControlStructures(1, nullptr);  // the quick form reads the block map
  resizer::PartitionInformation a, b;
  o.processor->GetPartitionInformation(a);
  q.processor->GetPartitionInformation(b);
  EXPECT_EQ(a.free_blocks, b.free_blocks);
  EXPECT_EQ(a.jfs.inode_count, b.jfs.inode_count);
}

// A dtree root's free list: every slot not in an entry's chain, in order.
TEST(JfsDtreeFreeList, UnusedSlotsAreChainedInOrder) {
  uint8_t root[ino::kTreeRootBytes] = {};
  root[dt::kFlags] = kTreeRootFlag | kTreeLeafFlag;
  root[dt::kEntryCount] = 1;
  root[dt::kRootTable] = 2;
  root[2 * dt::kSlotSize + dt::kLeafNext] = 5;
  root[5 * dt::kSlotSize + dt::kSlotNext] = 0xFF;
  RebuildDtreeFreeList(root, true, 4096);
  EXPECT_EQ(root[dt::kFreeCount], 6);
  EXPECT_EQ(root[dt::kFirstFree], 1);
  const int order[] = {1, 3, 4, 6, 7, 8};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(root[order[k] * dt::kSlotSize], order[k + 1]);
  EXPECT_EQ(root[8 * dt::kSlotSize], 0xFF);
  // A chain through an entry's own slot is refused.
  root[5 * dt::kSlotSize + dt::kSlotNext] = 2;
  EXPECT_EQ(CodeOf([&] { RebuildDtreeFreeList(root, true, 4096); }), resizer::kInternalError);
  // An entry count of 255: an empty free list, nothing checked.
  root[dt::kEntryCount] = 255;
  RebuildDtreeFreeList(root, true, 4096);
  EXPECT_EQ(root[dt::kFreeCount], 0);
  EXPECT_EQ(root[dt::kFirstFree], 0xFF);
}

}  // namespace

// What the walk hands out for a resize: the inode map's pages and extents,
// the used inodes, and a file's data block and a dtree page each in its
// bitmap (the dtree page in both), nothing of the fixed area or the map.
TEST_F(JfsVolumeCheck, TheWalkHandsOutWhatItCollected) {
  const Layout l(image_);
  const uint32_t file_block = l.first_data + 100, dtree_page = l.first_data + 50;
  AddRegularFile(image_, l, file_block);
  const uint64_t page = AddDtreeLeafPage(image_, l, dtree_page);
  Put32(image_, page + 2 * dt::kSlotSize + dt::kLeafInode, 4);  // the page names the file
  jfs_test::Opened o = jfs_test::Place(image_);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  auto* p = dynamic_cast<resizer::JFSProcessor*>(o.processor.get());
  ASSERT_NE(p, nullptr);
  const VolumeCollections& c = p->collections();
  const uint32_t map = Get32(image_, l.first_xad + 12), extent = Get32(image_, l.iag0 + iag::kExtents + 4);
  EXPECT_EQ(c.imap_pages, (std::vector<uint32_t>{map, map + 1}));
  EXPECT_EQ(c.extent_by_inode, (std::map<uint32_t, uint32_t>{{0, extent}}));
  EXPECT_EQ(c.inode_by_extent, (std::map<uint32_t, uint32_t>{{extent, 0}}));
  ASSERT_EQ(c.extent_rank.size(), size_t{iag::kExtentsPerIag});
  EXPECT_EQ(c.extent_rank[0], 0u);
  for (size_t e = 1; e < c.extent_rank.size(); ++e) EXPECT_EQ(c.extent_rank[e], ~0u) << e;
  ASSERT_EQ(c.used_inodes.End(), kInodesPerExtent);
  EXPECT_EQ(c.used_inodes.CountSet(0, kInodesPerExtent), 5u);
  EXPECT_EQ(c.used_inodes.CountSet(0, 5), 5u);
  const uint32_t blocks = p->geometry().blocks;
  ASSERT_EQ(c.data.End(), blocks);
  ASSERT_EQ(c.index.End(), blocks);
  EXPECT_EQ(c.data.CountSet(0, blocks), 2u);
  EXPECT_TRUE(c.data.Test(file_block));
  EXPECT_TRUE(c.data.Test(dtree_page));
  EXPECT_EQ(c.index.CountSet(0, blocks), 1u);
  EXPECT_TRUE(c.index.Test(dtree_page));
  // The quick form collects nothing.
  o.processor->ReadControlStructures(1, nullptr);
  EXPECT_TRUE(p->collections().imap_pages.empty());
  EXPECT_EQ(p->collections().data.End(), 0u);
}
