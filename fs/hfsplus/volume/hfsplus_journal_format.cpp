// HFS+ journal on-disk format: the journal checksum and the header and block-list checksum checks.
#include "fs/hfsplus/volume/hfsplus_journal_format.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

uint32_t CalculateJournalChecksum(const uint8_t* bytes, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) c = (c << 8) ^ (c + bytes[i]);
  return ~c;
}

void CalculateJournalChecksums4(const uint8_t* const bytes[4], size_t n, uint32_t out[4]) {
  uint32_t a = 0, b = 0, c = 0, d = 0;
  const uint8_t *pa = bytes[0], *pb = bytes[1], *pc = bytes[2], *pd = bytes[3];
  for (size_t i = 0; i < n; ++i) {
    a = (a << 8) ^ (a + pa[i]);
    b = (b << 8) ^ (b + pb[i]);
    c = (c << 8) ^ (c + pc[i]);
    d = (d << 8) ^ (d + pd[i]);
  }
  out[0] = ~a, out[1] = ~b, out[2] = ~c, out[3] = ~d;
}

namespace {
// The checksum of `n` bytes taken with the 4-byte field at `field` set to 0.
uint32_t ChecksumWithFieldZero(const uint8_t* bytes, size_t n, size_t field) {
  uint8_t copy[kBlockListChecksummedBytes > kJournalHeaderSize ? kBlockListChecksummedBytes : kJournalHeaderSize];
  std::memcpy(copy, bytes, n);
  std::memset(copy + field, 0, 4);
  return CalculateJournalChecksum(copy, n);
}
}  // namespace

void MutableJournalHeaderView::UpdateChecksum() {
  set_checksum(ChecksumWithFieldZero(w_, kJournalHeaderSize, jh::kChecksum));
}

bool JournalHeaderChecksumMatches(const uint8_t* header) {
  return JournalHeaderView(header).checksum() == ChecksumWithFieldZero(header, kJournalHeaderSize, jh::kChecksum);
}

bool BlockListChecksumMatches(const uint8_t* block_list) {
  return BlockListView(block_list).checksum() ==
         ChecksumWithFieldZero(block_list, kBlockListChecksummedBytes, blh::kChecksum);
}

}  // namespace hfsplus
}  // namespace resizer
