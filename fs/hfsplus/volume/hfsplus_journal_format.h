// HFS+ journal on-disk format: the journal info block (big-endian), the journal header, block list headers and block infos (little-endian), and the journal checksum.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstddef>
#include <cstdint>

namespace resizer {
namespace hfsplus {

// ---- journal info block: the first 180 bytes of its block ----
constexpr uint32_t kJournalInfoBlockSize = 180;
constexpr uint32_t kJournalInFileSystem = 1;     // flags bit 0
constexpr uint32_t kJournalOnOtherDevice = 2;    // flags bit 1
constexpr uint32_t kJournalNeedsInit = 4;        // flags bit 2
constexpr uint8_t kJournalInfoFill = 0xDB;       // the rest of the info block's block
namespace jib {
constexpr size_t kFlags = 0, kDeviceSignature = 4, kOffset = 36, kSize = 44, kReserved = 52;
}  // namespace jib

class JournalInfoBlockView {
 public:
  explicit JournalInfoBlockView(const uint8_t* p) : p_(p) {}
  uint32_t flags() const { return Common::Be32(p_ + jib::kFlags); }
  uint64_t offset() const { return Common::Be64(p_ + jib::kOffset); }
  uint64_t size() const { return Common::Be64(p_ + jib::kSize); }

 private:
  const uint8_t* p_;
};

class MutableJournalInfoBlockView : public JournalInfoBlockView {
 public:
  explicit MutableJournalInfoBlockView(uint8_t* p) : JournalInfoBlockView(p), w_(p) {}
  void set_flags(uint32_t v) { Common::PutBe32(w_ + jib::kFlags, v); }
  void set_offset(uint64_t v) { Common::PutBe64(w_ + jib::kOffset, v); }
  void set_size(uint64_t v) { Common::PutBe64(w_ + jib::kSize, v); }

 private:
  uint8_t* w_;
};

// ---- journal header: 44 bytes at the journal's offset ----
constexpr uint32_t kJournalHeaderSize = 44;
constexpr uint32_t kJournalMagic = 0x4A4E4C78;
constexpr uint32_t kJournalEndian = 0x12345678;
constexpr uint32_t kMinBlockListSize = 4096, kMaxBlockListSize = 16384;
constexpr uint64_t kMinJournalSize = 0x800000;    // 8 MiB
constexpr uint64_t kMaxJournalSize = 0x20000000;  // 512 MiB, itself valid
namespace jh {
constexpr size_t kMagic = 0, kEndian = 4, kStart = 8, kEnd = 16, kSize = 24, kBlockListSize = 32, kChecksum = 36,
                 kHeaderSize = 40;
}  // namespace jh

class JournalHeaderView {
 public:
  explicit JournalHeaderView(const uint8_t* p) : p_(p) {}
  uint32_t magic() const { return Common::Le32(p_ + jh::kMagic); }
  uint32_t endian() const { return Common::Le32(p_ + jh::kEndian); }
  uint64_t start() const { return Common::Le64(p_ + jh::kStart); }
  uint64_t end() const { return Common::Le64(p_ + jh::kEnd); }
  uint64_t size() const { return Common::Le64(p_ + jh::kSize); }
  uint32_t blhdr_size() const { return Common::Le32(p_ + jh::kBlockListSize); }
  uint32_t checksum() const { return Common::Le32(p_ + jh::kChecksum); }
  uint32_t jhdr_size() const { return Common::Le32(p_ + jh::kHeaderSize); }

 private:
  const uint8_t* p_;
};

class MutableJournalHeaderView : public JournalHeaderView {
 public:
  explicit MutableJournalHeaderView(uint8_t* p) : JournalHeaderView(p), w_(p) {}
  void set_magic(uint32_t v) { Common::PutLe32(w_ + jh::kMagic, v); }
  void set_endian(uint32_t v) { Common::PutLe32(w_ + jh::kEndian, v); }
  void set_start(uint64_t v) { Common::PutLe64(w_ + jh::kStart, v); }
  void set_end(uint64_t v) { Common::PutLe64(w_ + jh::kEnd, v); }
  void set_size(uint64_t v) { Common::PutLe64(w_ + jh::kSize, v); }
  void set_blhdr_size(uint32_t v) { Common::PutLe32(w_ + jh::kBlockListSize, v); }
  void set_checksum(uint32_t v) { Common::PutLe32(w_ + jh::kChecksum, v); }
  void set_jhdr_size(uint32_t v) { Common::PutLe32(w_ + jh::kHeaderSize, v); }
  // Sets the checksum field to the journal checksum of the 44 bytes taken with it 0.
  void UpdateChecksum();

 private:
  uint8_t* w_;
};

// The header's own checksum is right.
bool JournalHeaderChecksumMatches(const uint8_t* header);

// ---- block list: a 16-byte header, then 16-byte block infos (slot 0 is no block) ----
constexpr uint32_t kBlockListHeaderSize = 16;
constexpr uint32_t kBlockInfoSize = 16;
constexpr uint32_t kBlockListChecksummedBytes = 32;  // the header and slot 0
constexpr uint32_t kBlockListDataChecksums = 1;      // flags bit 0
constexpr uint64_t kCancelledBlock = ~uint64_t{0};
namespace blh {
constexpr size_t kMaxBlocks = 0, kNumBlocks = 2, kBytesUsed = 4, kChecksum = 8, kFlags = 12;
}  // namespace blh

class BlockListView {
 public:
  explicit BlockListView(const uint8_t* p) : p_(p) {}
  uint16_t max_blocks() const { return Common::Le16(p_ + blh::kMaxBlocks); }
  uint16_t num_blocks() const { return Common::Le16(p_ + blh::kNumBlocks); }
  uint32_t bytes_used() const { return Common::Le32(p_ + blh::kBytesUsed); }
  uint32_t checksum() const { return Common::Le32(p_ + blh::kChecksum); }
  uint32_t flags() const { return Common::Le32(p_ + blh::kFlags); }
  // Block info of slot i (1 to num_blocks - 1 describe blocks).
  uint64_t bnum(uint32_t i) const { return Common::Le64(p_ + kBlockInfoSize * (i + 1)); }
  uint32_t bsize(uint32_t i) const { return Common::Le32(p_ + kBlockInfoSize * (i + 1) + 8); }
  uint32_t block_checksum(uint32_t i) const { return Common::Le32(p_ + kBlockInfoSize * (i + 1) + 12); }

 private:
  const uint8_t* p_;
};

// The header's checksum of the first 32 bytes of a block list is right.
bool BlockListChecksumMatches(const uint8_t* block_list);

// The journal checksum of n bytes: c = (c << 8) ^ (c + byte) from c = 0, complemented.
uint32_t CalculateJournalChecksum(const uint8_t* bytes, size_t n);
// The checksums of four runs of n bytes, taken side by side: each checksum is
// one serial chain through its bytes, and four chains at once keep the
// processor's units busy.
void CalculateJournalChecksums4(const uint8_t* const bytes[4], size_t n, uint32_t out[4]);

}  // namespace hfsplus
}  // namespace resizer
