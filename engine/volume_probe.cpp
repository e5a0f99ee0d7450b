// The read behind a family's quick refusal: the sectors its superblock reader reads first, taken straight from the area's disk.
#include "engine/volume_probe.h"

#include <orvik/simple_disk.h>

#include <atomic>

namespace resizer {

std::optional<AlignedBuffer> ReadProbeSectors(const PartitionInformation& area, uint64_t sector, uint32_t count) {
  if (area.disk == nullptr || area.sector_size == 0 || count == 0 || area.partition_size == 0) return std::nullopt;
  if (sector > area.partition_size || count > area.partition_size - sector) return std::nullopt;
  if (area.cancel != nullptr && area.cancel->load(std::memory_order_relaxed)) return std::nullopt;
  try {
    AlignedBuffer bytes(size_t{count} * area.sector_size, area.sector_size);
    if (area.disk->Op(Fdisk::DiskOp::Read, area.start + sector, bytes.Get(), count).GetCode() != 0)
      return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace resizer
