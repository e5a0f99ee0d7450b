// The raw volume manipulator: block geometry, fork byte reads and writes through extent lists, and the undo log of overwritten sectors.
#include "fs/hfsplus/volume/hfsplus_manipulator.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/hfsplus/volume/hfsplus_area_pairing.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100080;
}  // namespace

namespace {
// The volume as both placements of the numbering: every block shared.
VolumePlacement Whole(const ManipulatedVolume& v) {
  VolumePlacement p;
  p.sector_size = v.sector_size;
  p.block_count = v.total_blocks;
  p.shared_first_block = 0;
  p.shared_end_block = v.total_blocks;
  return p;
}

const ManipulatedVolume& Checked(const ManipulatedVolume& v) {
  if (v.sector_size == 0 || v.sectors_per_block == 0 || !v.read || !v.write)
    ThrowInternalError(1, kSiteFile, "Internal error: volume is not open");
  return v;
}
}  // namespace

HFSPlusRawVolumeManipulator::HFSPlusRawVolumeManipulator(ManipulatedVolume volume)
    : v_(std::move(Checked(volume))), numbering_(Whole(v_), Whole(v_), v_.sectors_per_block) {}

void HFSPlusRawVolumeManipulator::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
  v_.read(sector, count, buffer);
}

void HFSPlusRawVolumeManipulator::WriteSectors(uint64_t sector, uint32_t count, const void* buffer) {
  Kept kept{sector, count, std::vector<uint8_t>(size_t{count} * v_.sector_size)};
  {
    AlignedBuffer old(kept.bytes.size(), v_.sector_size);
    v_.read(sector, count, old.Get());
    std::memcpy(kept.bytes.data(), old.Get(), kept.bytes.size());
  }
  undo_.push_back(std::move(kept));
  v_.write(sector, count, buffer);
}

size_t HFSPlusRawVolumeManipulator::GetUndoSectorCount() const {
  size_t n = 0;
  for (const Kept& k : undo_) n += k.count;
  return n;
}

void HFSPlusRawVolumeManipulator::Undo() {
  bool failed = false;
  Common::Error first;
  for (auto k = undo_.rbegin(); k != undo_.rend(); ++k) {
    try {
      AlignedBuffer bytes(k->bytes.size(), v_.sector_size);
      std::memcpy(bytes.Get(), k->bytes.data(), k->bytes.size());
      v_.write(k->sector, k->count, bytes.Get());
    } catch (const Common::Error& e) {
      if (!failed) first = e;
      failed = true;
    }
  }
  undo_.clear();
  if (failed) throw first;
}

void HFSPlusRawVolumeManipulator::CopyArea(const BlockAreaPair& pair) {
  const BlockArea& from = pair.GetFirstArea();
  const BlockArea& to = pair.GetSecondArea();
  const uint64_t blocks = from.GetLength();
  if (blocks == 0) return;
  if (from.last >= v_.total_blocks || to.last >= v_.total_blocks || blocks * GetBlockSize() > kMoveBufferBytes)
    ThrowInternalError(20, kSiteFile, "Internal error: Cannot move file on a new location");
  const uint32_t sectors = static_cast<uint32_t>(blocks * v_.sectors_per_block);
  AlignedBuffer buffer(size_t{sectors} * v_.sector_size, v_.sector_size);
  ReadSectors(uint64_t{from.first} * v_.sectors_per_block, sectors, buffer.Get());
  WriteSectors(uint64_t{to.first} * v_.sectors_per_block, sectors, buffer.Get());
}

void HFSPlusRawVolumeManipulator::MoveForkData(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to) {
  if (from.GetCount() == 0 || to.GetCount() == 0) return;
  for (AreaPartsIterator it(numbering_, GetBufferSectors(), from, to); !it.IsAtEnd(); it.Next()) CopyArea(it.GetPair());
}

// Calls piece(volume sector, byte offset within it, bytes, position in the
// caller's buffer) for each run of the range that lies in one extent.
template <class Piece>
void HFSPlusRawVolumeManipulator::ForEachPiece(const ExtentsDescriptorArray& extents, uint64_t offset,
                                               uint32_t length, Piece piece) {
  const uint64_t block_size = GetBlockSize();
  if (offset + length > uint64_t{extents.GetBlockCount()} * block_size)
    ThrowInternalError(10, kSiteFile, "Internal error: Extent is corrupted");
  uint32_t done = 0;
  while (done < length) {
    const uint64_t at = offset + done;
    const uint32_t file_block = static_cast<uint32_t>(at / block_size);
    const BlockArea area = extents.GetAreaFromFileBlock(file_block);
    if (area.IsEmpty()) ThrowInternalError(11, kSiteFile, "Internal error: Extent is corrupted");
    const uint64_t within = at % block_size;
    const uint64_t run = uint64_t{area.GetLength()} * block_size - within;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(run, length - done));
    const uint64_t volume_byte = uint64_t{area.first} * block_size + within;
    if (uint64_t{area.last} >= v_.total_blocks) ThrowInternalError(12, kSiteFile, "Internal error: Extent is corrupted");
    piece(volume_byte / v_.sector_size, static_cast<uint32_t>(volume_byte % v_.sector_size), n, done);
    done += n;
  }
}

void HFSPlusRawVolumeManipulator::ReadForkBytes(const ExtentsDescriptorArray& extents, uint64_t offset,
                                                uint32_t length, uint8_t* out) {
  const uint32_t s = v_.sector_size;
  ForEachPiece(extents, offset, length, [&](uint64_t sector, uint32_t skip, uint32_t n, uint32_t pos) {
    const uint32_t count = (skip + n + s - 1) / s;
    AlignedBuffer buffer(size_t{count} * s, s);
    ReadSectors(sector, count, buffer.Get());
    std::memcpy(out + pos, buffer.Get() + skip, n);
  });
}

void HFSPlusRawVolumeManipulator::WriteForkBytes(const ExtentsDescriptorArray& extents, uint64_t offset,
                                                 uint32_t length, const uint8_t* in) {
  const uint32_t s = v_.sector_size;
  ForEachPiece(extents, offset, length, [&](uint64_t sector, uint32_t skip, uint32_t n, uint32_t pos) {
    const uint32_t count = (skip + n + s - 1) / s;
    AlignedBuffer buffer(size_t{count} * s, s);
    // Sectors the piece covers only in part keep their other bytes.
    if (skip != 0 || n % s != 0) ReadSectors(sector, count, buffer.Get());
    std::memcpy(buffer.Get() + skip, in + pos, n);
    WriteSectors(sector, count, buffer.Get());
  });
}

}  // namespace hfsplus
}  // namespace resizer
