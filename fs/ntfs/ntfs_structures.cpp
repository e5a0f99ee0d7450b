// NTFS structure helpers: the update-sequence fix-up, the attribute header check, name comparison, signed little-endian numbers and the index node check.
#include "fs/ntfs/ntfs_structures.h"

#include "engine/engine_errors.h"

namespace resizer {
namespace ntfs {

namespace {
constexpr unsigned kSiteFile = 0x60100001;
}  // namespace

uint32_t FileReference::RecordNumber() const {
  if (high() != 0) throw InvalidFileReference(1, kSiteFile);
  return low();
}

bool UnpatchRecord(uint8_t* buffer, uint32_t minimum, uint32_t size) {
  const uint32_t n = size / kUpdateStride;
  const uint32_t offset = Le16(buffer + 4), count = Le16(buffer + 6);
  if (n == 0 || n > 254 || count != n + 1) return false;
  // The array must end inside the first 510 bytes.
  if (offset < minimum || offset > (254 - n) * 2) return false;
  const uint16_t usn = Le16(buffer + offset);
  if (usn == 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (Le16(buffer + 510 + kUpdateStride * i) != usn) return false;
  for (uint32_t i = 0; i < n; ++i) PutLe16(buffer + 510 + kUpdateStride * i, Le16(buffer + offset + 2 * (i + 1)));
  return true;
}

void PatchRecord(uint8_t* buffer) {
  const uint32_t offset = Le16(buffer + 4), count = Le16(buffer + 6);
  uint16_t usn = static_cast<uint16_t>(Le16(buffer + offset) + 1);
  if (usn == 0) usn = 1;
  PutLe16(buffer + offset, usn);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    uint8_t* last = buffer + 510 + kUpdateStride * i;
    PutLe16(buffer + offset + 2 * (i + 1), Le16(last));
    PutLe16(last, usn);
  }
}

bool CheckAttributeHeader(const uint8_t* attr) {
  const AttributeView a(attr);
  const uint32_t length = a.length();
  uint32_t header = 0, data_offset = 0;
  if (a.non_resident()) {
    if (length < AttributeView::kNonResidentHeader) return false;
    if (a.highest_vcn() < a.lowest_vcn()) return false;
    header = AttributeView::kNonResidentHeader;
    if (a.lowest_vcn() == 0) {
      if (a.initialized_size() > a.allocated_size()) return false;
      if ((a.flags() & (kAttrCompressionMask | kAttrSparse)) != 0) {
        if (length < AttributeView::kCompressedHeader) return false;
        header = AttributeView::kCompressedHeader;
        if (a.compressed_size() > a.allocated_size()) return false;
      }
    }
    data_offset = a.mapping_pairs_offset();
    if (data_offset < header || data_offset > length || length - data_offset < 1) return false;
  } else {
    header = AttributeView::kResidentHeader;
    if (length < header) return false;
    data_offset = a.value_offset();
    if (data_offset < header || data_offset > length || length - data_offset < a.value_length()) return false;
  }
  if (a.name_length() != 0) {
    if (a.name_offset() < header || uint32_t{a.name_offset()} + 2u * a.name_length() > data_offset) return false;
  }
  return true;
}

bool CompareNames(const uint8_t* a, uint32_t length_a, const uint8_t* b, uint32_t length_b) {
  if (length_a != length_b) return false;
  for (uint32_t i = 0; i < length_a; ++i) {
    const uint16_t x = Le16(a + 2 * i), y = Le16(b + 2 * i);
    if (x == y) continue;
    if ((x ^ y) != 0x20) return false;
    const uint16_t upper = x & ~0x20;
    if (upper < 'A' || upper > 'Z') return false;
  }
  return true;
}

bool NameEquals(const uint8_t* utf16, uint32_t length, const char* ascii) {
  uint32_t i = 0;
  for (; ascii[i] != 0; ++i)
    if (i >= length || Le16(utf16 + 2 * i) != static_cast<uint8_t>(ascii[i])) return false;
  return i == length;
}

int64_t ReadSignedLE(const uint8_t* p, uint32_t n) {
  if (n < 1 || n > 8) throw CorruptRunList(2, kSiteFile);
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  if (n < 8 && (p[n - 1] & 0x80) != 0) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

uint32_t SignedByteCount(uint8_t* out, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  PutLe64(out, u);
  for (uint32_t n = 1; n <= 7; ++n) {
    const uint64_t mask = ~uint64_t{0} << (8 * n - 1);
    if ((u & mask) == 0 || (u & mask) == mask) return n;
  }
  return 8;
}

int64_t NtfsTimeToUnixSeconds(uint64_t ntfs_time) {
  // 11,644,473,600 seconds lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 11644473600LL;
  const int64_t seconds = static_cast<int64_t>(ntfs_time / 10000000u);
  return seconds - kEpochDelta;
}

uint32_t CheckIndexNode(const uint8_t* header, uint32_t size, uint32_t vcn_unit) {
  const IndexNodeHeaderView h(header);
  const uint32_t in_use = h.bytes_in_use(), first = h.first_entry_offset();
  if (h.bytes_allocated() != size || in_use > size || first < IndexNodeHeaderView::kSize || first >= in_use)
    throw CorruptIndex(3, kSiteFile);
  if (vcn_unit == 0) throw CorruptIndex(4, kSiteFile);
  const bool node_subnodes = (h.flags() & kNodeHasSubnodes) != 0;
  uint32_t remaining = in_use - first, count = 0;
  const uint8_t* p = header + first;
  while (remaining > 15) {
    const IndexEntryView e(p);
    const bool subnode = (e.flags() & kEntrySubnode) != 0;
    const uint32_t length = e.length();
    if (subnode != node_subnodes || length > remaining) throw CorruptIndex(5, kSiteFile);
    if (uint32_t{e.key_length()} + IndexEntryView::kHeader + (subnode ? 8u : 0u) > length)
      throw CorruptIndex(6, kSiteFile);
    if (subnode) {
      if (e.subnode_vcn() % vcn_unit != 0) throw CorruptIndex(7, kSiteFile);
      ++count;
    }
    remaining -= length;
    if ((e.flags() & kEntryLast) != 0) {
      if (remaining != 0) throw CorruptIndex(8, kSiteFile);
      return count;
    }
    p += length;
  }
  throw CorruptIndex(9, kSiteFile);
}

}  // namespace ntfs
}  // namespace resizer
