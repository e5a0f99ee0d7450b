// The second volume of a FAT merge as a subdirectory (FATSecondProcessor), and FATProcessor::Merge, which builds the
// merge source.
//
// Presenting the second volume as a folder:
//  1. its root directory gains "." and "..": the root's entries in the copy
//     are two more, and the minimum cluster table grows by the sectors that
//     adds; a
//     cluster-based root whose chain has no room left continues in one extra
//     block numbered at the block offset;
//  2. a fixed root has no clusters: the hand-out's NextBlocks numbers its list positions
//     after the volume's own blocks, one table index per destination
//     cluster, so the destination gives it a chain of new clusters;
//  3. reading the root puts "." (the folder's destination cluster) and ".."
//     (0, the merged root) before its entries; entries of its subfolders
//     that name the root receive the folder's cluster;
//  4. the volume's label and boot-sector copy are dropped: the merged volume
//     keeps the first volume's.
#include <limits>
#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_directory_copy.h"
#include "fs/fat/fat_merge_names.h"
#include "fs/fat/fat_merge_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100071;

uint64_t CeilShift(uint64_t sectors, uint32_t j) { return (sectors + (uint64_t{1} << j) - 1) >> j; }

}  // namespace

namespace fat {

uint64_t RootSectorsFor(uint32_t entries, uint32_t sector_size) {
  const uint32_t per_sector = sector_size / kDirEntrySize;
  return per_sector == 0 ? 0 : (uint64_t{entries} + per_sector - 1) / per_sector;
}

void GrowClusterTable(std::array<uint32_t, 8>& table, uint64_t old_sectors, uint64_t new_sectors) {
  for (uint32_t j = 0; j < 8; ++j) {
    const uint64_t grown = uint64_t{table[j]} + CeilShift(new_sectors, j) - CeilShift(old_sectors, j);
    table[j] = static_cast<uint32_t>(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
  }
}

}  // namespace fat

FATSecondProcessor::FATSecondProcessor(std::unique_ptr<FATProcessor> inner) : inner_(std::move(inner)) {
  FATProcessor& v = *inner_;
  CopyFigures(v);
  flags_ = v.flags();
  free_blocks_ = v.free_blocks();
  bad_blocks_ = v.bad_blocks();
  std::memcpy(volume_id_, v.volume_id(), kVolumeIdBytes);
  file_count_ = v.file_count();
  directory_count_ = v.directory_count();
  file_bytes_ = v.file_bytes();
  cluster_counts_ = v.cluster_counts();
  // Room for "." and "..": a fixed root is re-created in clusters; a
  // cluster-based root whose chain is full gets one more block (NextBlocks).
  const uint32_t old_entries = v.RootEntriesInCopy();
  fat::GrowClusterTable(cluster_counts_, fat::RootSectorsFor(old_entries, sector_size_),
                        fat::RootSectorsFor(old_entries + kDotEntries, sector_size_));
  // The volume's root becomes an ordinary folder: no boot-sector copy, no label.
  v.walks().SetBootSectorCopies(0, v.walks().console_boot_sector());
  v.volume_label().Forget();
}

std::unique_ptr<FatBlockHandOut> FATSecondProcessor::OpenHandOut(const FatCopyTarget& target) {
  const uint32_t own = sectors_per_block_, theirs = target.sectors_per_cluster;
  const uint32_t s = std::min(own, theirs);
  if (s == 0 || theirs % s != 0) throw ResizeImpossible(1, kSiteFile);
  FatCopyTarget inner = target;
  inner.label = nullptr;
  return std::make_unique<FatSecondHandOut>(*this, *inner_, OpenVolumeReader(*inner_, inner, RootEntriesInCopy()),
                                            theirs / s, sector_size_ * s);
}

FatSecondHandOut::FatSecondHandOut(FSProcessor& source, const FATProcessor& volume, std::unique_ptr<FatBlockHandOut> reader,
                                   uint32_t ratio, uint32_t block_bytes)
    : FatForwardingHandOut(std::move(reader)),
      source_(source),
      volume_(volume),
      ratio_(ratio),
      block_bytes_(block_bytes),
      offset_(inner().used_blocks()) {}

bool FatSecondHandOut::fixed_root() const { return !volume_.geometry().root.cluster().has_value(); }

void FatSecondHandOut::Number() {
  inner().Number();
  inner_table_ = inner().numbered_blocks();
  const uint32_t share = fixed_root() ? inner().RootBlockCount() / ratio_ : 1;
  numbered_ = inner_table_ + share;
  // The last block of a cluster-based root's chain, which the root's extra
  // block follows.
  root_last_ = FATSourceProcessor::kNoBlock;
  if (!fixed_root()) {
    uint32_t b = inner().RootFirstBlock().value_or(FATSourceProcessor::kFixedRootBlock);
    for (uint64_t steps = 0; steps <= inner().used_blocks(); ++steps) {
      const std::optional<uint32_t> next = inner().NextBlock(b);
      if (!next.has_value()) break;
      b = *next;
    }
    root_last_ = b;
  }
}

std::optional<uint32_t> FatSecondHandOut::RootFirstBlock() const {
  return fixed_root() ? std::optional<uint32_t>(offset_) : inner().RootFirstBlock();
}

// Blocks at or beyond the block offset are the renumbered root's: one table
// index per destination cluster (ratio list positions).
uint32_t FatSecondHandOut::FirstBlockIndex(uint32_t block) const {
  if (block < offset_) return inner().FirstBlockIndex(block);
  return (block - offset_) / ratio_ + inner_table_;
}

uint32_t FatSecondHandOut::BlockHead(uint32_t table_index) const {
  if (table_index >= inner_table_) return (table_index - inner_table_) * ratio_ + offset_;
  return inner().BlockHead(table_index);
}

std::optional<uint32_t> FatSecondHandOut::NextBlock(uint32_t block) const {
  if (block < offset_) {
    const std::optional<uint32_t> next = inner().NextBlock(block);
    return !next.has_value() && extra_root_block_ && block == root_last_ ? std::optional<uint32_t>(offset_) : next;
  }
  const uint64_t next = uint64_t{block} + ratio_;
  if ((next - offset_) / ratio_ < uint64_t{numbered_} - inner_table_) return static_cast<uint32_t>(next);
  return std::nullopt;
}

uint32_t FatSecondHandOut::NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                                        std::optional<uint32_t>& root_position) {
  std::optional<uint32_t> root;
  const uint32_t n = inner().NextBlocks(destination, list, capacity, root);
  // The root's positions are renumbered here: the caller sees none.
  root_position.reset();
  if (root.has_value()) {
    const uint64_t end = std::min<uint64_t>(n, uint64_t{*root} + inner().RootBlockCount());
    if (fixed_root()) {
      // A fixed root: every position of its range, in order.
      uint32_t next = offset_;
      for (uint64_t k = *root; k < end; ++k)
        if (!FatListEntry::Of(list[k]).is_block()) list[k] = next++;
    } else {
      // A full root chain: the destination cluster beyond it is its one
      // extra block; the fillers inside a cluster stay.
      for (uint64_t k = *root; k < end; k += ratio_) {
        if (FatListEntry::Of(list[k]).is_block()) continue;
        if (extra_root_block_ && extra_position_pass_ == pass_)
          ThrowInternalError(2, kSiteFile, "Internal error: invalid block number during merge");
        list[k] = offset_;
        extra_root_block_ = true;
        extra_position_pass_ = pass_;
      }
    }
  }
  return n;
}

void FatSecondHandOut::ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                                      const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) {
  inner().ReadBlocksAt(buffer, list, count, block_offset, map, map_offset, root_cluster);
  if (block_bytes_ == 0) return;
  const uint64_t root = uint64_t{RootFirstBlock().value_or(FATSourceProcessor::kFixedRootBlock)} + block_offset;
  for (uint64_t k = 0; k < count; k += ratio_) {
    if (list[k] != root) continue;
    const uint64_t blocks = std::min<uint64_t>(inner().RootBlockCount(), count - k);
    fat::InsertDotEntries(buffer + k * block_bytes_, static_cast<uint32_t>(blocks * block_bytes_ / fat::kDirEntrySize),
                          root_cluster, fat::CurrentDosTime());
    break;
  }
}

FSProcessor* FATProcessor::Merge(FSProcessor* second, const uint16_t* directory) {
  if (second == nullptr) throw MergeImpossible(1, kSiteFile);
  const uint32_t type = second->GetFSType();
  FATProcessor* other = dynamic_cast<FATProcessor*>(second);
  if ((type != kFSFAT16 && type != kFSFAT32) || other == nullptr || other == this ||
      second->sector_size() != sector_size_)
    throw MergeImpossible(2, kSiteFile);
  std::unique_ptr<FATProcessor> first(this), owned(other);
  try {
    return new FATMergeProcessor(std::move(first), std::move(owned), directory);
  } catch (...) {
    // The caller keeps both processors when no merge came of them.
    first.release();
    owned.release();
    throw;
  }
}

}  // namespace resizer
