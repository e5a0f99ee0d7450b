// ReiserFS format: the layout of a new 3.6 volume chosen from the partition size (block size, block count, journal), then the boot area, superblock, bitmaps, empty journal and a root directory of one leaf written.
#include "fs/reiserfs/reiserfs_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/label_rules.h"
#include "engine/volume_label.h"
#include "foundation/common/byte_order.h"
#include "foundation/common/random.h"
#include "fs/reiserfs/reiserfs_structures.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x90200007;
// Journal blocks of a volume whose bitmap 0 range holds them.
constexpr uint32_t kDefaultJournalBlocks = 8192;
// Journal limits: the transaction maximum of 4 KiB blocks, the batch per
// 1024 of it, the commit age in seconds.
constexpr uint32_t kDefaultTransMax = 1024;
constexpr uint32_t kBatchPerTransMax = 900;
constexpr uint32_t kMaxCommitAgeSeconds = 30;
// Bitmap blocks the superblock's 16-bit count can name.
constexpr uint32_t kMaxBitmaps = 0xFFFF;
constexpr uint32_t kHashR5 = 3;
constexpr uint16_t kVersion36 = 2;
constexpr uint16_t kRootMode = 0x41ED;  // directory, 0755

uint32_t CeilDiv(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

// Sets bits [from, to) of a bitmap block.
void SetBits(uint8_t* bits, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

// The root directory's leaf: its stat data and its "." and ".." entries.
void BuildRootLeaf(uint8_t* leaf, uint32_t bs) {
  std::memset(leaf, 0, bs);
  Common::PutLe16(leaf + 0, reiserfs::kLeafLevel);
  Common::PutLe16(leaf + 2, 2);
  Common::PutLe16(leaf + 4, static_cast<uint16_t>(bs - 164));
  constexpr uint32_t kStatBytes = 44, kDirBytes = 48;
  // Item heads: stat data (1, 2, 0, stat) and the directory (1, 2, 1, directory).
  uint8_t* stat_head = leaf + reiserfs::kBlockHeadBytes;
  Common::PutLe32(stat_head + 0, 1);
  Common::PutLe32(stat_head + 4, 2);
  Common::PutLe16(stat_head + 18, kStatBytes);
  Common::PutLe16(stat_head + 20, static_cast<uint16_t>(bs - kStatBytes));
  Common::PutLe16(stat_head + 22, 1);
  // NOTE: directory items keep the 3.5 key format (uniqueness 500, key
  // format 0) on 3.6 volumes too, as the kernel and mkreiserfs write them;
  // the kernel does not mount a volume of 1 KiB blocks whose root directory
  // item has a 3.6 key.
  uint8_t* dir_head = stat_head + reiserfs::kItemHeadBytes;
  Common::PutLe32(dir_head + 0, 1);
  Common::PutLe32(dir_head + 4, 2);
  Common::PutLe32(dir_head + 8, 1);
  Common::PutLe32(dir_head + 12, reiserfs::kV1Directory);
  Common::PutLe16(dir_head + 16, 2);
  Common::PutLe16(dir_head + 18, kDirBytes);
  Common::PutLe16(dir_head + 20, static_cast<uint16_t>(bs - kStatBytes - kDirBytes));
  Common::PutLe16(dir_head + 22, 0);
  // Stat data: mode, links, size, owner 0, times, blocks.
  uint8_t* stat = leaf + bs - kStatBytes;
  const uint32_t now = GetCurrentTime();
  Common::PutLe16(stat + 0, kRootMode);
  Common::PutLe32(stat + 4, 3);
  Common::PutLe64(stat + 8, kDirBytes);
  Common::PutLe32(stat + 24, now);
  Common::PutLe32(stat + 28, now);
  Common::PutLe32(stat + 32, now);
  Common::PutLe32(stat + 36, 1);
  // Directory entries: offset, directory id, object id, name location, state (4 = visible).
  uint8_t* dir = stat - kDirBytes;
  const uint32_t entries[2][4] = {{1, 1, 2, 40}, {2, 0, 1, 32}};
  for (int e = 0; e < 2; ++e) {
    uint8_t* head = dir + 16 * e;
    Common::PutLe32(head + 0, entries[e][0]);
    Common::PutLe32(head + 4, entries[e][1]);
    Common::PutLe32(head + 8, entries[e][2]);
    Common::PutLe16(head + 12, static_cast<uint16_t>(entries[e][3]));
    Common::PutLe16(head + 14, 4);
  }
  std::memcpy(dir + 32, "..", 2);
  std::memcpy(dir + 40, ".", 1);
}

}  // namespace

// The 64-bit block total rounded down to a multiple of 8, or 0xFFFFFFF8 when
// it needs more than 32 bits.
uint32_t ReiserFSProcessor::ClampBlockCount(uint64_t blocks) {
  return blocks > 0xFFFFFFF8u ? 0xFFFFFFF8u : static_cast<uint32_t>(blocks & ~uint64_t{7});
}

std::string ReiserFSProcessor::BrokenLabelRule(const std::string& label) const {
  std::string broken = BrokenUtf8Rule(label, kLabelUnits - 1, nullptr);
  if (!broken.empty()) return broken;
  if (label.size() > reiserfs::kLabelBytes)
    return "a ReiserFS label holds at most 16 bytes; \"" + label + "\" has " + std::to_string(label.size());
  return std::string();
}

// The layout of a new volume (no source):
//  1. the block size asked for, else 4096 (512 for the smallest volume), at
//     least the sector size;
//  2. the block count from the partition, and the journal at its standard
//     size (8192 blocks, or what bitmap 0's range leaves); when the volume
//     cannot hold them, the block size halves down to 512;
//  3. the smallest volume keeps only the metadata, the root and the bitmaps.
void ReiserFSProcessor::PlanNewVolume(const VolumeParameters* parameters) {
  const bool smallest = parameters != nullptr && parameters->smallest;
  uint32_t spb = parameters != nullptr ? parameters->sectors_per_block : 0;
  if (spb == 0) spb = std::max<uint32_t>(smallest ? 512 : 4096, sector_size_) / sector_size_;
  if (spb == 0 || !reiserfs::IsValidBlockSize(spb * sector_size_)) throw FormatImpossible(1, kSiteFile);
  reiserfs::SuperblockGeometry g;
  uint32_t available = 0;
  for (;;) {
    g.block_size = spb * sector_size_;
    g.sectors_per_block = spb;
    g.blocks_per_bitmap = 8 * g.block_size;
    g.superblock_block = static_cast<uint32_t>(reiserfs::kSuperblockOffset / g.block_size);
    g.block_count = ClampBlockCount(partition_size_ / spb);
    available = g.block_count - CeilDiv(g.block_count, g.blocks_per_bitmap);
    // NOTE: reiserfsck takes a journal of the 3.6 layout only at its standard
    // size for the block size ("wrong journal parameters" otherwise), so a
    // volume too small for it is made of smaller blocks, not given a shorter
    // journal.
    const uint32_t standard = std::min(g.blocks_per_bitmap - g.superblock_block - 3, kDefaultJournalBlocks);
    if (uint64_t{g.superblock_block} + standard + 3 <= available) {
      g.journal_size = standard;
      break;
    }
    if (spb < 2 || g.block_size < 1024) throw FormatImpossible(2, kSiteFile);
    spb /= 2;
  }
  g.journal_first_block = g.superblock_block + 2;
  g.metadata_end = g.superblock_block + g.journal_size + 3;
  const uint32_t needed = g.metadata_end;  // the zone less bitmap 0, and the root
  if (smallest) {
    while (available > needed) {
      g.block_count -= available - needed;
      available = g.block_count - CeilDiv(g.block_count, g.blocks_per_bitmap);
    }
  }
  g.bitmap_count = (g.block_count - 1) / g.blocks_per_bitmap + 1;
  if (g.bitmap_count > kMaxBitmaps) throw FormatImpossible(3, kSiteFile);
  g.root_block = g.metadata_end == g.blocks_per_bitmap ? g.metadata_end + 1 : g.metadata_end;
  g.tree_height = 2;
  g.free_blocks = available - needed;
  g.fs_sectors = uint64_t{g.block_count} * spb;
  if (parameters != nullptr && parameters->label_present) {
    std::memcpy(label_, parameters->label, sizeof(label_));
    label_[kLabelUnits - 1] = 0;
  }
  AdoptLayout(g);
  used_area_end_ = g.root_block + 1;
  file_count_ = 0;
  directory_count_ = 1;
  file_bytes_ = 0;
  entries_ = EntryCounts();
}

// Writes the planned volume, every used block once:
//  1. the first 64 KiB as zeros;
//  2. the superblock with the object-id map, and bitmap block 0;
//  3. the journal as zeros, its header, the root leaf (with bitmap block 1
//     between them when the journal ends on its place);
//  4. every further bitmap block, the blocks past the volume's end marked used.
void ReiserFSProcessor::Format() {
  const reiserfs::SuperblockGeometry& g = geometry_;
  if (g.block_size == 0) ThrowInternalError(4, kSiteFile, "Internal error: ReiserFS format without a layout");
  const uint32_t bs = g.block_size, spb = sectors_per_block_, b = g.blocks_per_bitmap;
  const uint32_t used = g.block_count - g.free_blocks;
  minimal_size_ = uint64_t{used} * spb;
  StartProgress(uint64_t{used} * spb);
  const auto at = [spb](uint32_t block) { return uint64_t{block} * spb; };

  ZeroSectors(0, at(g.superblock_block));
  UpdateProgress();

  AlignedBuffer buffer(uint64_t{3} * bs, std::max<uint32_t>(sector_size_, 512));
  uint8_t* p = buffer.Get();
  std::memset(p, 0, uint64_t{3} * bs);
  reiserfs::MutableSuperblockView sb(p);
  sb.set_block_count(g.block_count);
  sb.set_free_blocks(g.free_blocks);
  sb.set_root_block(g.root_block);
  sb.set_journal_first_block(g.journal_first_block);
  sb.set_journal_device(0);
  sb.set_journal_size(g.journal_size);
  // NOTE: a transaction maximum of 0 stands for the defaults, which the
  // kernel takes only on volumes of 4 KiB blocks ("bad blocksize"
  // otherwise): the limits are written as mkreiserfs writes them, the
  // default maximum scaled down for smaller blocks.
  const uint32_t trans_max = kDefaultTransMax / std::max<uint32_t>(1, 4096 / bs);
  sb.set_journal_trans_max(trans_max);
  uint32_t magic = 0;
  Common::GetRandomBytes(&magic, sizeof(magic), false);
  sb.set_journal_magic(magic);
  sb.set_journal_max_batch(trans_max * kBatchPerTransMax / kDefaultTransMax);
  sb.set_journal_max_commit_age(kMaxCommitAgeSeconds);
  sb.set_block_size(static_cast<uint16_t>(bs));
  sb.set_oid_max(static_cast<uint16_t>(((bs - reiserfs::kNewSuperblockBytes) / 4) & ~1u));
  sb.set_oid_size(2);
  sb.set_umount_state(reiserfs::kStateClean);
  sb.set_new_magic();
  sb.set_state(0);
  sb.set_hash_code(kHashR5);
  sb.set_tree_height(static_cast<uint16_t>(g.tree_height));
  sb.set_bitmap_count(static_cast<uint16_t>(g.bitmap_count));
  sb.set_version(kVersion36);
  sb.set_volume_id(volume_id_);
  LabelToUtf8(sb.label_field(), label_, reiserfs::kLabelBytes);
  Common::PutLe32(p + reiserfs::kNewSuperblockBytes, 1);
  Common::PutLe32(p + reiserfs::kNewSuperblockBytes + 4, 3);
  uint8_t* bitmap0 = p + bs;
  std::memset(bitmap0, 0xFF, bs);
  for (uint32_t i = g.root_block + 1; i < std::min(b, g.block_count); ++i)
    bitmap0[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  WriteSectors(at(g.superblock_block), 2 * spb, p);
  UpdateProgress();

  // The journal's blocks, the header not among them.
  ZeroSectors(at(g.journal_first_block), at(g.journal_size));
  UpdateProgress();

  // Header, root (and bitmap block 1 between them when the journal ends at B).
  uint8_t params[reiserfs::kJournalParamsBytes];
  std::memcpy(params, p + reiserfs::kJournalParamsOffset, sizeof(params));
  std::memset(p, 0, uint64_t{3} * bs);
  reiserfs::MutableJournalHeaderView header(p);
  header.set_last_flush_trans_id(0);
  header.set_first_unflushed_offset(0);
  header.set_mount_id(0);
  std::memcpy(p + reiserfs::kJournalParamsOffset, params, sizeof(params));
  uint32_t blocks = 2;
  if (g.root_block == g.metadata_end + 1) {
    uint8_t* bitmap1 = p + bs;
    SetBits(bitmap1, 0, 2);
    if (g.block_count < uint64_t{2} * b) SetBits(bitmap1, g.block_count - b, b);
    blocks = 3;
  }
  BuildRootLeaf(p + uint64_t{blocks - 1} * bs, bs);
  WriteSectors(at(g.metadata_end - 1), blocks * spb, p);
  UpdateProgress();

  // The other bitmap blocks: their own bit, and the bits past the volume's end.
  for (uint32_t k = blocks == 3 ? 2 : 1; k < g.bitmap_count; ++k) {
    CheckCancel();
    std::memset(p, 0, bs);
    SetBits(p, 0, 1);
    const uint64_t first = uint64_t{k} * b;
    if (first + b > g.block_count) SetBits(p, static_cast<uint32_t>(g.block_count - first), b);
    WriteSectors(at(k * b), spb, p);
    UpdateProgress();
  }
  CheckCopiedSectorCount();
}

}  // namespace resizer
