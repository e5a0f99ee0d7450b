// Fuzz target: the JFS inline log replay, read through and written home, over damaged logs of a volume left mounted.
//
// The input patches a 16 MiB volume made once by mkfs.jfs and marked mounted
// with a log still to replay (when jfsutils is installed, else zeros): each
// 4-byte group picks a region (the log superblock, log pages 2, 3 and the
// last, the aggregate inode page of the block-map and inode-map inodes), an
// offset in it and a byte to store. A processor first reads the volume
// through the replay, then replays it home; only error values may come out,
// and every sector written must lie in the aggregate or in the inline log.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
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

uint32_t Le32At(const std::vector<uint8_t>& b, uint64_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
void Put32At(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;
  uint64_t aggregate_end = 0, log_begin = 0, log_end = 0;  // bytes

  Template() : bytes(kVolumeBytes, 0) {
    char folder[] = "/tmp/orvik-fuzz-jfslog-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      const std::string image = std::string(folder) + "/v.img";
      std::ofstream(image, std::ios::binary).close();
      if (truncate(image.c_str(), kVolumeBytes) == 0 &&
          orvik_test::RunQuietly({"mkfs.jfs", "-q", image.c_str(), nullptr})) {
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (read.size() == kVolumeBytes) bytes = read;
      }
      std::remove(image.c_str());
      rmdir(folder);
    }
    using namespace resizer::jfs;
    const uint32_t bs = Le32At(bytes, kPrimarySuperblockOffset + sb::kBlockSize);
    const uint64_t blocks = bs == 0 ? 0 : (Le32At(bytes, kPrimarySuperblockOffset + sb::kSize) * uint64_t{kSector}) / bs;
    aggregate_end = blocks * bs;
    log_begin = uint64_t{Le32At(bytes, kPrimarySuperblockOffset + sb::kLogExtent + 4)} * bs;
    log_end = log_begin + uint64_t{Le32At(bytes, kPrimarySuperblockOffset + sb::kLogExtent) & 0xFFFFFF} * bs;
    if (log_end > kVolumeBytes || log_begin + 3 * kPageSize > log_end) log_begin = log_end = 0;
    Put32At(bytes, kPrimarySuperblockOffset + sb::kState, kStateMounted);
    Put32At(bytes, kSecondarySuperblockOffset + sb::kState, kStateMounted);
    if (log_end != 0) {
      Put32At(bytes, log_begin + kPageSize + logsb::kState, 0);
      for (uint64_t page : {1u, 2u, 3u}) regions.push_back({log_begin + page * kPageSize, kPageSize});
      regions.push_back({log_end - kPageSize, kPageSize});
    }
    regions.push_back({kAggregateInodeTableOffset, kPageSize});
    regions.push_back({kAggregateInodeTableOffset + 2 * kPageSize, kPageSize});
  }
};

// Passes every request on and stops the run at a write outside the
// aggregate and the inline log.
class WriteGuard : public Fdisk::SimpleDisk {
 public:
  WriteGuard(orvik_test::MemoryDisk& disk, const Template& t) : disk_(disk), t_(t) {
    SetSectorSize(disk.GetSectorSize());
    SetSectorCount(disk.GetSectorCount());
  }
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write) {
      const uint64_t from = sector * kSector, to = (sector + count) * kSector;
      const bool in_aggregate = to <= t_.aggregate_end;
      const bool in_log = from >= t_.log_begin && to <= t_.log_end;
      if (!in_aggregate && !in_log) std::abort();
    }
    return disk_.Op(op, sector, buffer, count);
  }

 private:
  orvik_test::MemoryDisk& disk_;
  const Template& t_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  if (size < 1) return 0;
  std::vector<uint8_t> bytes = base.bytes;
  orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  orvik_test::MemoryDisk disk(kSector, bytes);
  WriteGuard guard_disk(disk, base);
  for (bool write : {false, true}) {
    try {
      resizer::NewHandlerGuard guard;
      resizer::JFSProcessor p;
      p.SetPlacement(&guard_disk, 0, 0, kVolumeBytes / kSector, nullptr, nullptr, nullptr, nullptr);
      p.ReadSuperblock();
      if (write)
        p.ReplayJournal(nullptr);
      else
        p.ReadControlStructures(0, nullptr);
    } catch (const Common::Error&) {
    }
    // Reading through the replay writes nothing.
    if (!write && disk.bytes() != bytes) std::abort();
  }
  return 0;
}
