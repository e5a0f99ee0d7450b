// Reiser4 (disk format 40, 4 KiB blocks) on-disk records as views over bytes: master, format and status blocks, journal header and footer, bitmap blocks.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstdint>
#include <cstring>

namespace resizer {
namespace reiser4 {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kMasterBlock = 65536 / kBlockSize;       // 16
constexpr uint32_t kFormatBlock = kMasterBlock + 1;         // 17
constexpr uint32_t kFirstBitmapBlock = kMasterBlock + 2;    // 18
constexpr uint32_t kJournalHeaderBlock = kMasterBlock + 3;  // 19
constexpr uint32_t kJournalFooterBlock = kMasterBlock + 4;  // 20
constexpr uint32_t kStatusBlock = kMasterBlock + 5;         // 21
constexpr uint32_t kFixedAreaEnd = kMasterBlock + 6;        // 22
// Blocks one bitmap block describes: its bits after the 4-byte checksum.
constexpr uint32_t kBlocksPerBitmap = 8 * kBlockSize - 32;  // 32736
constexpr uint32_t kLabelBytes = 16;
constexpr uint32_t kLabelOffset = 36;
// Where a backup block holds its copy of the master superblock.
constexpr uint32_t kBackupMasterOffset = 1;

// The master superblock (block 16).
class MasterView {
 public:
  explicit MasterView(const uint8_t* p) : p_(p) {}
  bool HasMagic() const { return std::memcmp(p_, "ReIsEr4", 7) == 0; }
  uint16_t block_size() const { return Common::Le16(p_ + 18); }
  const uint8_t* volume_id() const { return p_ + 20; }
  const uint8_t* label() const { return p_ + kLabelOffset; }

 private:
  const uint8_t* p_;
};

// The format-40 superblock (block 17).
class FormatView {
 public:
  explicit FormatView(const uint8_t* p) : p_(p) {}
  uint64_t block_count() const { return Common::Le64(p_ + 0); }
  uint64_t free_blocks() const { return Common::Le64(p_ + 8); }
  uint64_t root_block() const { return Common::Le64(p_ + 16); }
  uint64_t object_id() const { return Common::Le64(p_ + 24); }
  uint64_t file_count() const { return Common::Le64(p_ + 32); }
  bool HasMagic() const { return std::memcmp(p_ + 52, "ReIsEr40FoRmAt", 14) == 0; }

 private:
  const uint8_t* p_;
};

// The status block (block 21).
inline bool StatusHasMagic(const uint8_t* p) { return std::memcmp(p, "ReiSeR4StATusBl", 15) == 0; }

// Journal header (block 19) and footer (block 20): the last committed and
// the last flushed transaction.
inline uint64_t LastCommitted(const uint8_t* header) { return Common::Le64(header); }
inline uint64_t LastFlushed(const uint8_t* footer) { return Common::Le64(footer); }

// A bitmap block: an Adler-32 of the 4092 bytes after it, then one bit per
// block, least significant first, set = used.
class BitmapBlockView {
 public:
  explicit BitmapBlockView(const uint8_t* p) : p_(p) {}
  uint32_t checksum() const { return Common::Le32(p_); }
  const uint8_t* bits() const { return p_ + 4; }
  static constexpr uint32_t kBitsBytes = kBlockSize - 4;
  bool used(uint32_t i) const { return (p_[4 + i / 8] >> (i % 8) & 1) != 0; }

 private:
  const uint8_t* p_;
};

// A transaction head of the wandered log: its id, the most records that
// follow, the head of the transaction before it, its first record and the
// volume's counts after it.
class TxHeadView {
 public:
  explicit TxHeadView(const uint8_t* p) : p_(p) {}
  bool HasMagic() const { return std::memcmp(p_, "TxMagic4", 8) == 0; }
  uint32_t total() const { return Common::Le32(p_ + 16); }
  uint32_t previous() const { return static_cast<uint32_t>(Common::Le64(p_ + 24)); }
  uint32_t previous_high() const { return static_cast<uint32_t>(Common::Le64(p_ + 24) >> 32); }
  uint32_t first_record() const { return static_cast<uint32_t>(Common::Le64(p_ + 32)); }
  uint64_t free_blocks() const { return Common::Le64(p_ + 40); }
  uint64_t file_count() const { return Common::Le64(p_ + 48); }
  uint64_t next_object_id() const { return Common::Le64(p_ + 56); }

 private:
  const uint8_t* p_;
};

// A log record: the link to the next record (or back to the head) and up to
// 254 pairs (home block, wandered block); a wandered block 0 ends the list.
class LogRecordView {
 public:
  static constexpr uint32_t kEntries = (kBlockSize - 32) / 16;  // 254
  explicit LogRecordView(const uint8_t* p) : p_(p) {}
  bool HasMagic() const { return std::memcmp(p_, "LogMagc4", 8) == 0; }
  uint32_t next() const { return static_cast<uint32_t>(Common::Le64(p_ + 24)); }
  uint32_t home(uint32_t i) const { return static_cast<uint32_t>(Common::Le64(p_ + 32 + 16 * i)); }
  uint32_t wandered(uint32_t i) const { return static_cast<uint32_t>(Common::Le64(p_ + 40 + 16 * i)); }

 private:
  const uint8_t* p_;
};

// Journal footer fields a replay rewrites.
constexpr uint32_t kFooterFreeBlocksOffset = 8;
constexpr uint32_t kFooterFileCountOffset = 16;
constexpr uint32_t kFooterObjectIdOffset = 24;
// Format superblock fields a replay rewrites.
constexpr uint32_t kFormatFreeBlocksOffset = 8;
constexpr uint32_t kFormatObjectIdOffset = 24;
constexpr uint32_t kFormatFileCountOffset = 32;

// Bitmap block k's position: block 18 for k = 0, else k x C.
inline uint64_t BitmapBlockOf(uint64_t k) { return k == 0 ? kFirstBitmapBlock : k * kBlocksPerBitmap; }

}  // namespace reiser4
}  // namespace resizer
