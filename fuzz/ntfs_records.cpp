// Fuzz target: NTFS FILE record parsing, attribute lists, the runlist decoder and the index node check over hostile bytes.
//
// The input's first byte picks the part: a FILE record loaded from the input
// (then its attributes walked, their runlists decoded, its index roots
// checked), a mapping-pairs array decoded and counted, or an index node
// checked. A processor is placed on a small in-memory volume whose boot
// sector gives 1024-byte records and 4096-byte clusters. Only error values
// may come out.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_structures.h"
#include "support/fault_injecting_disk.h"
#include "support/memory_disk.h"
#include <orvik/simple_disk.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::ntfs;

constexpr uint32_t kSector = 512;
constexpr uint64_t kSectors = 8192;  // 4 MiB

// The small volume: a boot sector that gives 1024-byte records and
// 4096-byte clusters, the rest zero.
std::vector<uint8_t> BootVolume() {
  std::vector<uint8_t> bytes(kSectors * kSector, 0);
  uint8_t* b = bytes.data();
  std::memcpy(b + 3, "NTFS    ", 8);
  PutLe16(b + 11, kSector);
  b[13] = 8;
  PutLe64(b + 40, kSectors - 1);
  PutLe64(b + 48, 4);
  PutLe64(b + 56, 500);
  b[64] = 0xF6;
  b[68] = 1;
  PutLe16(b + 510, 0xAA55);
  return bytes;
}

// The volume behind a read-only wrapper: the parsers only read.
orvik_test::FaultInjectingDisk& Volume() {
  static orvik_test::MemoryDisk volume(kSector, BootVolume());
  static orvik_test::FaultInjectingDisk disk(volume);
  return disk;
}

void FuzzRecord(NTFSProcessor& p, const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(1024, 0);
  std::memcpy(image.data(), data, size < 1024 ? size : 1024);
  FileRecord record(p.records(), false);
  record.Load(20, image.data());
  if (!record.InUse()) return;
  record.BaseRecord();
  record.HasAllocation();
  for (const AttributeView a : record.EachAttribute()) {
    if (a.non_resident()) {
      CountingRunlist runs(p.block_count(), a);
      uint32_t lcn = 0, length = 0;
      while (runs.Next(lcn, length)) {
      }
    } else if (a.type() == kAttrIndexRoot) {
      CheckIndexRoot(a, p.sector_size(), p.sectors_per_block());
    }
  }
  if (FileRecordHeaderView(record.Header()).base_reference() == 0) {
    try {
      AttrListContext context(record);
      context.FindEntry(kAttrData, 0, nullptr, 0);
    } catch (const Common::Error&) {
    }
  }
}

void FuzzRunlist(const uint8_t* data, size_t size) {
  std::vector<uint8_t> attr(64 + size + 1, 0);
  PutLe32(attr.data(), kAttrData);
  PutLe32(attr.data() + 4, static_cast<uint32_t>(attr.size()));
  attr[8] = 1;
  PutLe16(attr.data() + 32, 64);
  std::memcpy(attr.data() + 64, data, size);
  CountingRunlist runs(100000, AttributeView(attr.data()));
  StoredRunlist stored;
  RunlistEncoder encoder;
  encoder.Init(static_cast<uint32_t>(size + 1));
  uint32_t lcn = 0, length = 0;
  while (runs.Next(lcn, length)) {
    if (uint64_t{stored.End()} + length > 0xFFFFFFFFull) break;
    stored.Add(stored.End(), lcn, length);
    encoder.AddRun(lcn, length);
  }
  try {
    encoder.Flush();
  } catch (const Common::Error&) {
  }
  stored.VcnToLcn(stored.End() / 2);
  stored.Sort();
  stored.LcnToVcn(500);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  orvik_test::FaultInjectingDisk& disk = Volume();
  disk.SetReadOnly(true);
  NTFSProcessor p;
  p.SetPlacement(&disk, 0, 0, kSectors, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    switch (data[0] % 3) {
      case 0:
        FuzzRecord(p, data + 1, size - 1);
        break;
      case 1:
        FuzzRunlist(data + 1, size - 1);
        break;
      default:
        if (size >= 17) CheckIndexNode(data + 1, static_cast<uint32_t>(size - 1), 1 + data[0] % 8);
        break;
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
