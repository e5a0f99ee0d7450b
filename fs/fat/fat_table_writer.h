// The FAT copies written from a volume's FatTable through the entry codec, and the next-free hint FSInfo records.
#pragma once

#include <cstdint>
#include <functional>

#include "fs/fat/fat_boot_sector.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_table_reader.h"

namespace resizer {

// Writes `count` sectors at volume sector `sector` from `data`.
using FatSectorWriter = std::function<void(uint64_t sector, uint32_t count, const void* data)>;

// Writes FAT copy `copy` (geometry.sectors_per_fat sectors from its place)
// from `table` (ranked, over `clusters` clusters), in batches of
// shape.batch_sectors sectors with entries of shape.bits bits: entry 0 the
// media mark, entry 1 the end mark, every used cluster its next cluster
// number, the end mark or the bad mark; free clusters and the invalid mark
// (lost clusters, the clusters of left-out files) 0: writing it as a bad
// cluster would lose that space for good. A table not ranked, shorter than
// its bitmap or naming a table index past its end is an internal error
// raised before the batch it lies in is written.
void WriteFatCopy(const FatTable& table, const fat::FatGeometry& geometry, const FatTableShape& shape,
                  uint32_t clusters, uint32_t sector_size, uint32_t copy, const FatSectorWriter& write);

// The first free cluster number (index + 2) of `table`'s used-cluster bitmap
// over `clusters` clusters, or fat::kFsInfoNoHint when every cluster is used
// (FSInfo's next-free hint).
uint32_t FatFirstFreeClusterNumber(const FatTable& table, uint32_t clusters);

}  // namespace resizer
