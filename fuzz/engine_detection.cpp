// Fuzz target: detection over arbitrary volume bytes (swap, HPFS and GFS2 superblock readers, the driver's fallbacks).
#include "engine/fs_registry.h"
#include "engine/operation.h"
#include <orvik/simple_disk.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The volume's bytes in memory; reads only.
class BytesDisk final : public Fdisk::SimpleDisk {
 public:
  BytesDisk(uint32_t sector_size, uint64_t sectors) : bytes(sector_size * sectors) {
    SetSectorSize(sector_size);
    SetSectorCount(sectors);
  }
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read || buffer == nullptr || count > GetSectorCount() ||
        sector > GetSectorCount() - count)
      return Common::Error(1, 0x3100FF01, 0x70001, "Internal error: refused");
    std::memcpy(buffer, bytes.data() + sector * GetSectorSize(), count * GetSectorSize());
    return Common::Error();
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the sector size; the rest is the start of a volume
  // of 80 KiB (enough for the GFS2 superblock at 64 KiB).
  const uint32_t sector_sizes[] = {512, 1024, 2048, 4096};
  const uint32_t sector_size = sector_sizes[data[0] & 3];
  const uint64_t sectors = (80 * 1024) / sector_size;
  BytesDisk disk(sector_size, sectors);
  const size_t n = std::min<size_t>(size - 1, disk.bytes.size());
  std::memcpy(disk.bytes.data(), data + 1, n);
  // Also place the tail of the input at 64 KiB so the GFS2 test sees it.
  if (size > 5) std::memcpy(disk.bytes.data() + 65536, data + size - 4, 4);
  resizer::PartitionInformation record;
  record.disk = &disk;
  record.sector_size = sector_size;
  record.partition_size = sectors >> (data[0] >> 6);
  record.candidate_types = 0xFFFFFFFFu;
  (void)resizer::RunDiskOperation(resizer::kOptOpenFromDisk | resizer::kOptReadControl, record);
  return 0;
}
