// XFS on-disk records as views over bytes: the superblock, the AGF, the free list (AGFL) and the by-block free-space B-tree block.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstdint>

namespace resizer {
namespace xfs {

constexpr uint32_t kSuperblockMagic = 0x58465342;  // "XFSB"
constexpr uint32_t kAgfMagic = 0x58414746;         // "XAGF"
constexpr uint32_t kAgfVersion = 1;
constexpr uint32_t kByBlockMagic = 0x41425442;     // "ABTB"
// The short-form B-tree block header: magic, level, record count, two siblings.
constexpr uint32_t kBtreeHeaderBytes = 16;
constexpr uint32_t kVolumeNameBytes = 12;
constexpr uint32_t kVolumeNameOffset = 108;
// The XFS sector of a group holding its AGF, and its free list.
constexpr uint32_t kAgfSector = 1;
constexpr uint32_t kAgflSector = 3;
// The superblock version word: its low four bits are the version.
constexpr uint16_t kVersionNumberMask = 0x000F;
constexpr uint16_t kVersionSharedBit = 0x0200;
// Deeper than any by-block B-tree a real group can have.
constexpr uint32_t kMaxBtreeLevels = 9;

// The primary superblock (first 512 bytes of the volume).
class SuperblockView {
 public:
  explicit SuperblockView(const uint8_t* p) : p_(p) {}
  uint32_t magic() const { return Common::Be32(p_ + 0); }
  uint32_t block_size() const { return Common::Be32(p_ + 4); }
  uint64_t data_blocks() const { return Common::Be64(p_ + 8); }
  uint64_t realtime_blocks() const { return Common::Be64(p_ + 16); }
  const uint8_t* volume_id() const { return p_ + 32; }
  uint64_t log_start() const { return Common::Be64(p_ + 48); }
  uint32_t realtime_extent_size() const { return Common::Be32(p_ + 80); }
  uint32_t ag_blocks() const { return Common::Be32(p_ + 84); }
  uint32_t ag_count() const { return Common::Be32(p_ + 88); }
  uint32_t log_blocks() const { return Common::Be32(p_ + 96); }
  uint16_t version_number() const { return Common::Be16(p_ + 100); }
  uint16_t sector_size() const { return Common::Be16(p_ + 102); }
  uint16_t inode_size() const { return Common::Be16(p_ + 104); }
  const uint8_t* volume_name() const { return p_ + kVolumeNameOffset; }
  uint8_t block_size_log2() const { return p_[120]; }
  uint8_t sector_size_log2() const { return p_[121]; }
  uint8_t ag_blocks_log2() const { return p_[124]; }
  uint8_t max_inode_percent() const { return p_[127]; }
  uint64_t free_data_blocks() const { return Common::Be64(p_ + 144); }
  uint8_t shared_version() const { return p_[179]; }

 private:
  const uint8_t* p_;
};

// The free-space header of an allocation group (XFS sector 1 of the group).
class AgfView {
 public:
  explicit AgfView(const uint8_t* p) : p_(p) {}
  uint32_t magic() const { return Common::Be32(p_ + 0); }
  uint32_t version() const { return Common::Be32(p_ + 4); }
  uint32_t sequence() const { return Common::Be32(p_ + 8); }
  uint32_t length() const { return Common::Be32(p_ + 12); }
  uint32_t by_block_root() const { return Common::Be32(p_ + 16); }
  uint32_t by_count_root() const { return Common::Be32(p_ + 20); }
  uint32_t by_block_level() const { return Common::Be32(p_ + 28); }
  uint32_t by_count_level() const { return Common::Be32(p_ + 32); }
  uint32_t free_list_first() const { return Common::Be32(p_ + 40); }
  uint32_t free_list_last() const { return Common::Be32(p_ + 44); }
  uint32_t free_list_count() const { return Common::Be32(p_ + 48); }
  uint32_t free_blocks() const { return Common::Be32(p_ + 52); }
  uint32_t longest_free() const { return Common::Be32(p_ + 56); }

 private:
  const uint8_t* p_;
};

// The free list of a version-4 group: a bare array of group block numbers
// filling one XFS sector, used as a ring.
class AgflView {
 public:
  AgflView(const uint8_t* p, uint32_t sector_size) : p_(p), entries_(sector_size / 4) {}
  uint32_t entries() const { return entries_; }
  // Entry i, i < entries().
  uint32_t block(uint32_t i) const { return Common::Be32(p_ + 4 * uint64_t{i}); }

 private:
  const uint8_t* p_;
  uint32_t entries_;
};

// One block of the by-block free-space B-tree (group-relative numbers).
class FreeSpaceBlockView {
 public:
  FreeSpaceBlockView(const uint8_t* p, uint32_t block_size) : p_(p), block_size_(block_size) {}
  uint32_t magic() const { return Common::Be32(p_ + 0); }
  uint16_t level() const { return Common::Be16(p_ + 4); }
  uint16_t record_count() const { return Common::Be16(p_ + 6); }
  uint32_t left_sibling() const { return Common::Be32(p_ + 8); }
  uint32_t right_sibling() const { return Common::Be32(p_ + 12); }
  // Records a leaf holds at most, and keys (= child pointers) a node holds.
  uint32_t max_leaf_records() const { return (block_size_ - kBtreeHeaderBytes) / 8; }
  uint32_t max_node_records() const { return (block_size_ - kBtreeHeaderBytes) / 12; }
  // Leaf record i: a free extent.
  uint32_t extent_start(uint32_t i) const { return Common::Be32(p_ + kBtreeHeaderBytes + 8 * uint64_t{i}); }
  uint32_t extent_count(uint32_t i) const { return Common::Be32(p_ + kBtreeHeaderBytes + 8 * uint64_t{i} + 4); }
  // Node child pointer i, after the node's full key area.
  uint32_t child(uint32_t i) const {
    return Common::Be32(p_ + kBtreeHeaderBytes + 8 * uint64_t{max_node_records()} + 4 * uint64_t{i});
  }

 private:
  const uint8_t* p_;
  uint32_t block_size_;
};

// The writable volume name of the primary superblock.
inline uint8_t* MutableVolumeName(uint8_t* superblock) { return superblock + kVolumeNameOffset; }

}  // namespace xfs
}  // namespace resizer
