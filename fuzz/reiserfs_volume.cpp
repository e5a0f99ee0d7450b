// Fuzz target: the ReiserFS superblock validator, the journal reader, the bitmaps, the tree walk and a copy to a second disk over damaged volumes.
//
// The input patches a 16 MiB volume of 1 KiB blocks made once by mkreiserfs
// (when it is installed, else zeros, so that raw inputs still reach the
// validator): each 4-byte group picks a region (the superblock, bitmap
// block 0, the first journal blocks, the journal header, the root leaf), an
// offset in it and a byte to store. The validator checks the superblock,
// then a processor reads the volume, walks its tree and copies it onto a
// second disk; only error values may come out.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "engine/partition_information.h"
#include "fs/reiserfs/reiserfs_processor.h"
#include "fs/reiserfs/reiserfs_superblock_validator.h"
#include "support/fuzz_edits.h"
#include "support/memory_disk.h"
#include "support/quiet_run.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kVolumeBytes = 16 << 20;
constexpr uint64_t kBlock = 1024;

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  Template() : bytes(kVolumeBytes, 0) {
    char folder[] = "/tmp/orvik-fuzz-reiserfs-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      const std::string image = std::string(folder) + "/v.img";
      std::ofstream(image, std::ios::binary).close();
      if (truncate(image.c_str(), kVolumeBytes) == 0 &&
          orvik_test::RunQuietly({"mkreiserfs", "-q", "-f", "-b", "1024", image.c_str(), nullptr})) {
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (read.size() == kVolumeBytes) bytes = read;
      }
      std::remove(image.c_str());
      rmdir(folder);
    }
    const uint64_t sb = resizer::reiserfs::kSuperblockOffset;
    uint32_t root = 0, journal = 0;
    std::memcpy(&root, &bytes[sb + 8], 4);
    std::memcpy(&journal, &bytes[sb + 20], 4);
    regions.push_back({sb, kBlock});
    regions.push_back({sb + kBlock, kBlock});
    regions.push_back({sb + 2 * kBlock, 4 * kBlock});
    regions.push_back({(sb / kBlock + 2 + uint64_t{journal}) * kBlock, kBlock});
    regions.push_back({uint64_t{root} * kBlock, kBlock});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  if (size < 1) return 0;
  std::vector<uint8_t> bytes = base.bytes;
  if ((data[0] & 1) != 0) {
    // Raw mode: the input is the superblock block.
    std::memcpy(bytes.data() + resizer::reiserfs::kSuperblockOffset, data + 1, std::min<size_t>(size - 1, kBlock));
  } else {
    orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  }
  // Bits 1..2 of the first byte cut the partition short.
  const uint64_t sectors = (kVolumeBytes / kSector) >> ((data[0] >> 1) & 3);
  try {
    resizer::NewHandlerGuard guard;
    (void)resizer::reiserfs::ValidateSuperblock(bytes.data() + resizer::reiserfs::kSuperblockOffset, kSector, sectors);
  } catch (const Common::Error&) {
  }
  orvik_test::MemoryDisk disk(kSector, bytes);
  orvik_test::MemoryDisk copy(kSector, kVolumeBytes / kSector);
  try {
    resizer::NewHandlerGuard guard;
    resizer::ReiserFSProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    Bitmap used;
    p.GetBitmap(used);
    resizer::ReiserFSProcessor d;
    d.SetPlacement(&copy, 0, 0, copy.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    d.CalculateParameters(nullptr, &p);
    d.Resize(p);
  } catch (const Common::Error&) {
  }
  return 0;
}
