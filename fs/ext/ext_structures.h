// Ext2/Ext3/Ext4 and JBD2 on-disk structures: views over bytes with named field accessors (lo/hi splits folded), feature bits and the supported-feature masks, numbers with their own types, and the geometry helpers.
#pragma once

#include "engine/typed_index.h"
#include "foundation/common/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace resizer {
namespace ext {

// ---- byte order: the library's one codec ----

using Common::Be16;
using Common::Be32;
using Common::Be64;
using Common::JoinHalves;
using Common::Le16;
using Common::Le32;
using Common::Le64;
using Common::PutBe32;
using Common::PutLe16;
using Common::PutLe32;

// The largest value a 32-bit field or count holds: the bound narrowed
// counts are clamped to and sums are checked against.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
// The low 32 bits of a 64-bit field (a lo/hi split read without its high half).
constexpr uint64_t kLow32Mask = 0xFFFFFFFFu;
// A value clamped to kMax32.
constexpr uint32_t Clamp32(uint64_t value) { return value > kMax32 ? kMax32 : static_cast<uint32_t>(value); }

// A block number that does not fit in 32 bits becomes all ones (kNoBlock32,
// the engine's "no block"), so that every later range check fails (the
// engine works with 32-bit block numbers).
inline uint32_t NarrowBlockNumber(uint64_t block) { return block > kMax32 ? kNoBlock32 : static_cast<uint32_t>(block); }
inline uint32_t NarrowBlockNumber(uint32_t low, uint32_t high) { return NarrowBlockNumber(JoinHalves(high, low)); }

// ---- numbers that must not be mixed ----

// An inode number as the format stores it (1 is the first inode).
struct InodeNumber {
  uint32_t value = 0;
};
// An inode's position in the inode tables (0 is the first inode): number - 1.
struct InodeIndex {
  uint32_t value = 0;
  static InodeIndex Of(InodeNumber n) { return InodeIndex{n.value - 1}; }
  InodeNumber number() const { return InodeNumber{value + 1}; }
};
// A block's position in the journal file (the log's own numbering), never a
// volume block: the journal's block list maps it to one.
enum class JournalBlock : uint32_t {};

// ---- superblock (1024 bytes at byte 1024 of the volume) ---------------------

constexpr uint32_t kSuperblockOffset = 1024;
constexpr uint32_t kSuperblockSize = 1024;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr uint32_t kCreatorLinux = 0;
constexpr uint32_t kJournalInodeNumber = 8;

// Compatible feature bits.
enum : uint32_t {
  kCompatDirPrealloc = 0x1,
  kCompatImagicInodes = 0x2,
  kCompatHasJournal = 0x4,
  kCompatExtAttr = 0x8,
  kCompatResizeInode = 0x10,
  kCompatDirIndex = 0x20,
  kCompatLazyBg = 0x40,
  kCompatExcludeBitmap = 0x100,
  kCompatSparseSuper2 = 0x200,
  kCompatFastCommit = 0x400,
  kCompatStableInodes = 0x800,
  kCompatOrphanFile = 0x1000,
};
// Incompatible feature bits.
enum : uint32_t {
  kIncompatCompression = 0x1,
  kIncompatFileType = 0x2,
  kIncompatRecover = 0x4,
  kIncompatJournalDev = 0x8,
  kIncompatMetaBg = 0x10,
  kIncompatExtents = 0x40,
  kIncompat64Bit = 0x80,
  kIncompatMmp = 0x100,
  kIncompatFlexBg = 0x200,
  kIncompatEaInode = 0x400,
  kIncompatDirData = 0x1000,
  kIncompatCsumSeed = 0x2000,
  kIncompatLargeDir = 0x4000,
  kIncompatInlineData = 0x8000,
  kIncompatEncrypt = 0x10000,
  kIncompatCasefold = 0x20000,
};
// Read-only compatible feature bits.
enum : uint32_t {
  kRoCompatSparseSuper = 0x1,
  kRoCompatLargeFile = 0x2,
  kRoCompatBtreeDir = 0x4,
  kRoCompatHugeFile = 0x8,
  kRoCompatGdtCsum = 0x10,
  kRoCompatDirNlink = 0x20,
  kRoCompatExtraIsize = 0x40,
  kRoCompatHasSnapshot = 0x80,
  kRoCompatQuota = 0x100,
  kRoCompatBigalloc = 0x200,
  kRoCompatMetadataCsum = 0x400,
  kRoCompatReplica = 0x800,
  kRoCompatReadonly = 0x1000,
  kRoCompatProject = 0x2000,
  kRoCompatSharedBlocks = 0x4000,
  kRoCompatVerity = 0x8000,
  kRoCompatOrphanPresent = 0x10000,
};

// The three feature words of a superblock.
struct FeatureSet {
  uint32_t compat = 0, incompat = 0, ro_compat = 0;
};

// The features each processor maintains; any other bit refuses the volume.
constexpr FeatureSet kExt2Features = {
    kCompatDirPrealloc | kCompatExtAttr | kCompatResizeInode | kCompatDirIndex,
    kIncompatFileType | kIncompatMetaBg,
    kRoCompatSparseSuper | kRoCompatLargeFile,
};
constexpr FeatureSet kExt3Features = {
    kExt2Features.compat | kCompatHasJournal,
    kExt2Features.incompat | kIncompatRecover,
    kExt2Features.ro_compat,
};
constexpr FeatureSet kExt4Features = {
    kExt3Features.compat,
    kExt3Features.incompat | kIncompatExtents | kIncompat64Bit | kIncompatMmp | kIncompatFlexBg,
    kExt3Features.ro_compat | kRoCompatHugeFile | kRoCompatGdtCsum | kRoCompatDirNlink | kRoCompatExtraIsize,
};

// The bits of `present` outside `supported`.
inline FeatureSet UnsupportedFeatures(const FeatureSet& present, const FeatureSet& supported) {
  return {present.compat & ~supported.compat, present.incompat & ~supported.incompat,
          present.ro_compat & ~supported.ro_compat};
}
inline bool Any(const FeatureSet& f) { return (f.compat | f.incompat | f.ro_compat) != 0; }
// The names of the bits, comma-separated ("metadata_csum, quota"); bits
// without a name read "compat bit 0x40000000" and so on.
std::string FeatureNames(const FeatureSet& features);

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
// The condensed word of a superblock's feature words.
uint32_t CondensedFeatureWord(const FeatureSet& features);

// Limits of the format.
constexpr uint32_t kExt2MaxLogBlockSize = 3;  // 8 KiB blocks
constexpr uint32_t kExt4MaxLogBlockSize = 6;  // 64 KiB blocks
// A group's block or inode count stays below the bits of one bitmap block of
// the largest block size, less 7.
constexpr uint32_t PerGroupLimit(uint32_t max_log_block_size) { return 8u * (1024u << max_log_block_size) - 7; }
constexpr uint32_t kOldRevisionInodeSize = 128;
constexpr uint32_t kOldRevisionFirstInode = 11;
constexpr uint32_t kMaxRevision = 1;
constexpr uint32_t kMinWideDescriptorSize = 64;
constexpr uint32_t kMaxDescriptorSize = 1024;
constexpr uint32_t kMaxLogGroupsPerFlex = 31;

// A view over one 1024-byte superblock at the format's offsets. `Bytes` is
// `const uint8_t` (reads only) or `uint8_t` (reads and writes).
template <class Bytes>
class SuperblockViewOf {
 public:
  explicit SuperblockViewOf(Bytes* bytes) : p_(bytes) {}
  Bytes* bytes() const { return p_; }

  uint32_t inodes_count() const { return Le32(p_ + 0); }
  uint32_t blocks_count_lo() const { return Le32(p_ + 4); }
  uint32_t first_data_block() const { return Le32(p_ + 20); }
  uint32_t log_block_size() const { return Le32(p_ + 24); }
  uint32_t log_frag_size() const { return Le32(p_ + 28); }  // log_cluster_size on ext4
  uint32_t blocks_per_group() const { return Le32(p_ + 32); }
  uint32_t frags_per_group() const { return Le32(p_ + 36); }
  uint32_t inodes_per_group() const { return Le32(p_ + 40); }
  uint32_t last_check() const { return Le32(p_ + 64); }
  uint16_t magic() const { return Le16(p_ + 56); }
  uint32_t creator_os() const { return Le32(p_ + 72); }
  uint32_t rev_level() const { return Le32(p_ + 76); }
  uint32_t first_ino() const { return Le32(p_ + 84); }
  uint16_t inode_size() const { return Le16(p_ + 88); }
  uint32_t feature_compat() const { return Le32(p_ + 92); }
  uint32_t feature_incompat() const { return Le32(p_ + 96); }
  uint32_t feature_ro_compat() const { return Le32(p_ + 100); }
  FeatureSet features() const { return {feature_compat(), feature_incompat(), feature_ro_compat()}; }
  const uint8_t* uuid() const { return p_ + 104; }
  const uint8_t* volume_name() const { return p_ + 120; }
  uint16_t reserved_gdt_blocks() const { return Le16(p_ + 206); }
  uint32_t journal_inum() const { return Le32(p_ + 224); }
  uint32_t journal_dev() const { return Le32(p_ + 228); }
  uint32_t last_orphan() const { return Le32(p_ + 232); }
  uint16_t desc_size() const { return Le16(p_ + 254); }
  uint32_t first_meta_bg() const { return Le32(p_ + 260); }
  uint32_t blocks_count_hi() const { return Le32(p_ + 0x150); }
  uint8_t log_groups_per_flex() const { return p_[0x174]; }
  bool is_64bit() const { return (feature_incompat() & kIncompat64Bit) != 0; }

  // The 64-bit counts: the high halves count only with the 64bit feature.
  uint64_t blocks_count() const { return Wide(4, 0x150); }
  uint64_t r_blocks_count() const { return Wide(8, 0x154); }
  uint64_t free_blocks_count() const { return Wide(12, 0x158); }
  uint32_t free_inodes_count() const { return Le32(p_ + 16); }

  // The fields a formatter writes that the readers above do not need.
  uint32_t mtime() const { return Le32(p_ + 0x2C); }
  uint32_t wtime() const { return Le32(p_ + 0x30); }
  uint16_t max_mnt_count() const { return Le16(p_ + 0x36); }
  uint16_t state() const { return Le16(p_ + 0x3A); }
  uint16_t errors() const { return Le16(p_ + 0x3C); }
  uint32_t checkinterval() const { return Le32(p_ + 0x44); }
  uint8_t def_hash_version() const { return p_[0xFC]; }
  Bytes* hash_seed() const { return p_ + 0xEC; }  // 16 bytes
  uint32_t mkfs_time() const { return Le32(p_ + 0x108); }
  uint32_t flags() const { return Le32(p_ + 0x160); }

  void set_inodes_count(uint32_t v) { PutLe32(p_ + 0, v); }
  void set_first_data_block(uint32_t v) { PutLe32(p_ + 20, v); }
  void set_log_block_size(uint32_t v) { PutLe32(p_ + 24, v); }
  void set_log_frag_size(uint32_t v) { PutLe32(p_ + 28, v); }
  void set_blocks_per_group(uint32_t v) { PutLe32(p_ + 32, v); }
  void set_frags_per_group(uint32_t v) { PutLe32(p_ + 36, v); }
  void set_inodes_per_group(uint32_t v) { PutLe32(p_ + 40, v); }
  void set_mtime(uint32_t v) { PutLe32(p_ + 0x2C, v); }
  void set_wtime(uint32_t v) { PutLe32(p_ + 0x30, v); }
  void set_max_mnt_count(uint16_t v) { PutLe16(p_ + 0x36, v); }
  void set_magic(uint16_t v) { PutLe16(p_ + 56, v); }
  void set_state(uint16_t v) { PutLe16(p_ + 0x3A, v); }
  void set_errors(uint16_t v) { PutLe16(p_ + 0x3C, v); }
  void set_last_check(uint32_t v) { PutLe32(p_ + 64, v); }
  void set_checkinterval(uint32_t v) { PutLe32(p_ + 0x44, v); }
  void set_rev_level(uint32_t v) { PutLe32(p_ + 76, v); }
  void set_first_ino(uint32_t v) { PutLe32(p_ + 84, v); }
  void set_inode_size(uint16_t v) { PutLe16(p_ + 88, v); }
  void set_feature_compat(uint32_t v) { PutLe32(p_ + 92, v); }
  void set_uuid(const uint8_t* v) { std::memcpy(p_ + 104, v, 16); }
  Bytes* mutable_volume_name() const { return p_ + 120; }  // 16 bytes, NUL-padded
  void set_journal_inum(uint32_t v) { PutLe32(p_ + 224, v); }
  void set_def_hash_version(uint8_t v) { p_[0xFC] = v; }
  void set_mkfs_time(uint32_t v) { PutLe32(p_ + 0x108, v); }
  // The UUID of an external journal (none: zeros).
  void clear_journal_uuid() { std::memset(p_ + 0xD0, 0, 16); }
  void set_flags(uint32_t v) { PutLe32(p_ + 0x160, v); }
  void set_log_groups_per_flex(uint8_t v) { p_[0x174] = v; }

  void set_blocks_count(uint64_t v) { SetWide(4, 0x150, v); }
  void set_r_blocks_count(uint64_t v) { SetWide(8, 0x154, v); }
  void set_free_blocks_count(uint64_t v) { SetWide(12, 0x158, v); }
  void set_free_inodes_count(uint32_t v) { PutLe32(p_ + 16, v); }
  void set_block_group_nr(uint16_t v) { PutLe16(p_ + 90, v); }
  void set_feature_incompat(uint32_t v) { PutLe32(p_ + 96, v); }
  void set_feature_ro_compat(uint32_t v) { PutLe32(p_ + 100, v); }
  void set_last_orphan(uint32_t v) { PutLe32(p_ + 232, v); }
  // The backup of the journal inode: its 60-byte block area, then the high
  // and low words of its size; the backup type (1: the block area copied).
  Bytes* jnl_blocks() const { return p_ + 0x10C; }
  void set_jnl_size(uint64_t v) {
    PutLe32(p_ + 0x10C + 60, static_cast<uint32_t>(v >> 32));
    PutLe32(p_ + 0x10C + 64, static_cast<uint32_t>(v));
  }
  void set_jnl_backup_type(uint8_t v) { p_[0xFD] = v; }

 private:
  uint64_t Wide(size_t lo, size_t hi) const { return JoinHalves(is_64bit() ? Le32(p_ + hi) : 0, Le32(p_ + lo)); }
  void SetWide(size_t lo, size_t hi, uint64_t v) {
    PutLe32(p_ + lo, static_cast<uint32_t>(v));
    if (is_64bit()) PutLe32(p_ + hi, static_cast<uint32_t>(v >> 32));
  }

  Bytes* p_;
};
using SuperblockView = SuperblockViewOf<const uint8_t>;
using MutableSuperblockView = SuperblockViewOf<uint8_t>;

// Byte offsets of the superblock fields, pinned by the structure tests.
struct SuperblockOffsets {
  static constexpr size_t kInodesCount = 0, kBlocksCount = 4, kFreeInodesCount = 16, kMagic = 56, kRevLevel = 76,
                          kFeatureCompat = 92, kFeatureIncompat = 96, kUuid = 104, kVolumeName = 120,
                          kJournalInum = 224, kDescSize = 254, kFirstMetaBg = 260, kBlocksCountHi = 0x150,
                          kLogGroupsPerFlex = 0x174;
};

// ---- group descriptor (32 bytes; ext4 with 64-bit descriptors: desc_size) ----

constexpr uint32_t kDescriptorSize = 32;
constexpr uint32_t kDescriptorChecksumOffset = 0x1E;
enum : uint16_t { kBgInodeUninit = 0x1, kBgBlockUninit = 0x2, kBgInodeZeroed = 0x4 };

// One group descriptor of `size` bytes. The high halves exist only in wide
// descriptors (more than 32 bytes): they read 0 and are not written otherwise.
template <class Bytes>
class DescriptorViewOf {
 public:
  DescriptorViewOf(Bytes* bytes, uint32_t size) : p_(bytes), size_(size) {}
  Bytes* bytes() const { return p_; }
  uint32_t size() const { return size_; }
  bool wide() const { return size_ > kDescriptorSize; }

  uint64_t block_bitmap() const { return JoinHalves(Hi32(0x20), Le32(p_ + 0x00)); }
  uint64_t inode_bitmap() const { return JoinHalves(Hi32(0x24), Le32(p_ + 0x04)); }
  uint64_t inode_table() const { return JoinHalves(Hi32(0x28), Le32(p_ + 0x08)); }
  uint32_t free_blocks_count() const { return Le16(p_ + 0x0C) | (uint32_t{Hi16(0x2C)} << 16); }
  uint32_t free_inodes_count() const { return Le16(p_ + 0x0E) | (uint32_t{Hi16(0x2E)} << 16); }
  uint32_t used_dirs_count() const { return Le16(p_ + 0x10) | (uint32_t{Hi16(0x30)} << 16); }
  uint16_t flags() const { return Le16(p_ + 0x12); }
  uint32_t itable_unused() const { return Le16(p_ + 0x1C) | (uint32_t{Hi16(0x32)} << 16); }
  uint16_t checksum() const { return Le16(p_ + kDescriptorChecksumOffset); }

  void set_block_bitmap(uint64_t v) { Set64(0x00, 0x20, v); }
  void set_inode_bitmap(uint64_t v) { Set64(0x04, 0x24, v); }
  void set_inode_table(uint64_t v) { Set64(0x08, 0x28, v); }
  void set_free_blocks_count(uint32_t v) { Set32(0x0C, 0x2C, v); }
  void set_free_inodes_count(uint32_t v) { Set32(0x0E, 0x2E, v); }
  void set_used_dirs_count(uint32_t v) { Set32(0x10, 0x30, v); }
  void set_flags(uint16_t v) { PutLe16(p_ + 0x12, v); }
  void set_itable_unused(uint32_t v) { Set32(0x1C, 0x32, v); }
  void set_checksum(uint16_t v) { PutLe16(p_ + kDescriptorChecksumOffset, v); }

 private:
  uint32_t Hi32(size_t at) const { return wide() ? Le32(p_ + at) : 0; }
  uint16_t Hi16(size_t at) const { return wide() ? Le16(p_ + at) : 0; }
  void Set64(size_t lo, size_t hi, uint64_t v) {
    PutLe32(p_ + lo, static_cast<uint32_t>(v));
    if (wide()) PutLe32(p_ + hi, static_cast<uint32_t>(v >> 32));
  }
  void Set32(size_t lo, size_t hi, uint32_t v) {
    PutLe16(p_ + lo, static_cast<uint16_t>(v));
    if (wide()) PutLe16(p_ + hi, static_cast<uint16_t>(v >> 16));
  }

  Bytes* p_;
  uint32_t size_;
};
using DescriptorView = DescriptorViewOf<const uint8_t>;
using MutableDescriptorView = DescriptorViewOf<uint8_t>;

// ---- inode (the fields the processors read) -------------------------------

enum : uint16_t { kModeTypeMask = 0xF000, kModeRegular = 0x8000, kModeDirectory = 0x4000 };
enum : uint32_t { kInodeFlagHugeFile = 0x40000, kInodeFlagExtents = 0x80000 };
constexpr uint32_t kDirectBlocks = 12;
constexpr uint32_t kIndirectLevels = 3;                               // single, double, triple
constexpr uint32_t kBlockMapEntries = kDirectBlocks + kIndirectLevels;  // 15
constexpr uint32_t kBlockAreaSize = 4 * kBlockMapEntries;              // 60 bytes: map or extent root

enum : uint32_t { kInodeFlagIndex = 0x1000 };

// A view over one inode record at the format's offsets. `Bytes` is `const
// uint8_t` (reads only) or `uint8_t` (reads and the setters).
template <class Bytes>
class InodeViewOf {
 public:
  explicit InodeViewOf(Bytes* bytes) : p_(bytes) {}
  uint16_t mode() const { return Le16(p_ + 0); }
  uint64_t size() const { return JoinHalves(Le32(p_ + 108), Le32(p_ + 4)); }
  uint32_t access_time() const { return Le32(p_ + 8); }
  uint32_t change_time() const { return Le32(p_ + 12); }
  uint32_t modification_time() const { return Le32(p_ + 16); }
  // i_dtime; on an orphan the number of the next orphan.
  uint32_t deletion_time() const { return Le32(p_ + 20); }
  // Owner and group, their high halves folded in.
  uint32_t uid() const { return uint32_t{Le16(p_ + 120)} << 16 | Le16(p_ + 2); }
  uint32_t gid() const { return uint32_t{Le16(p_ + 122)} << 16 | Le16(p_ + 24); }
  uint16_t links_count() const { return Le16(p_ + 26); }
  // 512-byte units (without the huge-file flag).
  uint64_t blocks() const { return JoinHalves(Le16(p_ + 116), Le32(p_ + 28)); }
  uint32_t flags() const { return Le32(p_ + 32); }
  // Entry i of the block map (0..14).
  uint32_t block(uint32_t i) const { return Le32(p_ + 40 + 4 * i); }
  // The 60 bytes of the block map, or of the extent tree's root node.
  Bytes* block_area() const { return p_ + 40; }
  uint64_t file_acl() const { return JoinHalves(Le16(p_ + 118), Le32(p_ + 104)); }

  void set_size(uint64_t v) {
    PutLe32(p_ + 4, static_cast<uint32_t>(v));
    PutLe32(p_ + 108, static_cast<uint32_t>(v >> 32));
  }
  void set_mode(uint16_t v) { PutLe16(p_ + 0, v); }
  void set_access_time(uint32_t v) { PutLe32(p_ + 8, v); }
  void set_change_time(uint32_t v) { PutLe32(p_ + 12, v); }
  void set_modification_time(uint32_t v) { PutLe32(p_ + 16, v); }
  void set_links_count(uint16_t v) { PutLe16(p_ + 26, v); }
  // The low 32 bits of the 512-byte unit count alone (the high half stays).
  void set_blocks_lo(uint32_t v) { PutLe32(p_ + 28, v); }
  void set_flags(uint32_t v) { PutLe32(p_ + 32, v); }
  // Entry i of the block map (0..14).
  void set_block(uint32_t i, uint32_t v) { PutLe32(p_ + 40 + 4 * i, v); }
  void set_file_acl(uint64_t v) {
    PutLe32(p_ + 104, static_cast<uint32_t>(v));
    PutLe16(p_ + 118, static_cast<uint16_t>(v >> 32));
  }

 private:
  Bytes* p_;
};
using InodeView = InodeViewOf<const uint8_t>;
using MutableInodeView = InodeViewOf<uint8_t>;

// A view over one directory entry: inode number, record length, name
// length and file type (the second half of the old 16-bit name length),
// then the name. `Bytes` as for the other views.
template <class Bytes>
class DirEntryViewOf {
 public:
  // The bytes in front of the name.
  static constexpr uint32_t kHeaderSize = 8;
  // Bytes an entry with a name of `name_length` bytes needs (4-byte aligned).
  static constexpr uint32_t SizeFor(uint32_t name_length) { return (kHeaderSize + name_length + 3) & ~3u; }

  explicit DirEntryViewOf(Bytes* bytes) : p_(bytes) {}
  uint32_t inode() const { return Le32(p_ + 0); }
  uint16_t record_length() const { return Le16(p_ + 4); }
  uint8_t name_length() const { return p_[6]; }
  uint8_t file_type() const { return p_[7]; }
  Bytes* name() const { return p_ + kHeaderSize; }

  void set_inode(uint32_t v) { PutLe32(p_ + 0, v); }
  void set_record_length(uint16_t v) { PutLe16(p_ + 4, v); }
  void set_file_type(uint8_t v) { p_[7] = v; }
  // The name and its length (at most 255 bytes; the record must hold them).
  void set_name(const char* name, uint8_t length) {
    p_[6] = length;
    std::memcpy(p_ + kHeaderSize, name, length);
  }

 private:
  Bytes* p_;
};
using DirEntryView = DirEntryViewOf<const uint8_t>;
using MutableDirEntryView = DirEntryViewOf<uint8_t>;

// An indirect block: block_size / 4 little-endian block pointers (0: a hole).
class IndirectBlockView {
 public:
  IndirectBlockView(const uint8_t* bytes, uint32_t block_size) : p_(bytes), count_(block_size / 4) {}
  uint32_t count() const { return count_; }
  uint32_t pointer(uint32_t i) const { return Le32(p_ + 4 * i); }

 private:
  const uint8_t* p_;
  uint32_t count_;
};

// ---- extended-attribute blocks ----------------------------------------------

// The 32-byte header of an extended-attribute block: magic, reference count,
// blocks (always 1), then the entries from offset 32. `Bytes` as for the other views.
template <class Bytes>
class AttributeBlockViewOf {
 public:
  static constexpr uint32_t kMagic = 0xEA020000;
  static constexpr uint32_t kHeaderSize = 32;
  explicit AttributeBlockViewOf(Bytes* bytes) : p_(bytes) {}
  uint32_t magic() const { return Le32(p_ + 0); }
  uint32_t refcount() const { return Le32(p_ + 4); }
  uint32_t blocks() const { return Le32(p_ + 8); }
  // The magic, one block and at least one reference.
  bool HeaderIsSound() const { return magic() == kMagic && blocks() == 1 && refcount() != 0; }
  void set_refcount(uint32_t v) { PutLe32(p_ + 4, v); }

 private:
  Bytes* p_;
};
using AttributeBlockView = AttributeBlockViewOf<const uint8_t>;
using MutableAttributeBlockView = AttributeBlockViewOf<uint8_t>;

// One entry of an extended-attribute block: name length, name index, value
// offset (in the block), value inode or block (0 here), value size, hash,
// then the name; a zero first word ends the list.
class AttributeEntryView {
 public:
  static constexpr uint32_t kHeaderSize = 16;
  explicit AttributeEntryView(const uint8_t* bytes) : p_(bytes) {}
  bool ends_list() const { return Le32(p_) == 0; }
  uint8_t name_length() const { return p_[0]; }
  uint8_t name_index() const { return p_[1]; }
  uint16_t value_offset() const { return Le16(p_ + 2); }
  uint32_t value_block() const { return Le32(p_ + 4); }
  uint32_t value_size() const { return Le32(p_ + 8); }
  // The entry's bytes with its name, 4-byte aligned.
  uint32_t length() const { return (kHeaderSize + name_length() + 3) & ~3u; }

 private:
  const uint8_t* p_;
};

// ---- extent tree nodes (ext4) ----------------------------------------------

constexpr uint16_t kExtentMagic = 0xF30A;
constexpr uint32_t kExtentHeaderSize = 12;
constexpr uint32_t kExtentEntrySize = 12;
constexpr uint32_t kExtentMaxDepth = 5;
constexpr uint16_t kExtentInitMaxLength = 32768;

// The 12-byte header of every extent node.
class ExtentHeaderView {
 public:
  explicit ExtentHeaderView(const uint8_t* bytes) : p_(bytes) {}
  uint16_t magic() const { return Le16(p_ + 0); }
  uint16_t entries() const { return Le16(p_ + 2); }
  uint16_t max() const { return Le16(p_ + 4); }
  uint16_t depth() const { return Le16(p_ + 6); }
  // Entry i after the header (an index entry above depth 0, a leaf entry at depth 0).
  const uint8_t* entry(uint32_t i) const { return p_ + kExtentHeaderSize + i * kExtentEntrySize; }

 private:
  const uint8_t* p_;
};

// An index entry: the child node covering logical blocks from `block`.
class ExtentIndexView {
 public:
  explicit ExtentIndexView(const uint8_t* bytes) : p_(bytes) {}
  uint32_t block() const { return Le32(p_ + 0); }
  uint64_t leaf() const { return JoinHalves(Le16(p_ + 8), Le32(p_ + 4)); }

 private:
  const uint8_t* p_;
};

// A leaf entry: `length` blocks from `start`, logical block `block` on.
// Lengths above 32768 mark an unwritten extent of length - 32768 blocks.
class ExtentLeafView {
 public:
  explicit ExtentLeafView(const uint8_t* bytes) : p_(bytes) {}
  uint32_t block() const { return Le32(p_ + 0); }
  uint16_t raw_length() const { return Le16(p_ + 4); }
  bool unwritten() const { return raw_length() > kExtentInitMaxLength; }
  uint32_t length() const { return unwritten() ? raw_length() - kExtentInitMaxLength : raw_length(); }
  uint64_t start() const { return JoinHalves(Le16(p_ + 6), Le32(p_ + 8)); }

 private:
  const uint8_t* p_;
};

// The writable forms of the three extent records (the high halves of block
// numbers are written as given; the generation word of a header as 0).
class MutableExtentHeaderView {
 public:
  explicit MutableExtentHeaderView(uint8_t* bytes) : p_(bytes) {}
  void Init(uint16_t entries, uint16_t max, uint16_t depth) {
    PutLe16(p_ + 0, kExtentMagic);
    PutLe16(p_ + 2, entries);
    PutLe16(p_ + 4, max);
    PutLe16(p_ + 6, depth);
    PutLe32(p_ + 8, 0);
  }
  void set_entries(uint16_t v) { PutLe16(p_ + 2, v); }
  uint8_t* entry(uint32_t i) const { return p_ + kExtentHeaderSize + i * kExtentEntrySize; }

 private:
  uint8_t* p_;
};

class MutableExtentIndexView {
 public:
  explicit MutableExtentIndexView(uint8_t* bytes) : p_(bytes) {}
  void set_block(uint32_t v) { PutLe32(p_ + 0, v); }
  void set_leaf(uint32_t low, uint16_t high) {
    PutLe32(p_ + 4, low);
    PutLe16(p_ + 8, high);
    PutLe16(p_ + 10, 0);
  }

 private:
  uint8_t* p_;
};

class MutableExtentLeafView {
 public:
  explicit MutableExtentLeafView(uint8_t* bytes) : p_(bytes) {}
  void set_block(uint32_t v) { PutLe32(p_ + 0, v); }
  void set_raw_length(uint16_t v) { PutLe16(p_ + 4, v); }
  void set_start(uint32_t low, uint16_t high) {
    PutLe16(p_ + 6, high);
    PutLe32(p_ + 8, low);
  }

 private:
  uint8_t* p_;
};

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
  kJournalIncompatKnown = kJournalIncompatRevoke | kJournalIncompat64Bit | kJournalIncompatAsyncCommit,
};
enum : uint32_t { kTagEscaped = 0x1, kTagSameUuid = 0x2, kTagDeleted = 0x4, kTagLast = 0x8 };
constexpr uint32_t kJournalUuidSize = 16;

// Every log block (descriptor, commit, revoke) and the journal superblock start with this header.
class JournalHeaderView {
 public:
  explicit JournalHeaderView(const uint8_t* bytes) : p_(bytes) {}
  uint32_t magic() const { return Be32(p_ + 0); }
  uint32_t block_type() const { return Be32(p_ + 4); }
  uint32_t sequence() const { return Be32(p_ + 8); }
  static constexpr uint32_t kSize = 12;

 private:
  const uint8_t* p_;
};

// A log block whose first word was the journal magic is stored with that
// word cleared (its tag has kTagEscaped): this puts the magic back.
inline void RestoreEscapedMagic(uint8_t* block) { PutBe32(block, kJournalMagic); }

// The journal superblock (block 0 of the journal). Version 1 superblocks end
// at byte 36: the fields from there read as they lie, so a reader clears them first.
template <class Bytes>
class JournalSuperblockViewOf {
 public:
  explicit JournalSuperblockViewOf(Bytes* bytes) : p_(bytes) {}
  JournalHeaderView header() const { return JournalHeaderView(p_); }
  uint32_t block_size() const { return Be32(p_ + 12); }
  uint32_t max_len() const { return Be32(p_ + 16); }
  uint32_t first() const { return Be32(p_ + 20); }
  uint32_t sequence() const { return Be32(p_ + 24); }
  uint32_t start() const { return Be32(p_ + 28); }
  uint32_t feature_compat() const { return Be32(p_ + 36); }
  uint32_t feature_incompat() const { return Be32(p_ + 40); }
  uint32_t feature_ro_compat() const { return Be32(p_ + 44); }
  uint32_t nr_users() const { return Be32(p_ + 64); }

  const uint8_t* uuid() const { return p_ + 48; }

  // The header of a superblock: the magic and the block type (4 for a
  // version 2 superblock, 3 for version 1).
  void set_header(uint32_t block_type) {
    PutBe32(p_ + 0, kJournalMagic);
    PutBe32(p_ + 4, block_type);
  }
  void set_block_size(uint32_t v) { PutBe32(p_ + 12, v); }
  void set_max_len(uint32_t v) { PutBe32(p_ + 16, v); }
  void set_first(uint32_t v) { PutBe32(p_ + 20, v); }
  void set_sequence(uint32_t v) { PutBe32(p_ + 24, v); }
  void set_start(uint32_t v) { PutBe32(p_ + 28, v); }
  void set_uuid(const uint8_t* v) { std::memcpy(p_ + 48, v, 16); }
  void set_nr_users(uint32_t v) { PutBe32(p_ + 64, v); }
  // Clears the version 2 fields (a version 1 superblock has none).
  void clear_version2_fields() { std::memset(p_ + kVersion2Offset, 0, 1024 - kVersion2Offset); }

  static constexpr size_t kVersion2Offset = 36;

 private:
  Bytes* p_;
};
using JournalSuperblockView = JournalSuperblockViewOf<const uint8_t>;
using MutableJournalSuperblockView = JournalSuperblockViewOf<uint8_t>;

// One tag of a descriptor block: the home block of the log block it stands
// for, and its flags; 16 bytes of UUID follow unless kTagSameUuid is set.
// Tags are 8 bytes, 12 with the 64-bit journal feature.
class JournalTagView {
 public:
  JournalTagView(const uint8_t* bytes, bool wide) : p_(bytes), wide_(wide) {}
  static uint32_t Size(bool wide) { return wide ? 12 : 8; }
  uint64_t block() const { return JoinHalves(wide_ ? Be32(p_ + 8) : 0, Be32(p_ + 0)); }
  uint32_t flags() const { return Be32(p_ + 4); }
  // Bytes of this tag and the UUID after it.
  uint32_t length() const { return Size(wide_) + ((flags() & kTagSameUuid) != 0 ? 0 : kJournalUuidSize); }

 private:
  const uint8_t* p_;
  bool wide_;
};

// Commit block fields after the header.
class JournalCommitView {
 public:
  explicit JournalCommitView(const uint8_t* bytes) : p_(bytes) {}
  uint8_t checksum_type() const { return p_[12]; }
  uint8_t checksum_size() const { return p_[13]; }
  uint32_t checksum() const { return Be32(p_ + 16); }
  static constexpr uint8_t kCrc32 = 1;
  static constexpr uint8_t kCrc32Size = 4;

 private:
  const uint8_t* p_;
};

// Revoke block: bytes in use at 12, records of 4 bytes (8 with the 64-bit journal feature) from 16.
class JournalRevokeView {
 public:
  JournalRevokeView(const uint8_t* bytes, bool wide) : p_(bytes), wide_(wide) {}
  uint32_t bytes_used() const { return Be32(p_ + 12); }
  uint32_t record_size() const { return wide_ ? 8 : 4; }
  uint64_t record(uint32_t offset) const { return wide_ ? Be64(p_ + offset) : Be32(p_ + offset); }
  static constexpr uint32_t kFirstRecord = 16;

 private:
  const uint8_t* p_;
  bool wide_;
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
