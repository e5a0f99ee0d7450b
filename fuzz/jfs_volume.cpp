// Fuzz target: the JFS superblock validator and the processor's superblock, block-map and bitmap reading over damaged volumes.
//
// The input patches a 16 MiB volume made once by mkfs.jfs (when it is
// installed, else zeros, so that raw inputs still reach the validator): each
// 4-byte group picks a region (the primary superblock page, the aggregate
// inode table page of the block-map inode, the block map's control, level-0
// and dmap pages), an offset in it and a byte to store. The validator checks
// the superblock page, then a processor reads the volume; only error values
// may come out.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_superblock_validator.h"
#include "support/fuzz_edits.h"
#include "support/memory_disk.h"
#include "support/quiet_run.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kVolumeBytes = 16 << 20;

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  Template() : bytes(kVolumeBytes, 0) {
    char folder[] = "/tmp/orvik-fuzz-jfs-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      const std::string image = std::string(folder) + "/v.img";
      std::ofstream(image, std::ios::binary).close();
      if (truncate(image.c_str(), kVolumeBytes) == 0 &&
          orvik_test::RunQuietly({"mkfs.jfs", "-q", "-L", "FUZZ", image.c_str(), nullptr})) {
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (read.size() == kVolumeBytes) bytes = read;
      }
      std::remove(image.c_str());
      rmdir(folder);
    }
    using namespace resizer::jfs;
    regions.push_back({kPrimarySuperblockOffset, kPageSize});
    regions.push_back({kAggregateInodeTableOffset, kPageSize});
    for (uint32_t page = 0; page < 6; ++page) regions.push_back({kBlockMapOffset + uint64_t{page} * kPageSize, kPageSize});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  if (size < 1) return 0;
  std::vector<uint8_t> bytes = base.bytes;
  if ((data[0] & 1) != 0) {
    // Raw mode: the input is the superblock page.
    std::memcpy(bytes.data() + resizer::jfs::kPrimarySuperblockOffset, data + 1,
                std::min<size_t>(size - 1, resizer::jfs::kPageSize));
  } else {
    orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  }
  // Bits 1..2 of the first byte cut the partition short.
  const uint64_t sectors = (kVolumeBytes / kSector) >> ((data[0] >> 1) & 3);
  try {
    resizer::NewHandlerGuard guard;
    (void)resizer::jfs::ValidateSuperblock(bytes.data() + resizer::jfs::kPrimarySuperblockOffset, kSector, sectors);
  } catch (const Common::Error&) {
  }
  orvik_test::MemoryDisk disk(kSector, bytes);
  try {
    resizer::NewHandlerGuard guard;
    resizer::JFSProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    resizer::PartitionInformation info;
    p.GetPartitionInformation(info);
    p.ReadControlStructures(0, nullptr);
    Bitmap first, second;
    p.GetBitmap(first);
    p.GetBitmap(second);
    if (first.End() != second.End() || std::memcmp(first.Data(), second.Data(), Bitmap::StorageBytes(first.End())) != 0)
      std::abort();
  } catch (const Common::Error&) {
  }
  return 0;
}
