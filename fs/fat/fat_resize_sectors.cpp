// Positions that a FAT resize carries over: the translation of a source sector that starts a cluster into the
// sector its data occupies on the destination, and the parameter block of boot-sector copies kept in files.
#include "fs/fat/fat_resize_sectors.h"

#include <limits>
#include <cstring>

#include "foundation/common/byte_order.h"
#include "fs/fat/fat_block_reader.h"
#include "fs/fat/fat_destination_layout.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace fat {

// Translates source sectors into destination sectors and refreshes boot-sector copies found in the
// destination's data area. A translation runs from sector to source cluster, from there to a block
// number through BlockStartingAt, and through the block map to a destination cluster. It therefore
// needs a ranked source table and a block map that already holds the planned places. A result of 0
// means that no place was found.
void PatchBootSectorCopy(uint8_t* copy, const uint8_t* boot_sector, bool fat32, uint32_t hidden_sectors) {
  std::memcpy(copy + 11, boot_sector + 11, fat32 ? 79 : 51);
  Common::PutLe32(copy + 28, hidden_sectors);
}

}  // namespace fat


// Blocks are numbered by the rank of used clusters, so free clusters leave no gaps. When several
// clusters form a block, only its head cluster has a number, the count of heads ranked before it.
// When a cluster splits, its first block counts: rank 3 with split 4 gives block 12.
std::optional<uint64_t> FatBlockReader::BlockStartingAt(uint32_t cluster) const {
  const FatTable& table = volume_.table();
  if (cluster >= volume_.block_count() || cluster >= table.used().End() || !table.IsUsed(cluster) || !table.ranked())
    return std::nullopt;
  const uint32_t t = table.IndexOf(cluster);
  if (ratios_.group > 1) {
    if (block_view_ == nullptr || t >= table.used_count() || !block_heads_.Test(t)) return std::nullopt;
    return block_view_->CountSet(0, t);
  }
  return uint64_t{t} * ratios_.split;
}

uint64_t FATProcessor::TranslateSector(uint64_t sector, const FATProcessor& source, const FatBlockPlaces& map) const {
  return TranslateSector(sector, source, source.block_reader(), map);
}

uint64_t FATProcessor::TranslateSector(uint64_t sector, const FATProcessor& source, const FatBlockHandOut& blocks,
                                       const FatBlockPlaces& map) const {
  if (sector == 0) return 0;
  if (sector == source.start()) return start_;
  const uint64_t data = source.start() + source.geometry().data_start;
  const uint32_t spc = source.sectors_per_block();
  // Only a cluster's first sector translates: with data at 100 and 8 sectors per cluster, 116 is
  // cluster 2, while 117 gives 0.
  if (sector < data || spc == 0 || (sector - data) % spc != 0) return 0;
  const uint64_t cluster = (sector - data) / spc;
  // Without this check the narrowing cast below could wrap a huge cluster number onto a valid one.
  if (cluster > std::numeric_limits<uint32_t>::max()) return 0;
  const std::optional<uint64_t> found = blocks.BlockStartingAt(static_cast<uint32_t>(cluster));
  if (!found.has_value()) return 0;
  const uint64_t block = *found;
  if (block >= map.Count()) return 0;
  const std::optional<uint32_t> d = map.Cluster(static_cast<uint32_t>(block));
  if (!d.has_value() || *d >= block_count_) return 0;
  return start_ + geometry_.data_start + uint64_t{*d} * sectors_per_block_;
}

}  // namespace resizer

namespace resizer {

bool FatDestinationLayout::FixBootSectorCopy(uint64_t sector, const FATProcessor& source) {
  FATProcessor& volume = *p_.volume;
  const uint64_t start = volume.start();
  const uint64_t data_start = p_.geometry->data_start;
  const uint32_t sector_size = p_.sector_size;
  if (sector == start) return true;
  if (sector < start + data_start ||
      sector >= start + uint64_t{volume.block_count()} * volume.sectors_per_block() + data_start)
    return false;
  // The signature test reads bytes 510 and 511, so the buffer must hold at least 512 bytes.
  if (p_.boot->image_size() < sector_size || sector_size < 512) return false;
  AlignedBuffer buffer(sector_size, sector_size);
  uint8_t* copy = buffer.Get();
  // The argument is an absolute sector, while volume reads and writes count from the volume's
  // start.
  volume.ReadSectors(sector - start, 1, copy);
  if (!fat::IsFATBootSector(copy)) return false;
  // The variant change: the source's type recorded when this volume was
  // planned from it.
  const FatLayoutRequest& r = *p_.request;
  // A type set in the request wins over the one in the reader's ratios; 0 in both means no type
  // change.
  const uint32_t other = r.other_type != 0 ? r.other_type : volume.block_reader().ratios().other_type;
  if (!p_.boot->FixCopy(copy, volume.variant(), source.variant(), other != 0 && other != volume.GetFSType(),
                        r.hidden_sectors))
    return false;
  volume.WriteSectors(sector - start, 1, copy);
  return true;
}

}  // namespace resizer
