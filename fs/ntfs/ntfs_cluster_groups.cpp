// Gathering of source clusters into destination-cluster groups: rank look-ups, extent appending and attribute closing.
#include "fs/ntfs/ntfs_cluster_groups.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <limits>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x60100041;
}  // namespace

ClusterGroups::ClusterGroups(const CountedBitmap<Bitmap>& used, const ClusterGroupGeometry& geometry)
    : used_(used), geometry_(geometry) {
  uint32_t r = geometry_.ratio;
  if (r < 2 || r > 128 || (r & (r - 1)) != 0) ThrowInternalError(1, kSiteFile, "Internal error: invalid cluster ratio");
  uint64_t slots = uint64_t{geometry_.capacity_groups} * r;
  if (slots > 0xFFFFFFF0u) ThrowInternalError(2, kSiteFile, "Internal error: too many cluster groups");
  used_count_ = used_.CountSet(used_.Begin(), used_.End());
  slots_.Init(static_cast<uint32_t>(slots), used_count_);
  seen_.Reset(used_count_);
}

uint32_t ClusterGroups::GetClusterOfRank(uint32_t rank) {
  if (rank == cursor_rank_) return cursor_cluster_;
  uint32_t cluster;
  if (rank > cursor_rank_ && cursor_cluster_ != kNoBlock32 && cursor_rank_ != kNoBlock32) {
    cluster = used_.FindNthSet(cursor_cluster_ + 1, rank - cursor_rank_ - 1, used_.End());
  } else {
    cluster = used_.FindNthSet(used_.Begin(), rank, used_.End());
  }
  if (cluster == kBitNotFound) ThrowInternalError(3, kSiteFile, "Internal error: rank beyond the used clusters");
  cursor_rank_ = rank;
  cursor_cluster_ = cluster;
  return cluster;
}

uint32_t ClusterGroups::GetDestinationGridCluster(uint32_t rank, uint32_t sector_offset) {
  uint64_t sector = geometry_.source_start +
                    uint64_t{geometry_.source_sectors_per_cluster} * GetClusterOfRank(rank) + sector_offset;
  return static_cast<uint32_t>((sector - geometry_.destination_start) / geometry_.destination_sectors_per_cluster);
}

ClusterGroups::AttributeCursor ClusterGroups::BeginAttribute(uint32_t unit) const {
  AttributeCursor cursor;
  cursor.start = position_;
  cursor.unit = unit;
  return cursor;
}

void ClusterGroups::Append(uint32_t value) {
  slots_.Set(position_, value);  // past the table: the array's index error
  ++position_;
}

void ClusterGroups::AppendHolesTo(uint32_t multiple) {
  while (position_ % multiple != 0) Append(ClusterSlotArray::kHole);
}

void ClusterGroups::AddExtentToSlots(AttributeCursor& cursor, uint64_t starting_vcn, uint64_t last_vcn,
                                     const std::vector<RelocationRun>& runs) {
  const uint32_t r = geometry_.ratio;
  const uint64_t R = r - 1;
  const uint64_t U = cursor.unit - 1;
  if (starting_vcn != cursor.vcn || starting_vcn > std::numeric_limits<uint32_t>::max()) {
    ThrowInternalError(4, kSiteFile, "Internal error: invalid vcn when filling table");
  }
  uint64_t vcn = cursor.vcn;
  for (const RelocationRun& run : runs) {
    uint64_t len = run.length;
    if (run.lcn == RelocationRun::kSparseRun) {
      uint64_t x = vcn ^ (vcn + len);
      if ((x & ~R) == 0) {
        // Inside one destination cluster: only a unit boundary it crosses counts.
        if (U < R && (x & ~U) != 0) AppendHolesTo(cursor.unit);
      } else {
        AppendHolesTo(r);
      }
      cursor.sparse_tail = ((vcn + len) & U) != 0;
    } else {
      if (cursor.sparse_tail) throw FullCopyingRequired(5, kSiteFile);
      uint64_t end_cluster = uint64_t{run.lcn} + len;
      if (len == 0 || end_cluster > used_.End() ||
          used_.CountSet(run.lcn, static_cast<uint32_t>(end_cluster)) != len) {
        ThrowInternalError(6, kSiteFile, "Internal error: runlist and bitmap not match");
      }
      while (((vcn ^ position_) & R) != 0) Append(ClusterSlotArray::kHole);
      uint32_t first = used_.CountSet(used_.Begin(), run.lcn);
      uint32_t end = first + static_cast<uint32_t>(len);
      if (seen_.CountSet(first, end) != 0) ThrowInternalError(7, kSiteFile, "Internal error: block referenced twice");
      seen_.MarkRange(first, end, true);
      if (R < U) {
        // A unit spans several groups: mark each group in which one begins.
        for (uint64_t k = (0 - vcn) & U; k < len; k += cursor.unit) {
          methods_.Set(static_cast<uint32_t>((position_ + k) / r), 1);
        }
      }
      for (uint32_t rank = first; rank < end; ++rank) Append(rank);
    }
    vcn += len;
  }
  if (last_vcn == ~uint64_t{0} ? vcn != 0 : vcn != last_vcn + 1) {
    ThrowInternalError(8, kSiteFile, "Internal error: runlist got corrupted");
  }
  cursor.vcn = vcn;
}

void ClusterGroups::CloseAttributeSlots(const AttributeCursor& cursor) {
  const uint32_t r = geometry_.ratio;
  if (cursor.sparse_tail && position_ % r != 0) throw FullCopyingRequired(9, kSiteFile);
  while (position_ % r != 0) Append(ClusterSlotArray::kEmpty);
  if (cursor.unit > 1) DecideUnits(cursor);
}

void ClusterGroups::KeepGroups(uint32_t groups) {
  const uint64_t slots = uint64_t{groups} * geometry_.ratio;
  if (slots > position_) ThrowInternalError(11, kSiteFile, "Internal error: NumberArray::Shrink only shrinks");
  slots_.Shrink(static_cast<uint32_t>(slots));
  if (HasDecompressionMap()) methods_.Shrink(groups);
  position_ = static_cast<uint32_t>(slots);
}

uint32_t ClusterGroups::Finish() {
  if (seen_.FindNthClear(0, 0, used_count_) != kBitNotFound) {
    ThrowInternalError(10, kSiteFile, "Internal error: found unrefernced blocks");
  }
  std::sort(compressed_sizes_.begin(), compressed_sizes_.end(), CompressedSizeEntryLess);
  return Groups();
}

}  // namespace resizer
