// The FAT table writer: one FAT copy packed from the FatTable batch by batch through the entry codec, and the
// next-free hint.
#include "fs/fat/fat_table_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/buffers.h"
#include "engine/engine_errors.h"

namespace resizer {

namespace {

// Packs one FAT copy as a single forward pass over its entries, cut into sector batches.
// WriteFatCopy checks that the table is ranked and picks the WriteCopy instance for the entry
// width. WriteCopy then keeps two cursors across all batches, the entry number and the table rank,
// which moves on by one for each used cluster. Bitmap and table therefore have to stay in step
// from the first cluster to the last.
constexpr unsigned kSiteFile = 0x501000A0;

// The copy with the entry width fixed at compile time (the packing is the
// whole cost of a new volume's FATs).
template <uint32_t bits>
void WriteCopy(const FatTable& table, const fat::FatGeometry& geometry, uint32_t batch_sectors, uint32_t clusters,
               uint32_t sector_size, uint32_t copy, const FatSectorWriter& write) {
  constexpr fat::FatEntryCodec codec(bits);
  const uint32_t end_mark = codec.end_of_chain();
  const uint32_t bad_mark = codec.bad_cluster();
  const uint32_t media = codec.media_mark();
  // The widening to 64 bits comes before the multiplication. With 32 reserved sectors and 1000
  // sectors per FAT, copy 1 starts at sector 1032.
  const uint64_t first = geometry.reserved_sectors + uint64_t{geometry.sectors_per_fat} * copy;
  AlignedBuffer buffer(size_t{batch_sectors} * sector_size, sector_size);
  uint8_t* b = buffer.Get();
  uint32_t rank = 0;
  uint64_t entry = 0;
  // Entries 0 and 1 precede the clusters, so 100 clusters end at entry 101; sectors past that
  // entry are still written, as zeros.
  const uint64_t last_entry = uint64_t{clusters} + 1;
  // The value of entry n >= 2, taken in ascending order.
  auto value_of = [&](uint32_t cluster) -> uint32_t {
    if (!table.IsUsed(cluster)) return 0;
    if (rank >= table.used_count()) ThrowInternalError(2, kSiteFile, "Internal error: FAT table shorter than its bitmap");
    // The rank moves on even when the value ends up as 0, otherwise every later cluster would take
    // its neighbour's value.
    const int32_t v = table.Value(rank++);
    if (v >= 0) {
      if (static_cast<uint32_t>(v) >= table.used_count())
        ThrowInternalError(3, kSiteFile,
                           bits == 32 ? "Internal error: invalid internal FAT32 cluster value"
                                      : "Internal error: invalid internal FAT16 cluster value");
      // The table links by rank, the disk by cluster number: if rank 5 belongs to cluster index
      // 40, 42 is stored.
      return table.ClusterOf(static_cast<uint32_t>(v)) + 2;
    }
    if (v == fat::kEndOfChain) return end_mark;
    if (v == fat::kBadCluster) return bad_mark;
    return 0;
  };
  for (uint32_t done = 0; done < geometry.sectors_per_fat;) {
    const uint32_t n = std::min(batch_sectors, geometry.sectors_per_fat - done);
    const size_t bytes = size_t{n} * sector_size;
    std::memset(b, 0, bytes);
    // The entries of this batch (a batch holds whole pairs of 12-bit entries).
    const uint64_t base = uint64_t{done} * sector_size;
    const uint64_t batch_end = base + bytes;
    for (; entry <= last_entry && entry < codec.EntryAt(batch_end); ++entry) {
      const uint32_t v = entry == 0 ? media : entry == 1 ? end_mark : value_of(static_cast<uint32_t>(entry - 2));
      // The buffer was zeroed for this batch, so a zero entry needs no store.
      if (v == 0) continue;
      const uint64_t at = codec.ByteOf(entry);
      // An entry whose bytes all lie in this batch takes the direct store; any other goes through
      // Put, which is given the batch's bounds.
      if (at >= base && at + (bits == 12 ? 2 : bits / 8) <= batch_end)
        codec.PutInside(b + (at - base), entry, v);
      else
        codec.Put(b, base, bytes, entry, v);
    }
    write(first + done, n, b);
    done += n;
  }
}

}  // namespace

void WriteFatCopy(const FatTable& table, const fat::FatGeometry& geometry, const FatTableShape& shape,
                  uint32_t clusters, uint32_t sector_size, uint32_t copy, const FatSectorWriter& write) {
  if (!table.ranked()) ThrowInternalError(1, kSiteFile, "Internal error: FAT table not built before WriteFAT");
  if (shape.bits == 12)
    WriteCopy<12>(table, geometry, shape.batch_sectors, clusters, sector_size, copy, write);
  else if (shape.bits == 16)
    WriteCopy<16>(table, geometry, shape.batch_sectors, clusters, sector_size, copy, write);
  else
    WriteCopy<32>(table, geometry, shape.batch_sectors, clusters, sector_size, copy, write);
}

uint32_t FatFirstFreeClusterNumber(const FatTable& table, uint32_t clusters) {
  if (clusters == 0) return fat::kFsInfoNoHint;
  const uint32_t free = table.used().FindNthClear(0, 0, clusters);
  // An index outside the volume counts as no free cluster. With indexes 0 and 1 used and 2 free,
  // the answer is 4.
  return free == kBitNotFound || free >= clusters ? fat::kFsInfoNoHint : free + 2;
}

}  // namespace resizer
