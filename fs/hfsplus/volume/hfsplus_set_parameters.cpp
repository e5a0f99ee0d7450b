// New parameters for an existing HFS+ or HFSX volume: the rename through the catalog mover, the bitmap and both headers, undone when a write fails.
#include "fs/hfsplus/volume/hfsplus_set_parameters.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_allocation_file.h"
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x70100087;
}  // namespace

namespace hfsplus {

uint32_t GetSignificantLength(const uint16_t* units, uint32_t count) {
  while (count > 0 && units[count - 1] == 0) --count;
  return count;
}

namespace {

// The reserved start blocks as WriteVolumeHeaders writes them: the source's
// boot blocks, the header at byte 1024, zeros after it.
AlignedBuffer LeadingBytes(HFSPlusRawVolumeManipulator& m, const uint8_t* header) {
  const uint32_t s = m.GetSectorSize();
  const uint32_t sectors = m.GetReservedStartBlocks() * m.GetSectorsPerBlock();
  AlignedBuffer buffer(size_t{sectors} * s, s);
  m.ReadSectors(0, sectors, buffer.Get());
  std::memset(buffer.Get() + kVolumeHeaderOffset, 0, size_t{sectors} * s - kVolumeHeaderOffset);
  std::memcpy(buffer.Get() + kVolumeHeaderOffset, header, kVolumeHeaderSize);
  return buffer;
}

// The alternate header's sectors: zeros but for the header 1024 bytes
// before the volume's end.
AlignedBuffer AlternateBytes(HFSPlusRawVolumeManipulator& m, const uint8_t* header, uint32_t& count) {
  const uint32_t s = m.GetSectorSize();
  count = (kVolumeHeaderOffset + s - 1) / s;
  const uint32_t offset = kVolumeHeaderOffset % s == 0 ? 0 : s - kVolumeHeaderOffset % s;
  AlignedBuffer buffer(size_t{count} * s, s);
  std::memset(buffer.Get(), 0, size_t{count} * s);
  std::memcpy(buffer.Get() + offset, header, kVolumeHeaderSize);
  return buffer;
}

// Flags the sectors of [0, count) whose bytes differ between `a` and `b`,
// and those of the header's bytes [header_at, header_at + 512).
std::vector<bool> SectorsToWrite(const uint8_t* a, const uint8_t* b, uint32_t count, uint32_t s, uint64_t header_at) {
  std::vector<bool> write(count);
  for (uint32_t k = 0; k < count; ++k)
    write[k] = std::memcmp(a + size_t{k} * s, b + size_t{k} * s, s) != 0 ||
               (uint64_t{k + 1} * s > header_at && uint64_t{k} * s < header_at + kVolumeHeaderSize);
  return write;
}

// Writes the flagged runs of `count` sectors from `first`.
void WriteFlagged(HFSPlusRawVolumeManipulator& m, uint64_t first, uint32_t count, const uint8_t* bytes,
                  const std::vector<bool>* flags) {
  const uint32_t s = m.GetSectorSize();
  for (uint32_t b = 0; b < count;) {
    if (flags != nullptr && !(*flags)[b]) {
      ++b;
      continue;
    }
    uint32_t e = b + 1;
    while (e < count && (flags == nullptr || (*flags)[e])) ++e;
    m.WriteSectors(first + b, e - b, bytes + size_t{b} * s);
    b = e;
  }
}

}  // namespace

HeaderSectors PlanVolumeHeaderWrites(HFSPlusRawVolumeManipulator& m, const uint8_t* header) {
  const uint32_t s = m.GetSectorSize();
  HeaderSectors w;
  {
    const AlignedBuffer now = LeadingBytes(m, header);
    const uint32_t sectors = static_cast<uint32_t>(now.Size() / s);
    AlignedBuffer old(now.Size(), s);
    m.ReadDestinationSectors(0, sectors, old.Get());
    w.leading = SectorsToWrite(old.Get(), now.Get(), sectors, s, kVolumeHeaderOffset);
  }
  uint32_t count = 0;
  const AlignedBuffer now = AlternateBytes(m, header, count);
  AlignedBuffer old(now.Size(), s);
  m.ReadDestinationSectors(m.GetDestinationVolumeSectors() - count, count, old.Get());
  w.alternate = SectorsToWrite(old.Get(), now.Get(), count, s, uint64_t{count} * s - kVolumeHeaderOffset);
  return w;
}

uint64_t HeaderSectors::Count() const {
  return static_cast<uint64_t>(std::count(leading.begin(), leading.end(), true) +
                               std::count(alternate.begin(), alternate.end(), true));
}

void WriteVolumeHeaders(HFSPlusRawVolumeManipulator& m, const uint8_t* header, const HeaderSectors* only) {
  const uint32_t s = m.GetSectorSize();
  {
    const AlignedBuffer buffer = LeadingBytes(m, header);
    WriteFlagged(m, 0, static_cast<uint32_t>(buffer.Size() / s), buffer.Get(), only ? &only->leading : nullptr);
  }
  uint32_t count = 0;
  const AlignedBuffer buffer = AlternateBytes(m, header, count);
  WriteFlagged(m, m.GetDestinationVolumeSectors() - count, count, buffer.Get(), only ? &only->alternate : nullptr);
}

}  // namespace hfsplus

// 1. The name is held against the 255-unit limit before anything is read or written.
// 2. A journal holding transactions is written home first; the volume is then read afresh.
// 3. The movers over one manipulator (source and destination this volume):
//    allocation file, extents overflow, catalog; overflow extents loaded.
// 4. The catalog mover renames the root folder, in memory.
// 5. Every file keeps its place (working := source, destination := working).
// 6. Extents past a fork record's eight go to the overflow file, then the
//    catalog, the overflow file and the allocation file are written back.
// 7. Free count and next allocation from the bitmap; both headers.
// Any failure from 6 on puts back every sector written (the manipulator's
// undo log) before the error is raised.
void HFSPlusProcessor::SetParameters(const VolumeParameters* parameters) {
  using namespace hfsplus;
  if (parameters == nullptr || !parameters->label_present) return;
  const uint32_t length = GetSignificantLength(parameters->label, kLabelAreaUnits);
  if (length > kMaxNameUnits) throw UnableToSetVolumeLabel(1, kSiteFile);
  if (geometry_.total_blocks == 0) ReadSuperblock();
  DisableCancel();
  if (geometry_.journal_info_block != 0 && GetJournal().Replay()) ReadSuperblock();
  OpenTrees();
  const uint32_t extents_node_size = reader().tree(kExtentsFileId).node_size;
  const uint32_t catalog_node_size = reader().tree(kCatalogFileId).node_size;

  uint8_t header[kVolumeHeaderSize];
  std::memcpy(header, header_, sizeof header);
  ManipulatedVolume volume;
  volume.read = [this](uint64_t sector, uint32_t count, void* buffer) { ReadSectors(sector, count, buffer); };
  volume.write = [this](uint64_t sector, uint32_t count, const void* buffer) { WriteSectors(sector, count, buffer); };
  volume.sector_size = sector_size_;
  volume.sectors_per_block = geometry_.sectors_per_block;
  volume.total_blocks = geometry_.total_blocks;
  volume.volume_sectors = geometry_.fs_sectors;
  HFSPlusRawVolumeManipulator manipulator(std::move(volume));

  AllocationFile allocation(manipulator, header + vh::kAllocationFile);
  ExtentsOverflowFile extents(manipulator, header + vh::kExtentsFile, extents_node_size, &allocation);
  extents.LoadSpecialFileExtents(allocation);
  allocation.Load();
  CatalogFile catalog(manipulator, &allocation, extents, header + vh::kCatalogFile, catalog_node_size);
  catalog.SetVolumeName(parameters->label, length);

  auto keep_place = [](SpecialFile& f) {
    f.GetSecondExtents() = f.GetExtents();
    f.GetSecondExtents().SetVolumeIndex(kDestinationVolume);
    f.SetDataMoved();
    f.GetThirdExtents() = f.GetSecondExtents();
  };
  keep_place(catalog);
  keep_place(allocation);
  const uint32_t data_clump = VolumeHeaderView(header).data_clump_size();
  extents.StoreSpecialFileExtents(catalog, data_clump);
  // Inserting the catalog's records may have grown the overflow file itself.
  keep_place(extents);
  extents.StoreSpecialFileExtents(extents, data_clump);

  try {
    catalog.Relocate();
    extents.Relocate();
    allocation.Relocate();
    MutableVolumeHeaderView h(header);
    h.set32(vh::kFreeBlocks, allocation.GetFreeBlockCount());
    const uint32_t next = allocation.FindNextClear(0);
    h.set32(vh::kNextAllocation, next < geometry_.total_blocks ? next : 0);
    h.set32(vh::kModifyDate, HfsTimeFromUnix(static_cast<uint64_t>(std::time(nullptr))));
    WriteVolumeHeaders(manipulator, header);
  } catch (...) {
    try {
      manipulator.Undo();
    } catch (...) {
      // The first failure is the one reported; the volume may now be mixed.
    }
    throw;
  }
  manipulator.Commit();
  ReadSuperblock();
  ReadVolumeName();
}

}  // namespace resizer
