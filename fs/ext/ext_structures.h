// Ext2/Ext3/Ext4 and JBD2 on-disk structures: byte views with named little- and big-endian field accessors, and the geometry helpers.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace resizer {
namespace ext {

// ---- byte order: the library's one codec ----

using Common::Be16;
using Common::Be32;
using Common::Be64;
using Common::Le16;
using Common::Le32;
using Common::Le64;
using Common::PutBe32;
using Common::PutLe16;
using Common::PutLe32;

// A block number that does not fit in 32 bits becomes 0xFFFFFFFF, so that
// every later range check fails (the engine works with 32-bit block numbers).
inline uint32_t NarrowBlockNumber(uint32_t low, uint32_t high) { return high == 0 ? low : 0xFFFFFFFFu; }

// ---- superblock (1024 bytes at byte 1024 of the volume) ---------------------

constexpr uint32_t kSuperblockOffset = 1024;
constexpr uint32_t kSuperblockSize = 1024;
constexpr uint16_t kExtMagic = 0xEF53;

// Compatible, incompatible and read-only compatible feature bits.
enum : uint32_t {
  kCompatDirPrealloc = 0x1,
  kCompatImagicInodes = 0x2,
  kCompatHasJournal = 0x4,
  kCompatExtAttr = 0x8,
  kCompatResizeInode = 0x10,
  kCompatDirIndex = 0x20,
  kIncompatFileType = 0x2,
  kIncompatRecover = 0x4,
  kIncompatJournalDev = 0x8,
  kIncompatMetaBg = 0x10,
  kIncompatExtents = 0x40,
  kIncompat64Bit = 0x80,
  kIncompatMmp = 0x100,
  kIncompatFlexBg = 0x200,
  kRoCompatSparseSuper = 0x1,
  kRoCompatLargeFile = 0x2,
  kRoCompatHugeFile = 0x8,
  kRoCompatGdtCsum = 0x10,
  kRoCompatDirNlink = 0x20,
  kRoCompatExtraIsize = 0x40,
};

// The processor's condensed feature word.
enum : uint32_t {
  kFeatSparseSuper = 0x2,
  kFeatFileType = 0x4,
  kFeatLargeFile = 0x8,
  kFeatExtAttr = 0x10,
  kFeatDirPrealloc = 0x20,
  kFeatDirIndex = 0x40,
  kFeatMetaBg = 0x80,
  kFeatResizeInode = 0x100,
  kFeatHugeFile = 0x800,
  kFeatGdtCsum = 0x1000,
  kFeatDirNlink = 0x2000,
  kFeatExtents = 0x4000,
  kFeat64Bit = 0x8000,
  kFeatFlexBg = 0x10000,
};

// A view over one 1024-byte superblock; reads and writes at the format's offsets.
class SuperblockView {
 public:
  explicit SuperblockView(uint8_t* bytes) : p_(bytes) {}
  uint8_t* bytes() const { return p_; }

  uint32_t inodes_count() const { return Le32(p_ + 0); }
  uint32_t blocks_count_lo() const { return Le32(p_ + 4); }
  uint32_t r_blocks_count_lo() const { return Le32(p_ + 8); }
  uint32_t free_blocks_count_lo() const { return Le32(p_ + 12); }
  uint32_t free_inodes_count() const { return Le32(p_ + 16); }
  uint32_t first_data_block() const { return Le32(p_ + 20); }
  uint32_t log_block_size() const { return Le32(p_ + 24); }
  uint32_t log_frag_size() const { return Le32(p_ + 28); }
  uint32_t blocks_per_group() const { return Le32(p_ + 32); }
  uint32_t frags_per_group() const { return Le32(p_ + 36); }
  uint32_t inodes_per_group() const { return Le32(p_ + 40); }
  uint16_t magic() const { return Le16(p_ + 56); }
  uint32_t creator_os() const { return Le32(p_ + 72); }
  uint32_t rev_level() const { return Le32(p_ + 76); }
  uint32_t first_ino() const { return Le32(p_ + 84); }
  uint16_t inode_size() const { return Le16(p_ + 88); }
  uint32_t feature_compat() const { return Le32(p_ + 92); }
  uint32_t feature_incompat() const { return Le32(p_ + 96); }
  uint32_t feature_ro_compat() const { return Le32(p_ + 100); }
  const uint8_t* uuid() const { return p_ + 104; }
  const uint8_t* volume_name() const { return p_ + 120; }
  uint16_t reserved_gdt_blocks() const { return Le16(p_ + 206); }
  uint32_t journal_inum() const { return Le32(p_ + 224); }
  uint32_t journal_dev() const { return Le32(p_ + 228); }
  uint32_t last_orphan() const { return Le32(p_ + 232); }
  uint16_t desc_size() const { return Le16(p_ + 254); }
  uint32_t first_meta_bg() const { return Le32(p_ + 260); }
  uint32_t blocks_count_hi() const { return Le32(p_ + 0x150); }
  uint32_t r_blocks_count_hi() const { return Le32(p_ + 0x154); }
  uint32_t free_blocks_count_hi() const { return Le32(p_ + 0x158); }
  uint8_t log_groups_per_flex() const { return p_[0x174]; }

  void set_blocks_count_lo(uint32_t v) { PutLe32(p_ + 4, v); }
  void set_r_blocks_count_lo(uint32_t v) { PutLe32(p_ + 8, v); }
  void set_free_blocks_count_lo(uint32_t v) { PutLe32(p_ + 12, v); }
  void set_free_inodes_count(uint32_t v) { PutLe32(p_ + 16, v); }
  void set_block_group_nr(uint16_t v) { PutLe16(p_ + 90, v); }
  void set_feature_incompat(uint32_t v) { PutLe32(p_ + 96, v); }
  void set_feature_ro_compat(uint32_t v) { PutLe32(p_ + 100, v); }
  void set_last_orphan(uint32_t v) { PutLe32(p_ + 232, v); }
  void set_blocks_count_hi(uint32_t v) { PutLe32(p_ + 0x150, v); }
  void set_r_blocks_count_hi(uint32_t v) { PutLe32(p_ + 0x154, v); }
  void set_free_blocks_count_hi(uint32_t v) { PutLe32(p_ + 0x158, v); }

 private:
  uint8_t* p_;
};

// Byte offsets of the superblock fields, pinned by the structure tests.
struct SuperblockOffsets {
  static constexpr size_t kInodesCount = 0, kBlocksCount = 4, kMagic = 56, kRevLevel = 76, kFeatureCompat = 92,
                          kUuid = 104, kVolumeName = 120, kJournalInum = 224, kDescSize = 254, kFirstMetaBg = 260,
                          kBlocksCountHi = 0x150, kLogGroupsPerFlex = 0x174;
};

// ---- group descriptor (32 bytes; ext4 with 64-bit descriptors: desc_size) ----

constexpr uint32_t kDescriptorSize = 32;
enum : uint16_t { kBgInodeUninit = 0x1, kBgBlockUninit = 0x2, kBgInodeZeroed = 0x4 };

class DescriptorView {
 public:
  DescriptorView(uint8_t* bytes, uint32_t size) : p_(bytes), size_(size) {}
  uint8_t* bytes() const { return p_; }
  bool wide() const { return size_ > kDescriptorSize; }

  uint32_t block_bitmap_lo() const { return Le32(p_ + 0x00); }
  uint32_t inode_bitmap_lo() const { return Le32(p_ + 0x04); }
  uint32_t inode_table_lo() const { return Le32(p_ + 0x08); }
  uint16_t free_blocks_lo() const { return Le16(p_ + 0x0C); }
  uint16_t free_inodes_lo() const { return Le16(p_ + 0x0E); }
  uint16_t used_dirs_lo() const { return Le16(p_ + 0x10); }
  uint16_t flags() const { return Le16(p_ + 0x12); }
  uint16_t itable_unused_lo() const { return Le16(p_ + 0x1C); }
  uint16_t checksum() const { return Le16(p_ + 0x1E); }
  uint32_t block_bitmap_hi() const { return wide() ? Le32(p_ + 0x20) : 0; }
  uint32_t inode_bitmap_hi() const { return wide() ? Le32(p_ + 0x24) : 0; }
  uint32_t inode_table_hi() const { return wide() ? Le32(p_ + 0x28) : 0; }
  uint16_t free_blocks_hi() const { return wide() ? Le16(p_ + 0x2C) : 0; }
  uint16_t free_inodes_hi() const { return wide() ? Le16(p_ + 0x2E) : 0; }
  uint16_t used_dirs_hi() const { return wide() ? Le16(p_ + 0x30) : 0; }
  uint16_t itable_unused_hi() const { return wide() ? Le16(p_ + 0x32) : 0; }

  void set_block_bitmap_lo(uint32_t v) { PutLe32(p_ + 0x00, v); }
  void set_inode_bitmap_lo(uint32_t v) { PutLe32(p_ + 0x04, v); }
  void set_inode_table_lo(uint32_t v) { PutLe32(p_ + 0x08, v); }
  void set_free_blocks_lo(uint16_t v) { PutLe16(p_ + 0x0C, v); }
  void set_free_inodes_lo(uint16_t v) { PutLe16(p_ + 0x0E, v); }
  void set_used_dirs_lo(uint16_t v) { PutLe16(p_ + 0x10, v); }
  void set_flags(uint16_t v) { PutLe16(p_ + 0x12, v); }
  void set_itable_unused_lo(uint16_t v) { PutLe16(p_ + 0x1C, v); }
  void set_checksum(uint16_t v) { PutLe16(p_ + 0x1E, v); }
  // High halves exist only in wide descriptors; the setters do nothing otherwise.
  void set_block_bitmap_hi(uint32_t v) { if (wide()) PutLe32(p_ + 0x20, v); }
  void set_inode_bitmap_hi(uint32_t v) { if (wide()) PutLe32(p_ + 0x24, v); }
  void set_inode_table_hi(uint32_t v) { if (wide()) PutLe32(p_ + 0x28, v); }
  void set_free_blocks_hi(uint16_t v) { if (wide()) PutLe16(p_ + 0x2C, v); }
  void set_free_inodes_hi(uint16_t v) { if (wide()) PutLe16(p_ + 0x2E, v); }
  void set_used_dirs_hi(uint16_t v) { if (wide()) PutLe16(p_ + 0x30, v); }
  void set_itable_unused_hi(uint16_t v) { if (wide()) PutLe16(p_ + 0x32, v); }

 private:
  uint8_t* p_;
  uint32_t size_;
};

// ---- inode (the fields the processors read) -------------------------------

enum : uint16_t { kModeTypeMask = 0xF000, kModeRegular = 0x8000, kModeDirectory = 0x4000 };
enum : uint32_t { kInodeFlagHugeFile = 0x40000, kInodeFlagExtents = 0x80000 };
constexpr uint32_t kBlockMapEntries = 15;  // 12 direct, single, double, triple indirect

class InodeView {
 public:
  explicit InodeView(const uint8_t* bytes) : p_(bytes) {}
  uint16_t mode() const { return Le16(p_ + 0); }
  uint32_t size_lo() const { return Le32(p_ + 4); }
  uint16_t links_count() const { return Le16(p_ + 26); }
  uint32_t blocks_lo() const { return Le32(p_ + 28); }
  uint32_t flags() const { return Le32(p_ + 32); }
  // Entry i of the block map (0..14); also the 60-byte extent tree root.
  uint32_t block(uint32_t i) const { return Le32(p_ + 40 + 4 * i); }
  const uint8_t* block_area() const { return p_ + 40; }
  uint32_t file_acl_lo() const { return Le32(p_ + 104); }
  uint32_t size_hi() const { return Le32(p_ + 108); }
  uint16_t blocks_hi() const { return Le16(p_ + 116); }
  uint16_t file_acl_hi() const { return Le16(p_ + 118); }
  uint64_t size() const { return (uint64_t{size_hi()} << 32) | size_lo(); }

 private:
  const uint8_t* p_;
};

// ---- extent tree nodes (ext4) ----------------------------------------------

constexpr uint16_t kExtentMagic = 0xF30A;
constexpr uint32_t kExtentEntrySize = 12;
constexpr uint32_t kExtentMaxDepth = 5;
constexpr uint16_t kExtentInitMaxLength = 32768;

// ---- JBD2 journal (big-endian) ---------------------------------------------

constexpr uint32_t kJournalMagic = 0xC03B3998;
enum : uint32_t {
  kJournalDescriptorBlock = 1,
  kJournalCommitBlock = 2,
  kJournalSuperblockV1 = 3,
  kJournalSuperblockV2 = 4,
  kJournalRevokeBlock = 5,
};
enum : uint32_t {
  kJournalCompatChecksum = 0x1,
  kJournalIncompatRevoke = 0x1,
  kJournalIncompat64Bit = 0x2,
  kJournalIncompatAsyncCommit = 0x4,
  kJournalIncompatKnown = 0x7,
};
enum : uint32_t { kTagEscaped = 0x1, kTagSameUuid = 0x2, kTagLast = 0x8 };

class JournalSuperblockView {
 public:
  explicit JournalSuperblockView(const uint8_t* bytes) : p_(bytes) {}
  uint32_t magic() const { return Be32(p_ + 0); }
  uint32_t block_type() const { return Be32(p_ + 4); }
  uint32_t block_size() const { return Be32(p_ + 12); }
  uint32_t max_len() const { return Be32(p_ + 16); }
  uint32_t first() const { return Be32(p_ + 20); }
  uint32_t sequence() const { return Be32(p_ + 24); }
  uint32_t start() const { return Be32(p_ + 28); }
  uint32_t feature_compat() const { return Be32(p_ + 36); }
  uint32_t feature_incompat() const { return Be32(p_ + 40); }
  uint32_t feature_ro_compat() const { return Be32(p_ + 44); }
  uint32_t nr_users() const { return Be32(p_ + 64); }

  static constexpr size_t kSequenceOffset = 24, kStartOffset = 28, kVersion2Offset = 36;

 private:
  const uint8_t* p_;
};

// Every log block (descriptor, commit, revoke) starts with this header.
struct JournalHeader {
  static uint32_t magic(const uint8_t* p) { return Be32(p + 0); }
  static uint32_t block_type(const uint8_t* p) { return Be32(p + 4); }
  static uint32_t sequence(const uint8_t* p) { return Be32(p + 8); }
  static constexpr uint32_t kSize = 12;
};

// Commit block fields after the header.
struct JournalCommit {
  static uint8_t checksum_type(const uint8_t* p) { return p[12]; }
  static uint8_t checksum_size(const uint8_t* p) { return p[13]; }
  static uint32_t checksum(const uint8_t* p) { return Be32(p + 16); }
  static constexpr uint8_t kCrc32 = 1;
};

// Revoke block: bytes in use at 12, records from 16.
struct JournalRevoke {
  static uint32_t bytes_used(const uint8_t* p) { return Be32(p + 12); }
  static constexpr uint32_t kFirstRecord = 16;
};

// ---- geometry and checksums ----------------------------------------------

// True when n <= 1 or n is a power of `base`.
bool IsPowerOf(uint32_t n, uint32_t base);
// Whether group g carries a superblock copy (always without sparse superblocks).
bool GroupHasSuperblock(uint32_t feature_word, uint32_t g);
// Groups among 0 .. n-1 that carry a superblock copy.
uint32_t CountSuperblockGroups(uint32_t feature_word, uint32_t n);
// Bytes an extended-attribute entry with this name length occupies.
inline uint32_t GetXattrEntryLength(uint32_t name_length) { return (name_length + 19) & ~3u; }

// CRC-32 as the JBD2 commit checksum uses it: polynomial 0x04C11DB7, most
// significant bit first, no final inversion; `crc` carries on from a previous call.
uint32_t Crc32Be(uint32_t crc, const uint8_t* data, size_t length);
// CRC-16 of group descriptors: polynomial 0x8005 reflected (0xA001), no final inversion.
uint16_t Crc16(uint16_t crc, const uint8_t* data, size_t length);

}  // namespace ext
}  // namespace resizer
