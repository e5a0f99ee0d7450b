// The destination layout of a ReiserFS resize or copy: the source's block size and journal, a block count from the new placement, refused when the used blocks do not fit.
#include "fs/reiserfs/reiserfs_processor.h"

#include "engine/engine_errors.h"
#include "engine/refusal_reason.h"
#include "engine/volume_label.h"

#include <cstring>
#include <string>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x90200009;
constexpr uint32_t kMaxBitmaps = 0xFFFF;

uint32_t NotBitmaps(uint32_t blocks, uint32_t per_bitmap) {
  return blocks - static_cast<uint32_t>((uint64_t{blocks} + per_bitmap - 1) / per_bitmap);
}

}  // namespace

// On the destination, with the source's tree walked:
//  1. the block size is the source's, a whole number of this placement's
//     sectors, and the one the record asks for if it asks;
//  2. the block count from the placement; the blocks that are not bitmaps
//     must hold the source's metadata and every used block (ResizeImpossible
//     with the figures);
//  3. the journal, layout, counts and label come from the source; the
//     volume id too unless the record asks for a new one; the record's label
//     replaces the source's;
//  4. the smallest volume keeps no free block.
void ReiserFSProcessor::PlanResize(const VolumeParameters* parameters, ReiserFSProcessor& source) {
  source.ReadControlStructures(0, nullptr);
  const reiserfs::SourceLayout from = source.source_layout();
  const reiserfs::SuperblockGeometry& sg = from.geometry;
  if (sector_size_ == 0 || sg.block_size % sector_size_ != 0)
    RefuseLayout(true, 1, kSiteFile,
                 "the " + std::to_string(sg.block_size) + "-byte blocks are no whole number of " +
                     std::to_string(sector_size_) + "-byte sectors");
  const uint32_t spb = sg.block_size / sector_size_;
  if (parameters != nullptr && parameters->sectors_per_block != 0 && parameters->sectors_per_block != spb)
    RefuseLayout(true, 2, kSiteFile, "a ReiserFS copy keeps its " + std::to_string(sg.block_size) + "-byte blocks");
  reiserfs::SuperblockGeometry g = sg;
  g.sectors_per_block = spb;
  g.block_count = ClampBlockCount(partition_size_ / spb);
  // The metadata zone less bitmap 0 (counted among the bitmaps), and every tree and data block.
  const uint64_t needed = uint64_t{sg.metadata_end} - 1 + from.tree.rank_count;
  const uint32_t per_bitmap = g.blocks_per_bitmap;
  uint32_t available = g.block_count > sg.metadata_end ? NotBitmaps(g.block_count, per_bitmap) : 0;
  if (available < needed)
    RefuseLayout(true, 3, kSiteFile,
                 std::to_string(g.block_count) + " blocks hold " + std::to_string(available) +
                     " blocks outside the bitmaps; the volume's metadata and used blocks take " +
                     std::to_string(needed));
  if (parameters != nullptr && parameters->smallest) {
    while (available > needed) {
      g.block_count -= available - static_cast<uint32_t>(needed);
      available = NotBitmaps(g.block_count, per_bitmap);
    }
  }
  g.bitmap_count = (g.block_count - 1) / per_bitmap + 1;
  if (g.bitmap_count > kMaxBitmaps)
    RefuseLayout(true, 4, kSiteFile, std::to_string(g.block_count) + " blocks need more bitmaps than a superblock counts");
  g.free_blocks = available - static_cast<uint32_t>(needed);
  g.fs_sectors = uint64_t{g.block_count} * spb;
  AdoptLayout(g);
  // Figures the copy keeps.
  PartitionInformation record;
  source.GetPartitionInformation(record);
  file_count_ = record.file_count;
  directory_count_ = record.directory_count;
  file_bytes_ = record.file_bytes;
  entries_ = record.reiser.entries;
  if (sg.old_layout) {
    std::memset(volume_id_, 0, sizeof(volume_id_));
    std::memset(label_, 0, sizeof(label_));
    return;
  }
  std::memcpy(label_, record.label, sizeof(label_));
  if (parameters == nullptr || !parameters->new_id) std::memcpy(volume_id_, record.volume_id, sizeof(volume_id_));
  if (parameters != nullptr && parameters->label_present) {
    std::memcpy(label_, parameters->label, sizeof(label_));
    label_[kLabelUnits - 1] = 0;
  }
}

}  // namespace resizer
