// Compression units of an NTFS resize to larger clusters: the method table, the per-group decompression decisions, their execution on moved data and the compressed-size entries.
#include "fs/ntfs/ntfs_cluster_groups.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_lznt1.h"

#include <algorithm>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x60100042;
}  // namespace

// Code 1 marks the head of a unit that fills one or more whole groups; code 2, present only below
// 128 sectors per destination cluster, marks the groups that follow it. The other codes hold the
// sector sizes of units smaller than a group. With 2-sector source and 64-sector destination
// clusters the entries from 1 on are 1, 2, 16, 32; with 128-sector destination clusters they are
// 1, 16, 32, 64.
void ClusterGroups::BuildMethodTable() {
  const uint32_t dest_spc = geometry_.destination_sectors_per_cluster;
  uint32_t k = 1;
  method_table_[1] = 1;
  if (dest_spc < 128) method_table_[++k] = 2;
  for (uint32_t s = std::max(2 * geometry_.source_sectors_per_cluster, 16u); s < dest_spc && k < 4; s *= 2) {
    method_table_[++k] = static_cast<uint8_t>(s);
  }
  methods_.Init(geometry_.capacity_groups, k);
}

uint32_t ClusterGroups::GetRelocationUnit(uint16_t flags, uint8_t compression_unit) {
  uint32_t unit = 0;
  if ((flags & 0xFF) == 0) {
    unit = 1;
  } else if ((flags & 0xFF) == 1 && compression_unit <= 7) {
    // Compressed units must measure 16 to 128 sectors: 8-sector clusters with compression_unit 4
    // give 128 sectors and unit 16, while 16-sector clusters with the same value give 256 and
    // throw.
    uint32_t sectors = geometry_.source_sectors_per_cluster << compression_unit;
    if (sectors >= 16 && sectors <= 128) unit = 1u << compression_unit;
  }
  if (unit == 0) ThrowInternalError(1, kSiteFile, "Internal error: invalid compression method");
  if (unit > 1 && !HasDecompressionMap()) BuildMethodTable();
  return unit;
}

void ClusterGroups::DecideUnits(const AttributeCursor& cursor) {
  const uint32_t r = geometry_.ratio;
  const uint32_t unit = cursor.unit;
  const uint32_t first = cursor.start / r;
  const uint32_t end = position_ / r;
  if (r < unit) {
    // A unit spans `per` groups. It was compressed and must become raw when
    // its data now fills every group and its last slot is a hole.
    const uint32_t per = unit / r;
    uint32_t d = first;
    while (d < end) {
      // Each span must arrive with 1 on its first group and 0 on the rest; the scan relies on this
      // to find where a span ends.
      if (methods_.Get(d) != 1) ThrowInternalError(2, kSiteFile, "Internal error: error in decompress map #1");
      uint32_t e = d + 1;
      while (e < end && methods_.Get(e) == 0) ++e;
      if (e - d > per) ThrowInternalError(3, kSiteFile, "Internal error: error in decompress map #2");
      // With r = 4 and unit = 16, a span of 4 groups whose slot 15 is a hole keeps 1 on its head
      // and gets 2 on the other three. A span of 3 groups, or one with data in slot 15, gets 0 and
      // is left as stored.
      if (e - d == per && slots_.Get(e * r - 1) == ClusterSlotArray::kHole) {
        for (uint32_t g = d + 1; g < e; ++g) methods_.Set(g, 2);
      } else {
        methods_.Set(d, 0);
      }
      d = e;
    }
    return;
  }
  // unit <= r: the attribute is not compressed in the destination, so every
  // compressed unit (data, then a hole at its end) is decompressed.
  uint32_t m = 0;
  if (unit == r) {
    m = 1;
  } else {
    const uint32_t sectors = geometry_.source_sectors_per_cluster * unit;
    for (uint32_t i = 1; i <= 4 && m == 0; ++i) {
      if (method_table_[i] == sectors) m = i;
    }
    if (m == 0) ThrowInternalError(4, kSiteFile, "Internal error: failed to encode compression unit");
  }
  for (uint32_t g = first; g < end; ++g) {
    for (uint32_t k = 0; k < r; k += unit) {
      uint32_t head = slots_.Get(g * r + k);
      uint32_t tail = slots_.Get(g * r + k + unit - 1);
      // A unit of holes alone has nothing to decompress, and one with data in its last slot is
      // stored raw. One match is enough to mark the group, because DecompressGroups repeats this
      // test for each unit in it.
      if (tail == ClusterSlotArray::kHole && head != ClusterSlotArray::kHole) {
        methods_.Set(g, m);
        break;
      }
    }
  }
}

void ClusterGroups::DecompressGroups(uint8_t* data, uint32_t first_group, uint32_t count, size_t cluster_bytes,
                                     uint32_t bytes_per_sector) const {
  if (!HasDecompressionMap()) return;
  const uint32_t r = geometry_.ratio;
  const bool spans = method_table_[2] == 2;
  uint32_t i = 0;
  while (i < count) {
    uint32_t g = first_group + i;
    uint32_t code = methods_.Get(g);
    if (code == 1) {
      // The span is cut off at count, so the caller must pass all groups of a span in one batch.
      uint32_t n = 1;
      while (spans && i + n < count && methods_.Get(g + n) == 2) ++n;
      DecompressUnit(data + i * cluster_bytes, n * cluster_bytes);
      i += n;
      continue;
    }
    if (code >= 2 && !(spans && code == 2)) {
      const uint32_t sectors = method_table_[code];
      // A 16-sector unit of 2-sector clusters takes 8 slots, so the group's second unit starts at
      // slot 8.
      const uint32_t c = sectors / geometry_.source_sectors_per_cluster;  // slots per unit
      const size_t source_cluster_bytes = cluster_bytes / r;
      for (uint32_t k = 0; k + c <= r; k += c) {
        uint32_t head = slots_.Get(g * r + k);
        uint32_t tail = slots_.Get(g * r + k + c - 1);
        if (tail == ClusterSlotArray::kHole && head != ClusterSlotArray::kHole) {
          DecompressUnit(data + i * cluster_bytes + k * source_cluster_bytes, size_t{sectors} * bytes_per_sector);
        }
      }
    }
    ++i;
  }
}

uint64_t ClusterGroups::EstimateCompressedGroups(const AttributeCursor& cursor, uint64_t compressed_clusters) const {
  const uint32_t r = geometry_.ratio;
  uint64_t estimate = compressed_clusters;
  // Stopping at zero keeps the unsigned estimate from wrapping when there are more ranks than
  // compressed_clusters.
  for (uint32_t s = cursor.start; s < position_ && estimate != 0; ++s) {
    if (ClusterSlotArray::IsRank(slots_.Get(s))) --estimate;
  }
  // Both parts round up: with r = 4, 10 compressed clusters and 8 slots holding 6 ranks, the
  // result is 1 + 2 = 3.
  return (estimate + r - 1) / r + (uint64_t{position_ - cursor.start} + r - 1) / r;
}

void ClusterGroups::NoteCompressedSize(const AttributeCursor& cursor, uint64_t estimate, uint32_t record,
                                       uint16_t attribute_id) {
  uint32_t groups = (position_ - cursor.start) / geometry_.ratio;
  // An entry is stored only where the estimate was wrong, so a failed FindCompressedSize also
  // covers attributes whose estimate holds.
  if (groups != estimate) compressed_sizes_.push_back({record, attribute_id, groups});
}

bool ClusterGroups::FindCompressedSize(uint32_t record, uint16_t attribute_id, uint32_t& groups) const {
  CompressedSizeEntry key{record, attribute_id, 0};
  // The binary search needs the entries sorted by CompressedSizeEntryLess, while
  // NoteCompressedSize just appends them in call order.
  auto it = std::lower_bound(compressed_sizes_.begin(), compressed_sizes_.end(), key, CompressedSizeEntryLess);
  if (it == compressed_sizes_.end() || it->record != record || it->attribute_id != attribute_id) return false;
  groups = it->groups;
  return true;
}

}  // namespace resizer
