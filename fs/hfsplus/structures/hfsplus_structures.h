// HFS+ on-disk views and constants: the volume header, fork records and extent descriptors, the B-tree node descriptor and header record.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstddef>
#include <cstdint>

namespace resizer {
namespace hfsplus {

// ---- volume header ----
constexpr uint64_t kVolumeHeaderOffset = 1024;  // byte of the volume; the alternate lies 1024 bytes before the end
constexpr uint32_t kVolumeHeaderSize = 512;
constexpr uint32_t kReservedStartBytes = 1536;  // boot blocks and the volume header
constexpr uint16_t kHfsPlusSignature = 0x482B;  // "H+"
constexpr uint16_t kHfsPlusVersion = 4;
constexpr uint16_t kHfsxSignature = 0x4858;  // "HX"
constexpr uint16_t kHfsxVersion = 5;
constexpr uint32_t kAttrUnmounted = 0x100;
constexpr uint32_t kAttrJournaled = 0x2000;
constexpr uint32_t kLastMountedFormat = 0x31302E30;  // "10.0"
constexpr uint32_t kHfsEpochOffset = 2082844800;     // seconds from 1904-01-01 to 1970-01-01

// Catalog ids of the special files and the first user id.
constexpr uint32_t kRootParentId = 1;
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kExtentsFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kBadBlocksFileId = 5;
constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kStartupFileId = 7;
constexpr uint32_t kAttributesFileId = 8;
constexpr uint32_t kFirstUserId = 16;

constexpr uint8_t kDataFork = 0x00;
constexpr uint8_t kResourceFork = 0xFF;

// Offsets of the header's fields.
namespace vh {
constexpr size_t kSignature = 0, kVersion = 2, kAttributes = 4, kLastMountedVersion = 8, kJournalInfoBlock = 12,
                 kCreateDate = 16, kModifyDate = 20, kBackupDate = 24, kCheckedDate = 28, kFileCount = 32,
                 kFolderCount = 36, kBlockSize = 40, kTotalBlocks = 44, kFreeBlocks = 48, kNextAllocation = 52,
                 kResourceClumpSize = 56, kDataClumpSize = 60, kNextCatalogId = 64, kWriteCount = 68,
                 kEncodingsBitmap = 72, kFinderInfo = 80, kAllocationFile = 112, kExtentsFile = 192,
                 kCatalogFile = 272, kAttributesFile = 352, kStartupFile = 432;
}  // namespace vh

// ---- fork record (80 bytes) and its extent descriptors ----
constexpr uint32_t kForkRecordSize = 80;
constexpr uint32_t kExtentsPerRecord = 8;
constexpr uint32_t kExtentRecordSize = 64;  // eight descriptors

struct ExtentDescriptor {
  uint32_t start_block = 0;
  uint32_t block_count = 0;
};

// An 80-byte fork record as stored: logical size, clump size, total blocks, eight extents.
class ForkRecordView {
 public:
  explicit ForkRecordView(const uint8_t* p) : p_(p) {}
  uint64_t logical_size() const { return Common::Be64(p_); }
  uint32_t clump_size() const { return Common::Be32(p_ + 8); }
  uint32_t total_blocks() const { return Common::Be32(p_ + 12); }
  const uint8_t* extents() const { return p_ + 16; }
  ExtentDescriptor extent(uint32_t i) const {
    return {Common::Be32(p_ + 16 + 8 * i), Common::Be32(p_ + 20 + 8 * i)};
  }

 private:
  const uint8_t* p_;
};

class MutableForkRecordView : public ForkRecordView {
 public:
  explicit MutableForkRecordView(uint8_t* p) : ForkRecordView(p), w_(p) {}
  void set_logical_size(uint64_t v) { Common::PutBe64(w_, v); }
  void set_clump_size(uint32_t v) { Common::PutBe32(w_ + 8, v); }
  void set_total_blocks(uint32_t v) { Common::PutBe32(w_ + 12, v); }
  void set_extent(uint32_t i, ExtentDescriptor e) {
    Common::PutBe32(w_ + 16 + 8 * i, e.start_block);
    Common::PutBe32(w_ + 20 + 8 * i, e.block_count);
  }

 private:
  uint8_t* w_;
};

// Extent i of a 64-byte extent record (the data of an extents-overflow leaf record).
inline ExtentDescriptor ExtentAt(const uint8_t* record, uint32_t i) {
  return {Common::Be32(record + 8 * i), Common::Be32(record + 4 + 8 * i)};
}

// The 512-byte volume header as stored.
class VolumeHeaderView {
 public:
  explicit VolumeHeaderView(const uint8_t* p) : p_(p) {}
  uint16_t signature() const { return Common::Be16(p_ + vh::kSignature); }
  uint16_t version() const { return Common::Be16(p_ + vh::kVersion); }
  uint32_t attributes() const { return Common::Be32(p_ + vh::kAttributes); }
  uint32_t last_mounted_version() const { return Common::Be32(p_ + vh::kLastMountedVersion); }
  uint32_t journal_info_block() const { return Common::Be32(p_ + vh::kJournalInfoBlock); }
  uint32_t create_date() const { return Common::Be32(p_ + vh::kCreateDate); }
  uint32_t modify_date() const { return Common::Be32(p_ + vh::kModifyDate); }
  uint32_t backup_date() const { return Common::Be32(p_ + vh::kBackupDate); }
  uint32_t checked_date() const { return Common::Be32(p_ + vh::kCheckedDate); }
  uint32_t file_count() const { return Common::Be32(p_ + vh::kFileCount); }
  uint32_t folder_count() const { return Common::Be32(p_ + vh::kFolderCount); }
  uint32_t block_size() const { return Common::Be32(p_ + vh::kBlockSize); }
  uint32_t total_blocks() const { return Common::Be32(p_ + vh::kTotalBlocks); }
  uint32_t free_blocks() const { return Common::Be32(p_ + vh::kFreeBlocks); }
  uint32_t next_allocation() const { return Common::Be32(p_ + vh::kNextAllocation); }
  uint32_t resource_clump_size() const { return Common::Be32(p_ + vh::kResourceClumpSize); }
  uint32_t data_clump_size() const { return Common::Be32(p_ + vh::kDataClumpSize); }
  uint32_t next_catalog_id() const { return Common::Be32(p_ + vh::kNextCatalogId); }
  uint32_t write_count() const { return Common::Be32(p_ + vh::kWriteCount); }
  uint64_t encodings_bitmap() const { return Common::Be64(p_ + vh::kEncodingsBitmap); }
  uint32_t finder_info(uint32_t word) const { return Common::Be32(p_ + vh::kFinderInfo + 4 * word); }
  const uint8_t* fork(size_t offset) const { return p_ + offset; }
  // The fork record of a special file (3, 4, 6, 7, 8), or null for another id.
  const uint8_t* special_fork(uint32_t id) const;

 private:
  const uint8_t* p_;
};

class MutableVolumeHeaderView : public VolumeHeaderView {
 public:
  explicit MutableVolumeHeaderView(uint8_t* p) : VolumeHeaderView(p), w_(p) {}
  void set16(size_t offset, uint16_t v) { Common::PutBe16(w_ + offset, v); }
  void set32(size_t offset, uint32_t v) { Common::PutBe32(w_ + offset, v); }
  void set64(size_t offset, uint64_t v) { Common::PutBe64(w_ + offset, v); }
  MutableForkRecordView fork_mut(size_t offset) { return MutableForkRecordView(w_ + offset); }

 private:
  uint8_t* w_;
};

// ---- B-tree nodes ----
constexpr uint32_t kNodeDescriptorSize = 14;
constexpr int8_t kLeafNode = -1, kIndexNode = 0, kHeaderNode = 1, kMapNode = 2;
constexpr uint32_t kMinNodeSize = 512, kMaxNodeSize = 32768;
constexpr uint32_t kHeaderRecordSize = 106;
constexpr uint32_t kUserRecordSize = 128;
constexpr uint32_t kHeaderRecordOffset = 14, kUserRecordOffset = 120, kMapRecordOffset = 248;
constexpr uint32_t kBigKeysAttribute = 2, kVariableIndexKeysAttribute = 4;
constexpr uint8_t kCaseFoldingCompare = 0xCF, kBinaryCompare = 0xBC;

// Offsets of the B-tree header record's fields (within the record).
namespace bth {
constexpr size_t kTreeDepth = 0, kRootNode = 2, kLeafRecords = 6, kFirstLeafNode = 10, kLastLeafNode = 14,
                 kNodeSize = 18, kMaxKeyLength = 20, kTotalNodes = 22, kFreeNodes = 26, kClumpSize = 32,
                 kBTreeType = 36, kKeyCompareType = 37, kAttributes = 38;
}  // namespace bth

// The 14-byte node descriptor as stored.
class NodeDescriptorView {
 public:
  explicit NodeDescriptorView(const uint8_t* p) : p_(p) {}
  uint32_t forward_link() const { return Common::Be32(p_); }
  uint32_t backward_link() const { return Common::Be32(p_ + 4); }
  int8_t kind() const { return static_cast<int8_t>(p_[8]); }
  uint8_t height() const { return p_[9]; }
  uint16_t record_count() const { return Common::Be16(p_ + 10); }

 private:
  const uint8_t* p_;
};

// The 106-byte B-tree header record as stored.
class BTreeHeaderView {
 public:
  explicit BTreeHeaderView(const uint8_t* p) : p_(p) {}
  uint16_t tree_depth() const { return Common::Be16(p_ + bth::kTreeDepth); }
  uint32_t root_node() const { return Common::Be32(p_ + bth::kRootNode); }
  uint32_t leaf_records() const { return Common::Be32(p_ + bth::kLeafRecords); }
  uint32_t first_leaf_node() const { return Common::Be32(p_ + bth::kFirstLeafNode); }
  uint32_t last_leaf_node() const { return Common::Be32(p_ + bth::kLastLeafNode); }
  uint16_t node_size() const { return Common::Be16(p_ + bth::kNodeSize); }
  uint16_t max_key_length() const { return Common::Be16(p_ + bth::kMaxKeyLength); }
  uint32_t total_nodes() const { return Common::Be32(p_ + bth::kTotalNodes); }
  uint32_t free_nodes() const { return Common::Be32(p_ + bth::kFreeNodes); }
  uint32_t clump_size() const { return Common::Be32(p_ + bth::kClumpSize); }
  uint8_t btree_type() const { return p_[bth::kBTreeType]; }
  uint8_t key_compare_type() const { return p_[bth::kKeyCompareType]; }
  uint32_t attributes() const { return Common::Be32(p_ + bth::kAttributes); }

 private:
  const uint8_t* p_;
};

// HFS+ dates: seconds since 1904-01-01.
inline uint32_t HfsTimeFromUnix(uint64_t unix_seconds) {
  return static_cast<uint32_t>(unix_seconds + kHfsEpochOffset);
}

// The bits of a byte in the opposite order: the allocation file and the
// B-tree node maps count from a byte's most significant bit, Bitmap from
// its least. From a table, as whole bitmaps go through it.
uint8_t ReverseBits(uint8_t b);

}  // namespace hfsplus
}  // namespace resizer
