// FatFileSelection: the file filter, the set-aside files and the bits of the selected empty files.
#include "fs/fat/fat_file_selection.h"

#include "engine/engine_errors.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x5010008A;

}  // namespace

void FatFileSelection::SetFilter(const Bitmap* filter) {
  if (filter == nullptr) {
    active_ = false;
    // The old bits are dropped as well, so a later Activate cannot bring a former filter back into
    // force.
    filter_.Reset(0);
    return;
  }
  filter_.Assign(*filter);
  active_ = true;
}

std::optional<uint32_t> FatFileSelection::EmptyEntryBit(const FatEntrySlots& slots, std::optional<uint32_t> directory,
                                                        uint32_t slot, const CountedBitmap<Bitmap>& ranks) {
  // With 100 clusters, 512 root slots and 64 slots per cluster, root slot 3 gets bit 104. Slot 5
  // of a directory cluster with two ranked before it gets 101 + 512 + 128 + 5 = 746.
  uint64_t bit = uint64_t{slots.clusters} + 1;
  if (!directory.has_value())
    bit += slot;
  else
    bit += slots.root_slots + ranks.CountSet(0, *directory) * slots.per_cluster + slot;
  // The sum is made in 64 bits so that a large volume cannot wrap round to another entry's bit.
  if (bit >= kBitNotFound) return std::nullopt;
  return static_cast<uint32_t>(bit);
}

bool FatFileSelection::KeepsEmptyEntry(const FatEntrySlots& slots, const std::vector<uint32_t>* chain, uint32_t index,
                                       const CountedBitmap<Bitmap>& ranks) const {
  if (!filter_.Test(slots.clusters)) return true;  // a filter of clusters only
  const uint32_t per_cluster = static_cast<uint32_t>(slots.per_cluster);
  if (chain != nullptr && index / per_cluster >= chain->size())
    ThrowInternalError(15, kSiteFile, "Internal error: directory entry beyond its chain");
  // With 64 slots per cluster, index 70 is slot 6 of the chain's second cluster.
  const std::optional<uint32_t> bit =
      chain == nullptr ? EmptyEntryBit(slots, std::nullopt, index, ranks)
                       : EmptyEntryBit(slots, (*chain)[index / per_cluster], index % per_cluster, ranks);
  return !bit.has_value() || filter_.Test(*bit);
}

bool FatFileSelection::CheckEntryCluster(const FatTable& table, uint32_t clusters, uint32_t cluster) const {
  // The range is checked before the table is asked, and both checks come before the filter, so a
  // damaged entry is reported even when the filter would leave it out.
  if (cluster >= clusters) throw CorruptDirectory(1, kSiteFile);
  if (!table.IsUsed(cluster)) throw CorruptFAT(2, kSiteFile);
  if (active_ && !filter_.Test(cluster)) return false;
  return true;
}

}  // namespace resizer
