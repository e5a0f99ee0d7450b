// The Ext volume in memory: its validated geometry, the superblock copy and its counts, the group descriptors and where
// their copies lie.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/array_ptr.h"
#include "fs/ext/ext_block_access.h"
#include "fs/ext/ext_block_range_list.h"
#include "fs/ext/ext_group_table.h"
#include "fs/ext/ext_structures.h"
#include "fs/ext/ext_superblock_validator.h"

namespace resizer {

// ---------------------------------------------------------------------------
// ExtVolume
//
// One Ext volume as the processor knows it: the geometry the validator gave
// (ext::ValidateSuperblock), or the one a destination layout computed, held
// whole; the 1024-byte superblock copy (and the boot block in front of it);
// the group-descriptor table (ExtGroupTable) with its field accessors and
// setters; and the placement rules of the superblock and descriptor copies
// (the one place of the sparse-super and meta_bg rules). It loads the
// descriptor table through the block reader its owner hands it
// (set_block_reader: the processor's reads through the journal overlay).
//
// The block count is the engine's: the volume reads it from the processor
// that holds it (`block_count`), so the setters' bounds follow a layout as it
// changes. The geometry's `blocks`, `fs_sectors`, `sectors_per_block` and
// `free_blocks` are the validated superblock's figures; the processor's base
// keeps the current ones.
//
// The Ext4 member's descriptors carry checksums (`descriptor_checksums`):
// a change to a descriptor of a volume with descriptor checksums marks them
// pending, and UpdateGroupChecksums sets the groups' flags and checksums anew.
// Its bitmaps and inode tables may lie anywhere in their flex group
// (`flex_groups`): the metadata positions then answer from the flex lists.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtVolume {
 public:
  explicit ExtVolume(const uint32_t& block_count) : block_count_(block_count) {}
  ExtVolume(const ExtVolume&) = delete;
  ExtVolume& operator=(const ExtVolume&) = delete;

  // The Ext4 member: descriptors with checksums, verified as they are read.
  void set_descriptor_checksums(bool on) { descriptor_checksums_ = on; }
  // The Ext4 member: bitmaps and inode tables placed anywhere in their flex group.
  void set_flex_groups(bool on) { flex_groups_ = on; }

  // ---- geometry ----
  const ext::ExtGeometry& geometry() const { return geometry_; }
  // A destination's layout and a stored partition record write it.
  ext::ExtGeometry& mutable_geometry() { return geometry_; }
  // Takes a validated geometry whole (and its descriptor size).
  void Adopt(const ext::ExtGeometry& geometry);

  // ---- superblock copy ----
  bool has_superblock() const { return superblock_.Get() != nullptr; }
  ext::SuperblockView superblock() const { return ext::SuperblockView(superblock_.Get()); }
  ext::MutableSuperblockView mutable_superblock() { return ext::MutableSuperblockView(superblock_.Get()); }
  const uint8_t* superblock_bytes() const { return superblock_.Get(); }
  uint8_t* mutable_superblock_bytes() { return superblock_.Get(); }
  // The 1024 bytes in front of the superblock, null when not read.
  const uint8_t* boot_block() const { return boot_block_.Get(); }
  // Copies of the first 2048 bytes of the volume: boot block and superblock.
  void TakeFirstBytes(const uint8_t* bytes);
  void SetBootBlock(const uint8_t* bytes);
  // A fresh superblock of zeros (the formatter).
  ext::MutableSuperblockView NewSuperblock();
  // What a destination keeps of the source's superblock: mount and check
  // policy, directory hash seed and version, creation time, inode extra size.
  void KeepSuperblockFields(const uint8_t* source_superblock);
  // The superblock's backup of the journal inode's block map and sizes.
  void SetJournalBackup(const uint8_t* journal_inode);

  // ---- superblock counts (64-bit forms narrowed, see ext::NarrowBlockNumber) ----
  uint32_t GetBlocksCount() const { return ext::NarrowBlockNumber(superblock().blocks_count()); }
  uint32_t GetFreeBlocksCount() const { return ext::NarrowBlockNumber(superblock().free_blocks_count()); }
  uint32_t GetReservedBlocksCount() const { return ext::NarrowBlockNumber(superblock().r_blocks_count()); }
  void SetBlocksCount(uint32_t value) { mutable_superblock().set_blocks_count(value); }
  void SetFreeBlocksCount(uint32_t value) { mutable_superblock().set_free_blocks_count(value); }
  void SetReservedBlocksCount(uint32_t value) { mutable_superblock().set_r_blocks_count(value); }

  // ---- group descriptors ----
  // The reads the descriptor table is loaded through; the owner outlives the
  // volume's use of it. A volume without one (a layout's scratch volume)
  // loads no table: ReadGroupDescriptors raises an internal error.
  void set_block_reader(ExtBlockReader& reader) { reader_ = &reader; }
  // Loads the descriptor table from its home blocks (the first
  // descriptor_blocks after the primary superblock, then meta_bg's one block
  // per meta group) and verifies it (VerifyGroupDescriptors).
  void ReadGroupDescriptors();
  // Loads it unless it is loaded.
  void EnsureGroupDescriptors() {
    if (!table_.loaded()) ReadGroupDescriptors();
  }
  const ExtGroupTable& table() const { return table_; }
  ExtGroupTable& table() { return table_; }
  uint32_t GetGroupsPerFlex() const;
  uint32_t GetGroupDescriptorSize() const { return table_.descriptor_size(); }
  // Descriptor g of the table; CorruptGroupDescriptor when g is not below the group count.
  const uint8_t* GetGroupDescriptor(uint32_t g) const;
  ext::DescriptorView Descriptor(uint32_t g) const {
    return ext::DescriptorView(GetGroupDescriptor(g), table_.descriptor_size());
  }
  // Descriptor g for a change (marks the checksums pending where they apply).
  ext::MutableDescriptorView MutableDescriptor(uint32_t g);
  bool IsGroupInodesUninit(uint32_t g) const { return HasGroupFlag(g, ext::kBgInodeUninit); }
  bool IsGroupBlocksUninit(uint32_t g) const { return HasGroupFlag(g, ext::kBgBlockUninit); }
  bool IsGroupInodeTableZeroed(uint32_t g) const { return HasGroupFlag(g, ext::kBgInodeZeroed); }
  uint32_t GetGroupBlockBitmapBlock(uint32_t g) const;
  uint32_t GetGroupInodeBitmapBlock(uint32_t g) const;
  uint32_t GetGroupInodeTableBlock(uint32_t g) const;
  uint32_t GetGroupFreeBlocksCount(uint32_t g) const { return Descriptor(g).free_blocks_count(); }
  uint32_t GetGroupFreeInodesCount(uint32_t g) const { return Descriptor(g).free_inodes_count(); }
  uint32_t GetGroupUsedDirsCount(uint32_t g) const { return Descriptor(g).used_dirs_count(); }
  // Setters: a block must lie below the block count ("Internal error: invalid
  // block"), counts within their group's limits; high halves (wide
  // descriptors) take the value's upper bits.
  void SetGroupBlockBitmapBlock(uint32_t g, uint32_t block);
  void SetGroupInodeBitmapBlock(uint32_t g, uint32_t block);
  void SetGroupInodeTableBlock(uint32_t g, uint32_t block);
  void SetGroupFreeBlocksCount(uint32_t g, uint32_t value);
  void SetGroupFreeInodesCount(uint32_t g, uint32_t value);
  void SetGroupUsedDirsCount(uint32_t g, uint32_t value);
  void SetGroupInodeTableTail(uint32_t g, uint32_t count);
  // The inode-table block that holds the inode.
  uint32_t GetInodeTableBlockOfInode(ext::InodeIndex index) const;
  // Copies descriptor blocks [first, first + count) of the table from `bytes`.
  void TakeDescriptorBlocks(uint32_t first, uint32_t count, const uint8_t* bytes) {
    table_.TakeBlocks(first, count, geometry_.block_size, uint64_t{geometry_.groups} * table_.descriptor_size(), bytes);
  }
  // The descriptor table of the geometry's group count in standard-size
  // descriptors, all zeros, loaded (the formatter); the descriptor blocks
  // follow from the group count.
  void StartDescriptorTable(uint32_t alignment);

  // ---- descriptor checksums (the Ext4 member) ----
  // With descriptor checksums and changed descriptors: the uninitialised
  // flags, the never-used inode tail and the checksum of every group.
  void UpdateGroupChecksums();
  // The descriptor checksum of group g.
  uint16_t CalculateGroupChecksum(uint32_t g, const uint8_t* descriptor) const;
  // Stored checksums (with descriptor checksums) and group 0's flags;
  // CorruptGroupDescriptor. Nothing for a member without descriptor checksums.
  void VerifyGroupDescriptors() const;

  // ---- placement (the one place of the meta_bg rule) ----
  uint32_t GetGroupFirstBlock(uint32_t g) const { return geometry_.first_data_block + g * geometry_.blocks_per_group; }
  // The blocks of group g: blocks per group, the last group up to the block count.
  uint32_t GetGroupBlockCount(uint32_t g) const {
    return g + 1 == geometry_.groups ? block_count_ - GetGroupFirstBlock(g) : geometry_.blocks_per_group;
  }
  bool GroupHasSuperblock(uint32_t g) const { return ext::GroupHasSuperblock(geometry_.feature_word, g); }
  // Descriptor blocks of the whole table, and groups per descriptor block.
  uint32_t GetTableDescriptorBlocks() const {
    return geometry_.groups == 0 ? 0 : (geometry_.groups - 1) / DescriptorsPerBlock() + 1;
  }
  uint32_t DescriptorsPerBlock() const { return geometry_.block_size / table_.descriptor_size(); }
  // The home block of descriptor block `index`: the blocks after the primary
  // superblock up to descriptor_blocks, then (meta_bg) the start of the
  // first group of each meta group, after its superblock copy if it has one.
  uint32_t GetDescriptorBlockHome(uint32_t index) const;
  // The descriptor blocks group g carries after its superblock copy (or at
  // its start): the whole table in front of meta_bg's groups when it has a
  // superblock copy; in a meta group its one block in the first (the home),
  // second and last group.
  struct DescriptorCopy {
    uint32_t first = 0;  // index of the first descriptor block
    uint32_t count = 0;
    bool home = false;  // the blocks' home, not a backup
  };
  DescriptorCopy GetGroupDescriptorCopy(uint32_t g) const;
  // Superblock and descriptor copies at the start of group g.
  uint32_t GetGroupBackupBlockCount(uint32_t g) const;
  // Blocks of metadata in the current geometry (superblock and descriptor
  // copies, bitmaps, inode tables; reserved descriptor blocks not counted).
  uint32_t CountMetadataBlocks() const;
  // The superblock and descriptor backups group g carries at its start, into
  // `buffer` (room for max(descriptor blocks, 1) + 1 blocks), after the
  // checksums are brought up to date; returns their block count (0 when it
  // carries none; a meta group's home block is not a backup).
  uint32_t BuildBackupBlocks(uint32_t g, uint8_t* buffer);

  // ---- metadata positions (ext4_groups.cpp) ----
  // Whether the block is metadata: below the first data block, a superblock
  // or descriptor copy, a bitmap or an inode-table block ("Internal error:
  // invalid block" at or beyond the block count). With flex groups of more
  // than one group, through the flex metadata (a bitmap or inode table placed
  // in any group is found).
  bool IsMetadataBlock(uint32_t block) const;
  // The block's position in the concatenation of every group's inode table
  // (group g's table from g x table blocks per group), none outside the tables.
  std::optional<uint32_t> GetInodeTableBlockIndex(uint32_t block) const;
  // Flex group f's metadata as a list: its groups' block bitmaps, then their
  // inode bitmaps, then their inode tables (one range per table), at logical
  // positions from 0. "Internal error: flex index out of range" beyond the
  // last flex group. Built on first use from the loaded descriptors, and
  // again after their block locations change (which ends the reference's life).
  const BlockRangeList& GetFlexMetadataList(uint32_t f) const;

 private:
  // With descriptor checksums: the group's flag.
  bool HasGroupFlag(uint32_t g, uint16_t flag) const {
    return (geometry_.feature_word & ext::kFeatGdtCsum) != 0 && (Descriptor(g).flags() & flag) != 0;
  }

  const uint32_t& block_count_;  // the processor's (the engine's) block count
  ExtBlockReader* reader_ = nullptr;  // not owned; null: no table is loaded from a disk
  ext::ExtGeometry geometry_;
  ArrayPtr<uint8_t> boot_block_;
  ArrayPtr<uint8_t> superblock_;
  // The descriptors of geometry_.groups groups (ext_group_table.h).
  ExtGroupTable table_;
  bool descriptor_checksums_ = false;
  bool checksums_pending_ = false;

  // Every flex metadata range by physical start: its flex group and logical position.
  struct FlexRange {
    uint32_t physical, count, flex, logical;
  };
  // From the loaded descriptors; the lists and the index are a cache.
  void BuildFlexMetadata() const;
  const FlexRange* FindFlexRange(uint32_t block) const;
  // The group rule of the metadata positions (bitmaps and table in their own group).
  bool IsGroupMetadataBlock(uint32_t block) const;
  std::optional<uint32_t> GetGroupInodeTableBlockIndex(uint32_t block) const;

  bool flex_groups_ = false;
  mutable std::vector<BlockRangeList> flex_lists_;  // one per flex group, empty until first use
  mutable std::vector<FlexRange> flex_index_;       // sorted by physical start
  mutable std::optional<uint64_t> flex_epoch_;      // the descriptor epoch they were built from
};

}  // namespace resizer
