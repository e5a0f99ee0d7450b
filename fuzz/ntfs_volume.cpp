// Fuzz target: the NTFS processor's boot-sector validation, MFT loading, full control-structure walk and index checks over damaged volumes.
//
// The input patches a small NTFS volume (made once by mkntfs with 512-byte
// clusters, its root directory filled by ntfscp so that it has index blocks,
// when the tools are installed; else a bare boot sector): each 4-byte group
// picks a region (the boot sector, the first MFT records, the $Bitmap data,
// the root's index blocks), an offset in it and a byte to store. The
// processor then reads the result in the full and the quick mode; only error
// values may come out.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "fs/ntfs/file_record.h"
#include "foundation/files/entry_info.h"
#include "fs/ntfs/ntfs_processor.h"
#include "support/fuzz_edits.h"
#include "support/memory_disk.h"
#include "support/quiet_run.h"
#include <orvik/simple_disk.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::ntfs;

constexpr uint32_t kSector = 512;
constexpr uint64_t kVolumeBytes = 4 << 20;

bool Run(const std::vector<const char*>& argv) { return orvik_test::RunQuietly(argv); }

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  Template() : bytes(kVolumeBytes, 0) {
    char folder[] = "/tmp/orvik-fuzz-ntfs-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      const std::string image = std::string(folder) + "/v.img", file = std::string(folder) + "/f";
      std::ofstream(file, std::ios::binary) << std::string(1500, 'q');
      std::ofstream(image, std::ios::binary).close();
      if (truncate(image.c_str(), kVolumeBytes) == 0 &&
          Run({"mkntfs", "-q", "-F", "-f", "-T", "-s", "512", "-c", "512", image.c_str(), nullptr})) {
        for (int i = 0; i < 40; ++i) {
          const std::string name = "/a-file-with-a-longer-name-" + std::to_string(i);
          Run({"ntfscp", "-f", image.c_str(), file.c_str(), name.c_str(), nullptr});
        }
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (read.size() == kVolumeBytes) bytes = read;
      }
      std::remove(image.c_str());
      std::remove(file.c_str());
      rmdir(folder);
    }
    regions.push_back({0, kSector});
    // The MFT's first records, the $Bitmap data and the root's index blocks, as the processor finds them.
    try {
      NewHandlerGuard guard;
      orvik_test::MemoryDisk disk(kSector, bytes);
      NTFSProcessor p;
      p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
      p.ReadSuperblock();
      p.LoadMFT();
      const uint32_t cluster = p.sectors_per_block() * kSector;
      regions.push_back({uint64_t{p.geometry().mft_cluster} * cluster, 64 * p.records().record_bytes()});
      const uint32_t records[] = {kRecordBitmap, kRecordRoot};
      for (uint32_t n : records) {
        FileRecord r(p.records(), false);
        r.Load(n, nullptr);
        const bool root = n == kRecordRoot;
        const std::optional<MutableAttributeView> attr =
            r.FindAttr(root ? kAttrIndexAllocation : kAttrData, 0,
                       root ? reinterpret_cast<const uint8_t*>(u"$I30") : nullptr, root ? 4 : 0);
        if (!attr || !attr->non_resident()) continue;
        Runlist runs(p.block_count(), *attr);
        uint32_t lcn = 0, length = 0;
        while (runs.Next(lcn, length) && regions.size() < 16)
          if (lcn != kNone) regions.push_back({uint64_t{lcn} * cluster, std::min<uint32_t>(length, 16) * cluster});
      }
    } catch (const Common::Error&) {
    }
  }
};

void Exercise(orvik_test::MemoryDisk& disk, uint64_t sectors, uint32_t mode) {
  try {
    NewHandlerGuard guard;
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(mode, nullptr);
    PartitionInformation info;
    p.GetPartitionInformation(info);
    Bitmap used;
    p.GetBitmap(used);
  } catch (const Common::Error&) {
  }
  // The listing (every entry asked for every value) and the hashes.
  struct AskAll final : FileTraversalCallback {
    int Visit(const BackupFileInfo* info) override {
      auto* e = const_cast<BackupFileInfo*>(info);
      e->get_short_name();
      e->get_size();
      e->get_modification_time();
      e->get_link_count();
      return e->get_type() == 128 ? 4 : 0;
    }
  } ask;
  try {
    NewHandlerGuard guard;
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.SetExcludeSwapFiles(true);
    p.SetFileTraversal(&ask, 0, false);
    Bitmap changed, records;
    AlignedBuffer digests;
    p.CalculateIncrementalHashes(records, digests, changed);
  } catch (const Common::Error&) {
  }
  // The snapshot-order check.
  try {
    NewHandlerGuard guard;
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.Copy();
    Bitmap used;
    p.GetBitmap(used);
  } catch (const Common::Error&) {
  }
  // Removal of every other file (it writes, so it comes last).
  struct EveryOther final : FileTraversalCallback {
    uint32_t n = 0;
    int Visit(const BackupFileInfo* info) override {
      auto* e = const_cast<BackupFileInfo*>(info);
      return e->get_type() == 128 ? 1 : (n++ % 2 == 0 ? 0 : 3);
    }
  } every_other;
  try {
    NewHandlerGuard guard;
    Bitmap selection;
    {
      NTFSProcessor p;
      p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
      p.ReadSuperblock();
      p.SetFileTraversal(&every_other, 0, false);
      p.GetExcludedBitmap(selection);
    }
    {
      // The full check with the filter also estimates the index work.
      NTFSProcessor e;
      e.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
      e.ReadSuperblock();
      e.SetFileFilter(&selection);
      try {
        e.ReadControlStructures(0, nullptr);
      } catch (const Common::Error&) {
      }
    }
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.SetFileFilter(&selection);
    p.RemoveUnselectedFiles();
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  if (size < 1) return 0;
  std::vector<uint8_t> bytes = base.bytes;
  orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  // Bits 1..2 of the first byte cut the partition short.
  const uint64_t sectors = (kVolumeBytes / kSector) >> ((data[0] >> 1) & 3);
  orvik_test::MemoryDisk disk(kSector, bytes);
  disk.ServeSnapshotCopies();
  Exercise(disk, sectors, data[0] & 1);
  return 0;
}
