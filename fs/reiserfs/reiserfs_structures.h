// ReiserFS 3 on-disk records as little-endian views over bytes: the superblock (3.5 and 3.6 layouts), node block head, item head, keys in both formats, and the journal header, description and commit blocks.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstdint>
#include <cstring>

namespace resizer {
namespace reiserfs {

// The superblock lies at byte 65536 of the volume; very old volumes kept it
// at 8 KiB (recognised, never read).
constexpr uint64_t kSuperblockOffset = 65536;
constexpr uint64_t kOldSuperblockOffset = 8192;
// Bytes of the superblock record in each layout (the object-id map follows it).
constexpr uint32_t kNewSuperblockBytes = 204;
constexpr uint32_t kOldSuperblockBytes = 76;
constexpr uint32_t kLabelBytes = 16;
constexpr uint32_t kVolumeIdBytes = 16;
// Unmount state: the kernel writes 1 at a clean unmount and 2 while mounted.
constexpr uint16_t kStateClean = 1;

// Magic strings at superblock offset 52.
constexpr char kMagicOld[] = "ReIsErFs";   // 3.5 layout (8 bytes)
constexpr char kMagicNew[] = "ReIsEr2Fs";  // 3.6 layout (9 bytes)
constexpr char kMagicJr[] = "ReIsEr3Fs";   // non-standard journal (refused)
// Magic at the end of a journal description block (8 bytes, 12 bytes before its end).
constexpr char kJournalDescMagic[] = "ReIsErLB";

inline bool BytesAre(const uint8_t* p, const char* text, size_t n) { return std::memcmp(p, text, n) == 0; }

class SuperblockView {
 public:
  explicit SuperblockView(const uint8_t* p) : p_(p) {}
  uint32_t block_count() const { return Common::Le32(p_ + 0); }
  uint32_t free_blocks() const { return Common::Le32(p_ + 4); }
  uint32_t root_block() const { return Common::Le32(p_ + 8); }
  uint32_t journal_first_block() const { return Common::Le32(p_ + 12); }
  uint32_t journal_device() const { return Common::Le32(p_ + 16); }
  uint32_t journal_size() const { return Common::Le32(p_ + 20); }
  uint32_t journal_trans_max() const { return Common::Le32(p_ + 24); }
  uint32_t journal_magic() const { return Common::Le32(p_ + 28); }
  uint16_t block_size() const { return Common::Le16(p_ + 44); }
  uint16_t oid_max() const { return Common::Le16(p_ + 46); }
  uint16_t oid_size() const { return Common::Le16(p_ + 48); }
  uint16_t umount_state() const { return Common::Le16(p_ + 50); }
  const uint8_t* magic() const { return p_ + 52; }
  uint16_t state() const { return Common::Le16(p_ + 62); }
  uint32_t hash_code() const { return Common::Le32(p_ + 64); }
  uint16_t tree_height() const { return Common::Le16(p_ + 68); }
  uint16_t bitmap_count() const { return Common::Le16(p_ + 70); }
  uint16_t version() const { return Common::Le16(p_ + 72); }
  // New layout only.
  const uint8_t* volume_id() const { return p_ + 84; }
  const uint8_t* label() const { return p_ + 100; }

  bool IsOldLayout() const { return BytesAre(magic(), kMagicOld, 8); }
  bool IsNewLayout() const { return BytesAre(magic(), kMagicNew, 9); }
  bool IsJournalRelocated() const { return BytesAre(magic(), kMagicJr, 9); }

 private:
  const uint8_t* p_;
};

inline uint8_t* MutableLabel(uint8_t* superblock) { return superblock + 100; }

// The superblock fields that format and resize write.
class MutableSuperblockView : public SuperblockView {
 public:
  explicit MutableSuperblockView(uint8_t* p) : SuperblockView(p), w_(p) {}
  void set_block_count(uint32_t v) { Common::PutLe32(w_ + 0, v); }
  void set_free_blocks(uint32_t v) { Common::PutLe32(w_ + 4, v); }
  void set_root_block(uint32_t v) { Common::PutLe32(w_ + 8, v); }
  void set_journal_first_block(uint32_t v) { Common::PutLe32(w_ + 12, v); }
  void set_journal_device(uint32_t v) { Common::PutLe32(w_ + 16, v); }
  void set_journal_size(uint32_t v) { Common::PutLe32(w_ + 20, v); }
  void set_journal_trans_max(uint32_t v) { Common::PutLe32(w_ + 24, v); }
  void set_journal_magic(uint32_t v) { Common::PutLe32(w_ + 28, v); }
  void set_journal_max_batch(uint32_t v) { Common::PutLe32(w_ + 32, v); }
  void set_journal_max_commit_age(uint32_t v) { Common::PutLe32(w_ + 36, v); }
  void set_journal_max_trans_age(uint32_t v) { Common::PutLe32(w_ + 40, v); }
  void set_block_size(uint16_t v) { Common::PutLe16(w_ + 44, v); }
  void set_oid_max(uint16_t v) { Common::PutLe16(w_ + 46, v); }
  void set_oid_size(uint16_t v) { Common::PutLe16(w_ + 48, v); }
  void set_umount_state(uint16_t v) { Common::PutLe16(w_ + 50, v); }
  void set_new_magic() { std::memcpy(w_ + 52, kMagicNew, 9); }
  void set_state(uint16_t v) { Common::PutLe16(w_ + 62, v); }
  void set_hash_code(uint32_t v) { Common::PutLe32(w_ + 64, v); }
  void set_tree_height(uint16_t v) { Common::PutLe16(w_ + 68, v); }
  void set_bitmap_count(uint16_t v) { Common::PutLe16(w_ + 70, v); }
  void set_version(uint16_t v) { Common::PutLe16(w_ + 72, v); }
  void set_volume_id(const uint8_t* id) { std::memcpy(w_ + 84, id, kVolumeIdBytes); }
  uint8_t* label_field() { return w_ + 100; }

 private:
  uint8_t* w_;
};

// The journal parameters: 32 bytes at superblock offset 12, copied to the
// journal header's offset 12.
constexpr uint32_t kJournalParamsOffset = 12;
constexpr uint32_t kJournalParamsBytes = 32;

// The 24-byte head of every tree node: level (1 = leaf), item count, free space.
constexpr uint32_t kBlockHeadBytes = 24;
constexpr uint16_t kLeafLevel = 1;
constexpr uint16_t kMaxTreeHeight = 5;
class BlockHeadView {
 public:
  explicit BlockHeadView(const uint8_t* p) : p_(p) {}
  uint16_t level() const { return Common::Le16(p_ + 0); }
  uint16_t item_count() const { return Common::Le16(p_ + 2); }
  uint16_t free_space() const { return Common::Le16(p_ + 4); }

 private:
  const uint8_t* p_;
};

// Item types of a key.
enum class ItemType : uint8_t { kStat = 0, kIndirect = 1, kDirect = 2, kDirectory = 3, kAny = 15 };

// A 16-byte key. Both formats begin with the directory id and object id; the
// 3.5 format keeps a 32-bit offset and a 32-bit uniqueness word, the 3.6 format
// a 64-bit word holding a 60-bit offset and a 4-bit type.
constexpr uint32_t kKeyBytes = 16;
class KeyView {
 public:
  explicit KeyView(const uint8_t* p) : p_(p) {}
  uint32_t dir_id() const { return Common::Le32(p_ + 0); }
  uint32_t object_id() const { return Common::Le32(p_ + 4); }
  // 3.5 format.
  uint32_t v1_offset() const { return Common::Le32(p_ + 8); }
  uint32_t v1_uniqueness() const { return Common::Le32(p_ + 12); }
  // 3.6 format.
  uint64_t v2_offset() const { return Common::Le64(p_ + 8) & 0x0FFFFFFFFFFFFFFFull; }
  uint8_t v2_type() const { return static_cast<uint8_t>(Common::Le64(p_ + 8) >> 60); }

 private:
  const uint8_t* p_;
};

// The 3.5 uniqueness words of the item types.
constexpr uint32_t kV1Stat = 0;
constexpr uint32_t kV1Indirect = 0xFFFFFFFE;
constexpr uint32_t kV1Direct = 0xFFFFFFFF;
constexpr uint32_t kV1Directory = 500;

// Item head (24 bytes, after the block head of a leaf): key, count or free
// space, length, location and the key format (0 = 3.5, 1 = 3.6).
constexpr uint32_t kItemHeadBytes = 24;
class ItemHeadView {
 public:
  explicit ItemHeadView(const uint8_t* p) : p_(p) {}
  KeyView key() const { return KeyView(p_); }
  uint16_t free_space_or_entries() const { return Common::Le16(p_ + 16); }
  uint16_t length() const { return Common::Le16(p_ + 18); }
  uint16_t location() const { return Common::Le16(p_ + 20); }
  uint16_t version() const { return Common::Le16(p_ + 22); }

 private:
  const uint8_t* p_;
};

// A disk child of an internal node: block number, used size (8 bytes).
constexpr uint32_t kDiskChildBytes = 8;

// The journal header (block journal first block + journal size).
class JournalHeaderView {
 public:
  explicit JournalHeaderView(const uint8_t* p) : p_(p) {}
  uint32_t last_flush_trans_id() const { return Common::Le32(p_ + 0); }
  uint32_t first_unflushed_offset() const { return Common::Le32(p_ + 4); }
  uint32_t mount_id() const { return Common::Le32(p_ + 8); }
  // The journal parameters copied from the superblock (offset 12, 32 bytes).
  uint32_t first_block() const { return Common::Le32(p_ + 12); }
  uint32_t size() const { return Common::Le32(p_ + 20); }
  uint32_t trans_max() const { return Common::Le32(p_ + 24); }

 private:
  const uint8_t* p_;
};

class MutableJournalHeaderView : public JournalHeaderView {
 public:
  explicit MutableJournalHeaderView(uint8_t* p) : JournalHeaderView(p), w_(p) {}
  void set_last_flush_trans_id(uint32_t v) { Common::PutLe32(w_ + 0, v); }
  void set_first_unflushed_offset(uint32_t v) { Common::PutLe32(w_ + 4, v); }
  void set_mount_id(uint32_t v) { Common::PutLe32(w_ + 8, v); }
  // Copies the journal parameters from a superblock.
  void set_params_from(const uint8_t* superblock) {
    std::memcpy(w_ + 12, superblock + kJournalParamsOffset, kJournalParamsBytes);
  }

 private:
  uint8_t* w_;
};

// A transaction's description block: id, length, mount id, then the first
// home block numbers; the magic lies 12 bytes before the block's end.
constexpr uint32_t kJournalDescHeadBytes = 12;
class JournalDescView {
 public:
  JournalDescView(const uint8_t* p, uint32_t block_size) : p_(p), block_size_(block_size) {}
  uint32_t trans_id() const { return Common::Le32(p_ + 0); }
  uint32_t length() const { return Common::Le32(p_ + 4); }
  uint32_t mount_id() const { return Common::Le32(p_ + 8); }
  uint32_t real_block(uint32_t i) const { return Common::Le32(p_ + kJournalDescHeadBytes + 4 * i); }
  bool magic_ok() const { return BytesAre(p_ + block_size_ - 12, kJournalDescMagic, 8); }
  // Home block numbers one description block holds.
  uint32_t capacity() const { return (block_size_ - 24) / 4; }

 private:
  const uint8_t* p_;
  uint32_t block_size_;
};

// A transaction's commit block: id, length, then the home block numbers that
// did not fit in the description; its last 16 bytes are a digest.
class JournalCommitView {
 public:
  explicit JournalCommitView(const uint8_t* p) : p_(p) {}
  uint32_t trans_id() const { return Common::Le32(p_ + 0); }
  uint32_t length() const { return Common::Le32(p_ + 4); }
  uint32_t real_block(uint32_t i) const { return Common::Le32(p_ + 8 + 4 * i); }

 private:
  const uint8_t* p_;
};

}  // namespace reiserfs
}  // namespace resizer
