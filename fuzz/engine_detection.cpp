// Fuzz target: detection over arbitrary volume bytes (swap, HPFS and GFS2 superblock readers, the driver's fallbacks).
#include "engine/fs_registry.h"
#include "engine/operation.h"
#include "support/fault_injecting_disk.h"
#include "support/memory_disk.h"
#include <orvik/simple_disk.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the sector size; the rest is the start of a volume
  // of 80 KiB (enough for the GFS2 superblock at 64 KiB).
  const uint32_t sector_sizes[] = {512, 1024, 2048, 4096};
  const uint32_t sector_size = sector_sizes[data[0] & 3];
  const uint64_t sectors = (80 * 1024) / sector_size;
  orvik_test::MemoryDisk volume(sector_size, sectors);
  const size_t n = std::min<size_t>(size - 1, volume.bytes().size());
  std::memcpy(volume.bytes().data(), data + 1, n);
  // Also place the tail of the input at 64 KiB so the GFS2 test sees it.
  if (size > 5) std::memcpy(volume.bytes().data() + 65536, data + size - 4, 4);
  // Detection only reads: any write is refused.
  orvik_test::FaultInjectingDisk disk(volume);
  disk.SetReadOnly(true);
  resizer::PartitionInformation record;
  record.disk = &disk;
  record.sector_size = sector_size;
  record.partition_size = sectors >> (data[0] >> 6);
  record.candidate_types = 0xFFFFFFFFu;
  (void)resizer::RunDiskOperation(resizer::kOptOpenFromDisk | resizer::kOptReadControl, record);
  return 0;
}
