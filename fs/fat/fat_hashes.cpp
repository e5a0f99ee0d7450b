// The FAT volume's incremental hashes compared with a previous state: the changed clusters, the new records and
// digests, and the directory clusters an incremental backup always takes.
#include "fs/fat/fat_hashes.h"

#include <algorithm>
#include <cstring>

#include "engine/counted_bitmap.h"

namespace resizer {

// `records` and `digests` come in as the previous state and leave as the new one, while `changed`
// receives the whole chain of each file whose digest is new or different.
void FatHashes::Compare(const FatTable& table, uint32_t clusters, const Bitmap* selected, Bitmap& records,
                        AlignedBuffer& digests, Bitmap& changed) const {
  changed.Reset(clusters);
  CountedBitmap<Bitmap> previous(&records);
  for (const FatHashRecord& r : records_) {
    if (records.Test(r.cluster)) {
      // Digests lie packed in cluster order, 16 bytes each: a record with three set bits before it
      // has bytes 48 to 63. A digest beyond the buffer's end counts as different.
      const uint64_t at = uint64_t{previous.CountSet(0, r.cluster)} * 16;
      if (at + 16 <= digests.Size() && std::memcmp(digests.Get() + at, r.digest, 16) == 0) continue;
    }
    if (r.cluster >= clusters || !table.IsUsed(r.cluster)) continue;
    const uint32_t head = table.IndexOf(r.cluster);
    // `selected` is indexed by table index, not by cluster, as is the chain walk below.
    if (selected != nullptr && !selected->Test(head)) continue;
    uint32_t t = head;
    // The step limit ends the walk even on a chain that loops.
    for (uint32_t steps = 0; steps <= table.used_count(); ++steps) {
      changed.Set(table.ClusterOf(t), true);
      const int32_t v = table.Value(t);
      if (v < 0) break;
      t = static_cast<uint32_t>(v);
    }
  }
  // The new state: the records kept and their digests at their ranks.
  uint32_t top = 0;
  std::vector<const FatHashRecord*> kept;
  for (const FatHashRecord& r : records_) {
    if (r.cluster >= clusters || !table.IsUsed(r.cluster)) continue;
    if (selected != nullptr && !selected->Test(table.IndexOf(r.cluster))) continue;
    kept.push_back(&r);
    top = std::max(top, r.cluster + 1);
  }
  Bitmap next(top);
  for (const FatHashRecord* r : kept) next.Set(r->cluster, true);
  // At least one digest's room is allocated, even when no record is kept.
  AlignedBuffer out(std::max<size_t>(kept.size() * 16, 16), 16);
  std::memset(out.Get(), 0, out.Size());
  CountedBitmap<Bitmap> ranks(&next);
  // Place follows rank, not the order of records_: with clusters 9 and 4 kept, the digest of 4
  // goes to byte 0 and that of 9 to byte 16.
  for (const FatHashRecord* r : kept) std::memcpy(out.Get() + uint64_t{ranks.CountSet(0, r->cluster)} * 16, r->digest, 16);
  records.Swap(next);
  digests.Swap(out);
}

void FatHashes::DirectoryClusters(const FatTable& table, uint32_t clusters, const Bitmap& directories, Bitmap& out) {
  Bitmap bits(clusters);
  uint32_t cluster = 0;
  // Table index t belongs to the t-th used cluster, so both advance together: with clusters 0, 3
  // and 7 in use, t = 1 is cluster 3.
  for (uint32_t t = 0; t < table.used_count() && t < directories.End(); ++t, ++cluster) {
    cluster = table.used().FindNextSet(cluster, table.used().End());
    if (cluster == kBitNotFound) break;
    if (directories.Test(t)) bits.Set(cluster, true);
  }
  out.Swap(bits);
}

}  // namespace resizer
