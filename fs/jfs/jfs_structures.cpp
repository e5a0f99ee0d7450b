// JFS on-disk structures: the layout checks pinned at compile time and the conversion of the on-disk map words into the engine's bitmap order.
#include "fs/jfs/jfs_structures.h"

namespace resizer {
namespace jfs {

// The layout tables of the format, pinned.
static_assert(sb::kVolumeName + sb::kVolumeNameBytes <= sb::kVolumeId, "volume name overlaps the volume id");
static_assert(sb::kLabel + sb::kLabelBytes == sb::kLogId, "label ends where the log id begins");
static_assert(sb::kLogId + 16 == sb::kUsedBytes, "superblock uses 184 bytes");
static_assert(ino::kTreeRoot + ino::kTreeRootBytes == kInodeSize, "tree root ends the inode");
static_assert(xt::kRootEntries * kXadSize == ino::kTreeRootBytes, "an inode xtree root holds 18 entries");
static_assert(xt::kIndexRootEntries * kXadSize == ino::kTreeRoot - ino::kIndexRoot, "index root holds 6 entries");
static_assert(dt::kRootSlots * dt::kSlotSize == ino::kTreeRootBytes, "a dtree root holds 9 slots");
static_assert(xt::kEntries == xt::kFirstEntry * kXadSize, "xtree entries follow a two-entry header");
static_assert(dt::kLeafName + 2 * dt::kLeafNameUnits == dt::kLeafIndex, "leaf name ends at the index");
static_assert(dt::kSlotName + 2 * dt::kSlotNameUnits == dt::kSlotSize, "continuation name fills the slot");
static_assert(iag::kExtents + iag::kExtentsPerIag * kPxdSize == kPageSize, "IAG extents end the page");
static_assert(iag::kPersistentMap + iag::kExtentsPerIag * 4 == iag::kExtents, "persistent map precedes extents");
static_assert(imap::kGroupTable + imap::kMaxGroups * imap::kGroupEntryBytes == kPageSize, "group table ends the page");
static_assert(bmap::kGroupFree + imap::kMaxGroups * 8 == bmap::kAgSize, "group free counts precede agSize");
static_assert(dmapctl::kTree + dmapctl::kTreeNodes <= kPageSize, "control tree fits its page");
static_assert(dmap::kTree + dmap::kTreeNodes <= dmap::kWorkingMap, "dmap tree precedes the maps");
static_assert(dmap::kPersistentMap + dmap::kMapWords * 4 == kPageSize, "persistent map ends the dmap");
static_assert(dmap::kMapWords * 32 == kBlocksPerDmap, "one dmap describes 8192 blocks");
static_assert(kAggregateInodeTableOffset + 32 * kInodeSize == kSecondarySuperblockOffset, "aggregate inode table");
static_assert(kAggregateInodeMapOffset + kInodeMapBytes == kAggregateInodeTableOffset, "aggregate inode map");
// The formulas on a 64 MiB volume of 4 KiB blocks as mkfs.jfs makes it.
static_assert(BlockMapPages(16076) == 7, "two dmaps, pages 0-3, the spare page");
static_assert(FixedMetadataEnd(16076, 4096) == 29, "E");
static_assert(FirstDataBlock(16076, 4096) == 35, "D");
static_assert(DmapPage(0) == 4 && DmapPage(1024) == 1029, "a level-0 control page before every 1024 dmaps");
static_assert(IsBlockMapControlPage(3) && IsBlockMapControlPage(1028) && !IsBlockMapControlPage(1029), "");

namespace {

uint8_t ReverseByte(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if ((b & (1u << i)) != 0) r = static_cast<uint8_t>(r | (0x80u >> i));
  return r;
}

}  // namespace

uint8_t MapWordBitmapByte(const uint8_t* p, uint32_t k) {
  // Items 8k..8k+7 are bits 31-8k down to 24-8k of the little-endian word,
  // which is byte 3 - k of its stored form, most significant bit first.
  return ReverseByte(p[3 - k]);
}

void MapWordsToBitmapBytes(const uint8_t* words, uint32_t items, uint8_t* out) {
  const uint32_t whole = items / 8;
  for (uint32_t i = 0; i < whole; ++i) out[i] = MapWordBitmapByte(words + (i / 4) * 4, i % 4);
  const uint32_t rest = items % 8;
  if (rest != 0) {
    const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
    const uint8_t byte = MapWordBitmapByte(words + (whole / 4) * 4, whole % 4);
    out[whole] = static_cast<uint8_t>((out[whole] & ~mask) | (byte & mask));
  }
}

namespace {

// The largest k in 0..3 such that an aligned group of 2^k items of the byte
// (most significant item first) is free; -1 for a full byte.
int8_t ByteBuddy(uint8_t b) {
  for (int k = 3; k >= 0; --k) {
    const uint32_t width = 1u << k;
    const uint32_t group = ((1u << width) - 1) << (8 - width);
    for (uint32_t at = 0; at < 8; at += width)
      if ((b & (group >> at)) == 0) return static_cast<int8_t>(k);
  }
  return -1;
}

}  // namespace

int8_t DmapLeafValue(uint32_t word) {
  if (word == 0) return 5;
  if ((word >> 16) == 0 || (word & 0xFFFF) == 0) return 4;
  int8_t best = -1;
  for (int i = 0; i < 4; ++i) {
    const int8_t v = ByteBuddy(static_cast<uint8_t>(word >> (8 * i)));
    if (v > best) best = v;
  }
  return best;
}

int8_t InitBuddyTree(int8_t* tree, uint32_t leaves, int8_t minimum) {
  // Inner nodes of a four-way tree over `leaves` leaves: (leaves - 1) / 3.
  const uint32_t first_leaf = (leaves - 1) / 3;
  int8_t* leaf = tree + first_leaf;
  int8_t level = minimum;
  for (uint32_t distance = 1; distance < leaves; distance *= 2, ++level)
    for (uint32_t i = 0; i + distance < leaves; i += 2 * distance)
      if (leaf[i] == level && leaf[i + distance] == level) {
        leaf[i] = static_cast<int8_t>(level + 1);
        leaf[i + distance] = -1;
      }
  for (uint32_t n = first_leaf; n-- > 0;) {
    int8_t best = tree[4 * n + 1];
    for (uint32_t c = 2; c <= 4; ++c)
      if (tree[4 * n + c] > best) best = tree[4 * n + c];
    tree[n] = best;
  }
  return tree[0];
}

bool IsMapFileInode(const InodeView& inode) {
  const XtreeView root{inode.tree_root(), xt::kRootEntries};
  return (inode.mode() & kModeMapFile) == kModeMapFile && inode.fileset() == kAggregateFileset &&
         inode.links() == 1 && inode.generation() == 1 && root.is_root();
}

int Log2Exact(uint32_t value) {
  if (value <= 1) return 0;
  if ((value & (value - 1)) != 0) return -1;
  return __builtin_ctz(value);
}

}  // namespace jfs
}  // namespace resizer
