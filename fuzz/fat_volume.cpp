// Fuzz target: the FAT boot-sector checks, the FAT table and the directory scan over damaged FAT12, FAT16 and FAT32
// volumes.
//
// The input's first byte picks the template (a small FAT12, FAT16 or FAT32
// volume laid out here with a few files and directories); each further
// 4-byte group picks a region (boot sector, FAT, root directory, first data
// clusters), an offset in it and a byte to store. Both processor types then
// read the result and list it; only error values may come out. Bit 4 of the
// first byte reads the volume as a legacy chunked image instead (chunk size
// from bits 5-7; the shared memory disk then serves ranged reads only), and the
// listing is followed by the filtered scan, whose writes the disk refuses.
#include <orvik/simple_disk.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/buffers.h"
#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "foundation/common/byte_order.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "support/fault_injecting_disk.h"
#include "support/fuzz_edits.h"
#include "support/memory_disk.h"

namespace {

constexpr uint32_t kSector = 512;

// A volume: boot sector, 1 reserved sector, 2 FATs, (fixed root), data with
// a directory "D" holding a file and a long-named file, and a file in the root.
struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;
  Template(int bits, uint32_t clusters, uint32_t spc) {
    const uint32_t spf = bits == 12   ? ((clusters + 2) * 3 / 2 + 511) / 512
                         : bits == 16 ? ((clusters + 2) * 2 + 511) / 512
                                      : ((clusters + 2) * 4 + 511) / 512;
    const uint32_t root_sectors = bits == 32 ? 0 : 4;
    const uint32_t data = 1 + 2 * spf + root_sectors;
    const uint32_t total = data + clusters * spc;
    bytes.assign(uint64_t{total} * kSector, 0);
    uint8_t* b = bytes.data();
    b[0] = 0xEB, b[1] = 0x58, b[2] = 0x90;
    Common::PutLe16(b + 11, kSector);
    b[13] = static_cast<uint8_t>(spc);
    Common::PutLe16(b + 14, 1);
    b[16] = 2;
    b[21] = 0xF8;
    Common::PutLe32(b + 32, total);
    if (bits == 32) {
      Common::PutLe32(b + 36, spf);
      Common::PutLe32(b + 44, 2);
    } else {
      Common::PutLe16(b + 17, static_cast<uint16_t>(root_sectors * 16));
      Common::PutLe16(b + 22, static_cast<uint16_t>(spf));
    }
    Common::PutLe16(b + 510, 0xAA55);
    // Chains: root (FAT32) 2; directory D 3; files 4-5 and 6.
    std::vector<uint32_t> fat(clusters + 2, 0);
    fat[0] = 0x0FFFFFF8, fat[1] = 0x0FFFFFFF;
    fat[2] = 0x0FFFFFFF, fat[3] = 0x0FFFFFFF, fat[4] = 5, fat[5] = 0x0FFFFFFF, fat[6] = 0x0FFFFFFF;
    for (uint32_t copy = 0; copy < 2; ++copy) {
      uint8_t* f = b + (1 + copy * spf) * kSector;
      for (uint32_t n = 0; n < clusters + 2; ++n) {
        const uint32_t v = fat[n];
        if (bits == 32) {
          Common::PutLe32(f + 4 * n, v);
        } else if (bits == 16) {
          Common::PutLe16(f + 2 * n, static_cast<uint16_t>(v));
        } else {
          uint8_t* at = f + n * 3 / 2;
          const uint16_t w = Common::Le16(at);
          Common::PutLe16(
              at, static_cast<uint16_t>((n & 1) != 0 ? (w & 0x000F) | ((v & 0xFFF) << 4) : (w & 0xF000) | (v & 0xFFF)));
        }
      }
    }
    auto entry = [](uint8_t* e, const char* name, uint8_t attr, uint32_t cluster, uint32_t size) {
      std::memcpy(e, name, 11);
      e[11] = attr;
      Common::PutLe16(e + 20, static_cast<uint16_t>(cluster >> 16));
      Common::PutLe16(e + 26, static_cast<uint16_t>(cluster));
      Common::PutLe32(e + 28, size);
      Common::PutLe16(e + 24, 0x5021);
    };
    const uint64_t cluster_bytes = uint64_t{spc} * kSector;
    uint8_t* root = bits == 32 ? b + uint64_t{data} * kSector : b + uint64_t{1 + 2 * spf} * kSector;
    entry(root, "LABEL      ", 0x08, 0, 0);
    entry(root + 32, "D          ", 0x10, 3, 0);
    entry(root + 64, "ROOT    TXT", 0x20, 6, 10);
    uint8_t* d = b + (uint64_t{data} + (3 - 2) * spc) * kSector;
    entry(d, ".          ", 0x10, 3, 0);
    entry(d + 32, "..         ", 0x10, 0, 0);
    // A long name "Long" for "LONG~1  BIN".
    uint8_t* ln = d + 64;
    ln[0] = 0x41, ln[11] = 0x0F;
    const char short_name[] = "LONG~1  BIN";
    ln[13] = resizer::fat::ShortNameChecksum(reinterpret_cast<const uint8_t*>(short_name));
    const char* text = "Long";
    for (int i = 0; i < 4; ++i) Common::PutLe16(ln + 1 + 2 * i, static_cast<uint16_t>(text[i]));
    entry(d + 96, short_name, 0x20, 4, static_cast<uint32_t>(cluster_bytes + 1));
    regions = {{0, kSector},
               {kSector, spf * kSector},
               {static_cast<uint32_t>(root - b), 4 * kSector},
               {static_cast<uint32_t>(d - b), static_cast<uint32_t>(cluster_bytes)}};
  }
};

class Everything final : public resizer::FileTraversalCallback {
 public:
  int Visit(const BackupFileInfo*) override { return 1; }
};

template <class Processor>
void Exercise(Fdisk::SimpleDisk& disk, uint64_t sectors, bool list) {
  try {
    resizer::NewHandlerGuard guard;
    Processor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    if (disk.GetLegacyChunkSize() != 0) p.EnableLegacyImageFormat();
    p.ReadSuperblock();
    p.SetExcludeSwapFiles(true);
    p.ReadControlStructures(0, nullptr);
    Bitmap used;
    p.GetBitmap(used);
    if (list) {
      Everything all;
      p.SetFileTraversal(&all, 0, false);
      p.GetBitmap(used);
      p.GetExcludedBitmap(used);
      p.walks().RemoveFilteredEntries(p.volume());
    }
    resizer::PartitionInformation info;
    p.GetPartitionInformation(info);
    // The image of what was read: every chunk's runs read and completed.
    const uint32_t cluster_bytes = p.sectors_per_block() * p.sector_size();
    p.SetChunkSize(2 * cluster_bytes);
    std::unique_ptr<resizer::ChunkEnumerator> chunks = p.CreateChunkEnumerator(used);
    std::vector<resizer::ChunkRun> runs(chunks->MaxRuns());
    AlignedBuffer buffer(3 * size_t{cluster_bytes}, p.sector_size());
    for (int n = 0; n < 2000; ++n) {
      const uint32_t count = chunks->GetRuns(runs.data());
      uint64_t at = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (at + uint64_t{runs[i].sector_count} * p.sector_size() > buffer.Size()) break;
        p.ReadSectors(runs[i].first_sector, runs[i].sector_count, buffer.Get() + at);
        at += uint64_t{runs[i].sector_count} * p.sector_size();
      }
      if (chunks->PrepareData(buffer.Get()) > buffer.Size()) __builtin_trap();
      if (!chunks->Next()) break;
    }
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template templates[3] = {Template(12, 300, 1), Template(16, 4100, 1), Template(32, 2000, 2)};
  if (size < 1) return 0;
  const Template& base = templates[data[0] % 3];
  std::vector<uint8_t> bytes = base.bytes;
  orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  // Nothing here writes: the disk refuses writes, and a legacy image every
  // sector request (its reads are ranged reads only).
  orvik_test::MemoryDisk volume(kSector, bytes);
  orvik_test::FaultInjectingDisk read_only(volume);
  read_only.SetReadOnly(true);
  Fdisk::SimpleDisk* disk = &read_only;
  if ((data[0] & 16) != 0) {
    volume.SetLegacyChunkSize(kSector << (data[0] >> 5));
    volume.SetRangedReadsOnly();
    disk = &volume;
  }
  const uint64_t sectors = disk->GetSectorCount() >> ((data[0] >> 2) & 1);
  const bool list = (data[0] & 8) != 0;
  Exercise<resizer::FAT16Processor>(*disk, sectors, list);
  Exercise<resizer::FAT32Processor>(*disk, sectors, list);
  return 0;
}
