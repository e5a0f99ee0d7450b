// JFS on-disk structures: the fixed volume layout and its formulas, views over the superblock, inode, pxd/xad, xtree and dtree headers and slots, inode map control page and IAG, block map control page, dmap control page and dmap, and the map bit order.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace resizer {
namespace jfs {

using Common::Le16;
using Common::Le32;
using Common::Le64;
using Common::PutLe16;
using Common::PutLe32;
using Common::PutLe64;

// ---- fixed layout ------------------------------------------------------------

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kBootAreaBytes = 32768;
constexpr uint32_t kPrimarySuperblockOffset = 32768;
constexpr uint32_t kAggregateInodeMapOffset = 36864;   // control page; IAG 0 at 40960
constexpr uint32_t kAggregateInodeTableOffset = 45056;  // aggregate inodes 0-31
constexpr uint32_t kSecondarySuperblockOffset = 61440;
constexpr uint32_t kBlockMapOffset = 65536;
constexpr uint32_t kInodeSize = 512;
constexpr uint32_t kInodeExtentBytes = 16384;           // 32 inodes
constexpr uint32_t kInodesPerExtent = 32;
constexpr uint32_t kInodeMapBytes = 8192;               // control page and IAG 0 at creation

// Aggregate inodes.
constexpr uint32_t kAggregateReservedInode = 0;
constexpr uint32_t kAggregateInodeMapInode = 1;
constexpr uint32_t kBlockMapInode = 2;
constexpr uint32_t kLogInode = 3;
constexpr uint32_t kBadBlockInode = 4;
constexpr uint32_t kFilesetInodeMapInode = 16;
// Fileset inodes.
constexpr uint32_t kRootDirectoryInode = 2;

constexpr uint32_t kAggregateFileset = 1;
constexpr uint32_t kFileset = 16;

// Blocks described by one dmap, dmaps under one level-0 control page, level-0
// pages under the level-1 page.
constexpr uint32_t kBlocksPerDmap = 8192;
constexpr uint32_t kLog2BlocksPerDmap = 13;
constexpr uint32_t kDmapsPerControlPage = 1024;

// The block map file's pages for a volume of `blocks` blocks (P).
constexpr uint32_t BlockMapPages(uint32_t blocks) {
  return static_cast<uint32_t>(((uint64_t{blocks} + 8191) >> 13) + ((uint64_t{blocks} + 8191) >> 23) + 5);
}
// The first block after the secondary aggregate inode table (E).
constexpr uint32_t FixedMetadataEnd(uint32_t blocks, uint32_t block_size) {
  return static_cast<uint32_t>((uint64_t{BlockMapPages(blocks)} + 22) * kPageSize / block_size);
}
// The first block after the fileset's first inode extent and inode map (D).
constexpr uint32_t FirstDataBlock(uint32_t blocks, uint32_t block_size) {
  return FixedMetadataEnd(blocks, block_size) + (kInodeExtentBytes + kInodeMapBytes) / block_size;
}
// The number of dmaps of a volume of `blocks` blocks.
constexpr uint32_t DmapCount(uint32_t blocks) {
  return static_cast<uint32_t>((uint64_t{blocks} + kBlocksPerDmap - 1) >> kLog2BlocksPerDmap);
}
// The block-map page that holds dmap `d`.
constexpr uint32_t DmapPage(uint32_t d) { return d + (d >> 10) + 4; }
// Whether block-map page `p` is a control page (0, 1, 2, or a level-0 page).
constexpr bool IsBlockMapControlPage(uint32_t p) { return p < 3 || p % 1025 == 3 || p % 1049601 == 2; }

// ---- map bit order -----------------------------------------------------------

// Item i of a map word is bit 0x80000000 >> (i % 32): the on-disk maps count
// from the most significant bit, a Bitmap from the least significant bit of
// each byte. The byte of the Bitmap that holds items 8k..8k+7 of the word at
// `p` (k from 0 to 3).
uint8_t MapWordBitmapByte(const uint8_t* p, uint32_t k);
// Whether item i of the map word at `p` is set.
inline bool MapItem(const uint8_t* words, uint32_t i) {
  return (Le32(words + (i / 32) * 4) & (0x80000000u >> (i % 32))) != 0;
}

// Sets or clears item i of the map words at `words`.
inline void SetMapItem(uint8_t* words, uint32_t i, bool value) {
  uint8_t* w = words + (i / 32) * 4;
  const uint32_t m = 0x80000000u >> (i % 32);
  PutLe32(w, value ? (Le32(w) | m) : (Le32(w) & ~m));
}

// ---- pxd and xad -------------------------------------------------------------

// pxd: 24-bit length, address bits 32-39 at 3, address bits 0-31 at 4.
constexpr size_t kPxdSize = 8;
struct PxdView {
  const uint8_t* p;
  uint32_t length() const { return Le32(p) & 0xFFFFFFu; }
  uint8_t address_high() const { return p[3]; }
  // Only the low 32 address bits are used.
  uint32_t address() const { return Le32(p + 4); }
};
inline void PutPxd(uint8_t* p, uint32_t length, uint64_t address) {
  p[0] = static_cast<uint8_t>(length);
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length >> 16);
  p[3] = static_cast<uint8_t>(address >> 32);
  PutLe32(p + 4, static_cast<uint32_t>(address));
}

// xad: flags at 0, logical offset at 3-7, pxd-like length and address at 8.
constexpr size_t kXadSize = 16;
struct XadView {
  const uint8_t* p;
  uint8_t flags() const { return p[0]; }
  uint32_t length() const { return PxdView{p + 8}.length(); }
  uint32_t address() const { return PxdView{p + 8}.address(); }
};

// ---- superblock (4096-byte page at 32768, copy at 61440) -------------------

namespace sb {
constexpr size_t kMagic = 0;
constexpr size_t kVersion = 4;
constexpr size_t kSize = 8;           // u64 aggregate size in sectors
constexpr size_t kBlockSize = 16;
constexpr size_t kLog2BlockSize = 20;
constexpr size_t kLog2BlockFactor = 22;
constexpr size_t kSectorSize = 24;
constexpr size_t kLog2SectorSize = 28;
constexpr size_t kAgSize = 32;
constexpr size_t kFlags = 36;
constexpr size_t kState = 40;
constexpr size_t kCompress = 44;
constexpr size_t kSecondaryInodeTable = 48;  // pxd
constexpr size_t kSecondaryInodeMap = 56;    // pxd
constexpr size_t kLogDevice = 64;
constexpr size_t kLogSerial = 68;
constexpr size_t kLogExtent = 72;            // pxd
constexpr size_t kFsckExtent = 80;           // pxd
constexpr size_t kTimeSeconds = 88;
constexpr size_t kTimeNanoseconds = 92;
constexpr size_t kFsckLogLength = 96;
constexpr size_t kFsckLog = 100;
constexpr size_t kVolumeName = 101;          // 11 bytes
constexpr size_t kVolumeNameBytes = 11;
constexpr size_t kVolumeId = 136;            // 16 bytes
constexpr size_t kLabel = 152;               // 16 bytes
constexpr size_t kLabelBytes = 16;
constexpr size_t kLogId = 168;
constexpr size_t kUsedBytes = 184;
}  // namespace sb

constexpr char kSuperblockMagic[4] = {'J', 'F', 'S', '1'};
constexpr uint32_t kMaxVersion = 2;
constexpr uint32_t kFlagLinux = 0x10000000;
constexpr uint32_t kFlagDirectoryIndex = 0x00200000;
constexpr uint32_t kFlagInlineLog = 0x00000800;
constexpr uint32_t kFlagGroupCommit = 0x00000100;
constexpr uint32_t kFormatFlags = kFlagLinux | kFlagDirectoryIndex | kFlagInlineLog | kFlagGroupCommit;
constexpr uint32_t kStateMounted = 0x1;
constexpr uint32_t kStateDirty = 0x2;

struct SuperblockView {
  const uint8_t* p;
  bool magic_ok() const { return std::memcmp(p + sb::kMagic, kSuperblockMagic, 4) == 0; }
  uint32_t version() const { return Le32(p + sb::kVersion); }
  uint64_t size_sectors() const { return Le64(p + sb::kSize); }
  uint32_t block_size() const { return Le32(p + sb::kBlockSize); }
  uint32_t sector_size() const { return Le32(p + sb::kSectorSize); }
  uint32_t ag_size() const { return Le32(p + sb::kAgSize); }
  uint32_t flags() const { return Le32(p + sb::kFlags); }
  uint32_t state() const { return Le32(p + sb::kState); }
  PxdView log_extent() const { return PxdView{p + sb::kLogExtent}; }
  PxdView fsck_extent() const { return PxdView{p + sb::kFsckExtent}; }
  uint32_t time_seconds() const { return Le32(p + sb::kTimeSeconds); }
  const uint8_t* volume_name() const { return p + sb::kVolumeName; }
  const uint8_t* volume_id() const { return p + sb::kVolumeId; }
  const uint8_t* label() const { return p + sb::kLabel; }
};
struct MutableSuperblockView : SuperblockView {
  uint8_t* w;
  explicit MutableSuperblockView(uint8_t* bytes) : SuperblockView{bytes}, w(bytes) {}
  uint8_t* volume_name() const { return w + sb::kVolumeName; }
  uint8_t* label() const { return w + sb::kLabel; }
  void set_state(uint32_t v) const { PutLe32(w + sb::kState, v); }
  void set_size_sectors(uint64_t v) const { PutLe64(w + sb::kSize, v); }
};

// ---- inode (512 bytes) -------------------------------------------------------

namespace ino {
constexpr size_t kStamp = 0;
constexpr size_t kFileset = 4;
constexpr size_t kNumber = 8;
constexpr size_t kGeneration = 12;
constexpr size_t kExtent = 16;        // pxd
constexpr size_t kSize = 24;          // u64
constexpr size_t kBlocks = 32;        // u64
constexpr size_t kLinks = 40;
constexpr size_t kMode = 52;
constexpr size_t kEaFlags = 104;
constexpr size_t kEaSize = 108;
constexpr size_t kEaExtent = 112;     // pxd
constexpr size_t kNextIndex = 120;
constexpr size_t kIndexRoot = 128;    // directories: inline index table or its xtree root
constexpr size_t kTreeRoot = 224;     // xtree root (files) or dtree root (directories), 288 bytes
constexpr size_t kTreeRootBytes = 288;
}  // namespace ino

constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeFifo = 0x1000;
constexpr uint32_t kModeCharDevice = 0x2000;
constexpr uint32_t kModeDirectory = 0x4000;
constexpr uint32_t kModeBlockDevice = 0x6000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeSymlink = 0xA000;
constexpr uint32_t kModeSocket = 0xC000;
constexpr uint32_t kModeJournaled = 0x10000;
constexpr uint32_t kModeSparse = 0x20000;
constexpr uint32_t kModeInlineEaFree = 0x40000;
constexpr uint32_t kModeMapFile = 0x18000;   // both bits set in aggregate map inodes
constexpr uint8_t kEaInExtent = 0x20;

struct InodeView {
  const uint8_t* p;
  uint32_t stamp() const { return Le32(p + ino::kStamp); }
  uint32_t fileset() const { return Le32(p + ino::kFileset); }
  uint32_t number() const { return Le32(p + ino::kNumber); }
  uint32_t generation() const { return Le32(p + ino::kGeneration); }
  PxdView extent() const { return PxdView{p + ino::kExtent}; }
  uint64_t size() const { return Le64(p + ino::kSize); }
  uint64_t blocks() const { return Le64(p + ino::kBlocks); }
  uint32_t links() const { return Le32(p + ino::kLinks); }
  uint32_t mode() const { return Le32(p + ino::kMode); }
  uint32_t type() const { return mode() & kModeTypeMask; }
  uint8_t ea_flags() const { return p[ino::kEaFlags]; }
  uint32_t ea_size() const { return Le32(p + ino::kEaSize); }
  PxdView ea_extent() const { return PxdView{p + ino::kEaExtent}; }
  uint32_t next_index() const { return Le32(p + ino::kNextIndex); }
  const uint8_t* index_root() const { return p + ino::kIndexRoot; }
  const uint8_t* tree_root() const { return p + ino::kTreeRoot; }
  // A free fileset inode: number, stamp and extent set; mode, links and size zero.
  bool is_free() const {
    return number() != 0 && stamp() != 0 && extent().address() != 0 && extent().length() != 0 && mode() == 0 &&
           links() == 0 && size() == 0;
  }
};

// ---- xtree page (4096 bytes) and root (in an inode) -------------------------

struct XtreeView;
// An aggregate map file's inode (block map, inode maps): both map-file mode
// bits, fileset 1, one link, generation 1 and an xtree root.
bool IsMapFileInode(const InodeView& inode);

namespace xt {
constexpr size_t kNext = 0;
constexpr size_t kPrevious = 8;
constexpr size_t kFlags = 16;
constexpr size_t kNextIndex = 18;
constexpr size_t kMaxEntries = 20;
constexpr size_t kSelf = 24;
constexpr size_t kEntries = 32;      // xad 2 onward (0 and 1 are the header)
constexpr uint16_t kFirstEntry = 2;
constexpr uint16_t kRootEntries = 18;    // in an inode: header and 16 xads
constexpr uint16_t kIndexRootEntries = 6;  // directory index-table root: header and 4 xads
constexpr uint16_t kPageEntries = kPageSize / kXadSize;
}  // namespace xt

constexpr uint8_t kTreeRootFlag = 0x01;
constexpr uint8_t kTreeLeafFlag = 0x02;
constexpr uint8_t kTreeInternalFlag = 0x04;
constexpr uint8_t kXtreeIndexFlag = 0x80;

// An xtree header with its entries; `entries` is the entry count of the area
// it lies in (18 for an inode root, 256 for a page), which bounds next_index.
struct XtreeView {
  const uint8_t* p;
  uint16_t capacity;
  uint8_t flags() const { return p[xt::kFlags]; }
  uint16_t next_index() const { return Le16(p + xt::kNextIndex); }
  uint16_t max_entries() const { return Le16(p + xt::kMaxEntries); }
  bool is_root() const { return (flags() & kTreeRootFlag) != 0; }
  bool is_leaf() const { return (flags() & kTreeLeafFlag) != 0; }
  bool is_internal() const { return (flags() & kTreeInternalFlag) != 0; }
  // The used entries [2, next_index) lie inside the area.
  bool entries_in_bounds() const { return next_index() >= xt::kFirstEntry && next_index() <= capacity; }
  XadView entry(uint16_t i) const { return XadView{p + size_t{i} * kXadSize}; }
};

// ---- dtree page and root -------------------------------------------------------

namespace dt {
constexpr size_t kFlags = 16;
constexpr size_t kEntryCount = 17;
constexpr size_t kFreeCount = 18;    // i8
constexpr size_t kFirstFree = 19;    // i8, -1 none
constexpr size_t kSlotCount = 20;    // page: u8
constexpr size_t kParent = 20;       // root: u32 parent inode
constexpr size_t kTableSlot = 21;    // page: first slot of the slot index table
constexpr size_t kSelf = 24;         // page: pxd
constexpr size_t kRootTable = 24;    // root: 8-byte slot index table
constexpr uint32_t kSlotSize = 32;
constexpr uint32_t kRootSlots = 9;
// Leaf entry slot.
constexpr size_t kLeafInode = 0;
constexpr size_t kLeafNext = 4;
constexpr size_t kLeafNameLength = 5;
constexpr size_t kLeafName = 6;
constexpr uint32_t kLeafNameUnits = 11;
constexpr size_t kLeafIndex = 28;
// Internal entry slot.
constexpr size_t kInternalChild = 0;  // pxd
constexpr size_t kInternalNext = 8;
constexpr size_t kInternalNameLength = 9;
constexpr size_t kInternalName = 10;
// Continuation or free slot.
constexpr size_t kSlotNext = 0;
constexpr size_t kSlotCountByte = 1;
constexpr size_t kSlotName = 2;
constexpr uint32_t kSlotNameUnits = 15;
}  // namespace dt

// Slots of the slot index table of a dtree page of `page_bytes`.
constexpr uint32_t DtreeTableSlots(uint32_t page_bytes) { return page_bytes <= 1024 ? 1 : page_bytes / 1024; }

struct DtreeView {
  const uint8_t* p;
  bool root;  // a root in an inode (9 slots, table at 24) or a page
  uint8_t flags() const { return p[dt::kFlags]; }
  uint8_t entry_count() const { return p[dt::kEntryCount]; }
  int8_t free_count() const { return static_cast<int8_t>(p[dt::kFreeCount]); }
  int8_t first_free() const { return static_cast<int8_t>(p[dt::kFirstFree]); }
  uint8_t page_slot_count() const { return p[dt::kSlotCount]; }
  uint8_t table_slot() const { return p[dt::kTableSlot]; }
  PxdView self() const { return PxdView{p + dt::kSelf}; }
  uint32_t parent() const { return Le32(p + dt::kParent); }
  bool is_leaf() const { return (flags() & kTreeLeafFlag) != 0; }
  bool is_internal() const { return (flags() & kTreeInternalFlag) != 0; }
  const uint8_t* slot(uint32_t i) const { return p + size_t{i} * dt::kSlotSize; }
  // The slot index table: root at offset 24, page at the slot named at 21.
  const int8_t* table() const {
    return reinterpret_cast<const int8_t*>(root ? p + dt::kRootTable : slot(table_slot()));
  }
};

// ---- directory index slot (8 bytes) -----------------------------------------

constexpr uint32_t kDirIndexSlotSize = 8;
constexpr uint32_t kInlineDirIndexSlots = 12;
constexpr uint32_t kDirIndexSlotsPerPage = kPageSize / kDirIndexSlotSize;
constexpr uint8_t kDirIndexValid = 1;
struct DirIndexSlotView {
  const uint8_t* p;
  uint8_t flags() const { return p[1]; }
  uint8_t slot() const { return p[2]; }
  uint32_t address() const { return Le32(p + 4); }
};

// ---- inode map control page and IAG -----------------------------------------

namespace imap {
constexpr size_t kFirstFreeIag = 0;
constexpr size_t kNextIag = 4;
constexpr size_t kBackedInodes = 8;
constexpr size_t kFreeInodes = 12;
constexpr size_t kBlocksPerExtent = 16;
constexpr size_t kLog2BlocksPerExtent = 20;
constexpr size_t kGroupTable = 2048;    // 128 x 16 bytes
constexpr uint32_t kGroupEntryBytes = 16;
constexpr uint32_t kMaxGroups = 128;
}  // namespace imap

struct InodeMapControlView {
  const uint8_t* p;
  uint32_t next_iag() const { return Le32(p + imap::kNextIag); }
  uint32_t backed_inodes() const { return Le32(p + imap::kBackedInodes); }
  uint32_t free_inodes() const { return Le32(p + imap::kFreeInodes); }
  uint32_t blocks_per_extent() const { return Le32(p + imap::kBlocksPerExtent); }
};

namespace iag {
constexpr size_t kAgStart = 0;
constexpr size_t kNumber = 8;
constexpr size_t kFreeInodeSummary = 32;  // 4 x u32
constexpr size_t kExtentSummary = 48;     // 4 x u32
constexpr size_t kFreeInodes = 64;
constexpr size_t kFreeExtents = 68;
constexpr size_t kWorkingMap = 2048;      // 128 x u32
constexpr size_t kPersistentMap = 2560;   // 128 x u32
constexpr size_t kExtents = 3072;         // 128 x pxd
constexpr uint32_t kExtentsPerIag = 128;
constexpr uint32_t kInodesPerIag = kExtentsPerIag * kInodesPerExtent;  // 4096
}  // namespace iag

struct IagView {
  const uint8_t* p;
  uint64_t ag_start() const { return Le64(p + iag::kAgStart); }
  uint32_t number() const { return Le32(p + iag::kNumber); }
  bool extent_backed(uint32_t e) const { return MapItem(p + iag::kExtentSummary, e); }
  uint32_t working_word(uint32_t e) const { return Le32(p + iag::kWorkingMap + size_t{e} * 4); }
  uint32_t persistent_word(uint32_t e) const { return Le32(p + iag::kPersistentMap + size_t{e} * 4); }
  const uint8_t* persistent_word_bytes(uint32_t e) const { return p + iag::kPersistentMap + size_t{e} * 4; }
  PxdView extent(uint32_t e) const { return PxdView{p + iag::kExtents + size_t{e} * kPxdSize}; }
};

// Where inode i lies in the inode map.
constexpr uint32_t IagOfInode(uint32_t i) { return i >> 12; }
constexpr uint32_t ExtentOfInode(uint32_t i) { return (i >> 5) & 127; }
constexpr uint32_t BitOfInode(uint32_t i) { return i & 31; }

// ---- block map control page, dmap control page, dmap ------------------------

namespace bmap {
constexpr size_t kBlocks = 0;          // u64
constexpr size_t kFree = 8;            // u64
constexpr size_t kLog2BlocksPerPage = 16;
constexpr size_t kGroupCount = 20;
constexpr size_t kTopLevel = 24;
constexpr size_t kHighestGroup = 28;
constexpr size_t kPreferredGroup = 32;
constexpr size_t kGroupLevel = 36;
constexpr size_t kGroupHeight = 40;
constexpr size_t kGroupWidth = 44;
constexpr size_t kGroupStart = 48;
constexpr size_t kLog2AgSize = 52;
constexpr size_t kGroupFree = 56;      // 128 x u64
constexpr size_t kAgSize = 1080;       // u64
constexpr size_t kMaxFreeBuddy = 1088; // i8
}  // namespace bmap

struct BlockMapControlView {
  const uint8_t* p;
  uint64_t blocks() const { return Le64(p + bmap::kBlocks); }
  uint64_t free_blocks() const { return Le64(p + bmap::kFree); }
  uint32_t group_count() const { return Le32(p + bmap::kGroupCount); }
  uint64_t ag_size() const { return Le64(p + bmap::kAgSize); }
};

namespace dmapctl {
constexpr size_t kLeaves = 0;
constexpr size_t kLog2Leaves = 4;
constexpr size_t kFirstLeaf = 8;
constexpr size_t kHeight = 12;
constexpr size_t kMinLeafValue = 16;
constexpr size_t kTree = 17;           // 1365 x i8: 341 inner nodes, 1024 leaves
constexpr uint32_t kTreeNodes = 1365;
}  // namespace dmapctl

namespace dmap {
constexpr size_t kBlocks = 0;
constexpr size_t kFree = 4;
constexpr size_t kStart = 8;           // u64
constexpr size_t kLeaves = 16;
constexpr size_t kLog2Leaves = 20;
constexpr size_t kFirstLeaf = 24;
constexpr size_t kHeight = 28;
constexpr size_t kMinLeafValue = 32;
constexpr size_t kTree = 33;           // 341 x i8: 85 inner nodes, 256 leaves
constexpr uint32_t kTreeNodes = 341;
constexpr size_t kWorkingMap = 2048;   // 256 x u32
constexpr size_t kPersistentMap = 3072;
constexpr uint32_t kMapWords = 256;
}  // namespace dmap

struct DmapView {
  const uint8_t* p;
  uint32_t blocks() const { return Le32(p + dmap::kBlocks); }
  uint32_t free_blocks() const { return Le32(p + dmap::kFree); }
  uint64_t start() const { return Le64(p + dmap::kStart); }
  const uint8_t* working_map() const { return p + dmap::kWorkingMap; }
  const uint8_t* persistent_map() const { return p + dmap::kPersistentMap; }
};

// ---- inline log superblock (page 1 of the log) ------------------------------

namespace logsb {
constexpr size_t kMagic = 0;
constexpr size_t kVersion = 4;
constexpr size_t kState = 28;
constexpr uint32_t kPage = 1;          // the log's page that holds it
}  // namespace logsb
constexpr uint32_t kLogMagic = 0x87654321;
constexpr int32_t kMaxLogVersion = 1;
constexpr uint32_t kLogStateRedone = 0x1;  // every committed transaction is on the volume

struct LogSuperblockView {
  const uint8_t* p;
  uint32_t magic() const { return Le32(p + logsb::kMagic); }
  int32_t version() const { return static_cast<int32_t>(Le32(p + logsb::kVersion)); }
  uint32_t state() const { return Le32(p + logsb::kState); }
};

// ---- summary trees of dmaps and dmap control pages --------------------------

// The leaf value of a dmap map word: the log2 of its largest free buddy (an
// aligned run of free blocks), -1 when none: 5 for a free word, 4 when one
// 16-bit half is free, else the largest over its bytes.
int8_t DmapLeafValue(uint32_t word);

// Builds the summary tree `tree` (inner nodes, then `leaves` leaves already
// filled) and returns its root: buddy leaves (2^k leaves apart, the first at a
// multiple of twice that) that both hold minimum + k become minimum + k + 1 and
// -1, level by level; then every inner node takes the largest of its four
// children. `leaves` is 256 (a dmap, minimum 5) or 1024 (a control page,
// minimum 13 + 10 x level).
int8_t InitBuddyTree(int8_t* tree, uint32_t leaves, int8_t minimum);

// The exponent when `value` is a power of two, -1 otherwise; 0 and 1 give 0.
int Log2Exact(uint32_t value);
// Log2Exact is not -1 (so 0 counts as a power of two).
inline bool IsPowerOfTwo(uint32_t value) { return Log2Exact(value) != -1; }

// Copies `items` items of the on-disk map words at `words` into the Bitmap
// bytes at `out` (least significant bit first), which must hold (items + 7) / 8
// bytes; a partial last byte gets only the items' bits (the others are kept).
void MapWordsToBitmapBytes(const uint8_t* words, uint32_t items, uint8_t* out);

}  // namespace jfs
}  // namespace resizer
