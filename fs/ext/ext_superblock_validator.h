// The pure validator of an ext superblock: its bytes, the sector size and the partition size in, the volume's geometry or the corrupt-volume error out.
#pragma once

#include "fs/ext/ext_structures.h"

#include <cstdint>
#include <optional>

namespace resizer {
namespace ext {

// What tells the members of the family apart.
struct ProcessorRules {
  FeatureSet supported;
  // The features of the member below (Ext3 for Ext4, Ext2 for Ext3): a volume
  // it supports is left to it. Null for Ext2.
  const FeatureSet* narrower;
  // Ext4 answers unsupported features with ErrorInSuperblock 0x7000A naming
  // them; Ext2 and Ext3 with InvalidFileSystem (another member may take the volume).
  bool unsupported_is_damage;
  uint32_t max_log_block_size;
  // A fresh volume of the member: its condensed feature word and inode size,
  // and whether it carries a journal.
  uint32_t default_features;
  uint32_t default_inode_size;
  bool has_journal;
};

constexpr uint32_t kExt2DefaultFeatures = kFeatSparseSuper | kFeatFileType | kFeatDirIndex;
constexpr uint32_t kExt3DefaultFeatures = kExt2DefaultFeatures | kFeatExtAttr;
constexpr uint32_t kExt4DefaultFeatures = kExt3DefaultFeatures | kFeatGdtCsum | kFeatExtents | kFeatFlexBg;

constexpr ProcessorRules kExt2Rules = {kExt2Features, nullptr, false, kExt2MaxLogBlockSize,
                                       kExt2DefaultFeatures, 128, false};
constexpr ProcessorRules kExt3Rules = {kExt3Features, &kExt2Features, false, kExt2MaxLogBlockSize,
                                       kExt3DefaultFeatures, 256, true};
constexpr ProcessorRules kExt4Rules = {kExt4Features, &kExt3Features, true, kExt4MaxLogBlockSize,
                                       kExt4DefaultFeatures, 256, true};

// Everything the processors derive from a valid superblock (a destination's
// layout fills the same record: ExtVolume holds it).
struct ExtGeometry {
  uint32_t feature_word = 0;
  uint32_t block_size = 0;
  uint32_t log_block_size = 0;
  uint32_t sectors_per_block = 0;
  uint32_t blocks = 0;
  uint64_t fs_sectors = 0;
  uint32_t first_data_block = 0;
  uint32_t blocks_per_group = 0;
  uint32_t inodes_per_group = 0;
  uint32_t inode_size = 0;
  uint32_t inodes_per_block = 0;
  uint32_t table_blocks_per_group = 0;
  uint32_t groups = 0;
  uint32_t descriptor_size = 0;
  // Descriptor blocks after the primary superblock (with meta_bg: first_meta_bg).
  uint32_t descriptor_blocks = 0;
  uint32_t inodes_count = 0;
  InodeIndex first_inode;  // the first non-reserved inode
  std::optional<InodeIndex> journal_inode;
  uint32_t free_inodes = 0;
  uint32_t free_blocks = 0;
  uint32_t block_shift = 0;         // log2(block size / 512)
  uint32_t pointers_per_block = 0;  // block numbers in one mapping block
  // Inode-table blocks that hold the reserved inodes (those below first_inode).
  uint32_t reserved_table_blocks = 0;
};

// Checks the 1024 bytes of a superblock for the processor the rules
// describe and derives its geometry. Throws InvalidFileSystem (not this
// member's volume), ErrorInSuperblock 0x70006 (larger than its partition) or
// 0x7000A (a feature or layout no member supports; the inner record names it:
// its text and its string "token"). Reads nothing but `bytes`.
ExtGeometry ValidateSuperblock(const uint8_t* bytes, uint32_t sector_size, uint64_t partition_sectors,
                                      const ProcessorRules& rules);

}  // namespace ext
}  // namespace resizer
