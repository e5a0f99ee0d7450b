// The raw volume manipulator: block geometry, fork byte reads and writes through extent lists, and the undo log of overwritten sectors.
#include "fs/hfsplus/volume/hfsplus_manipulator.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/volume/hfsplus_area_pairing.h"

#include <algorithm>
#include <cstdint>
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

const ManipulatedVolume& Checked(const ManipulatedVolume& v, bool writable = true) {
  if (v.sector_size == 0 || v.sectors_per_block == 0 || !v.read || (writable && !v.write))
    ThrowInternalError(1, kSiteFile, "Internal error: volume is not open");
  return v;
}
}  // namespace

HFSPlusRawVolumeManipulator::HFSPlusRawVolumeManipulator(ManipulatedVolume volume)
    : v_(std::move(Checked(volume))), d_(v_), numbering_(Whole(v_), Whole(v_), v_.sectors_per_block) {}

HFSPlusRawVolumeManipulator::HFSPlusRawVolumeManipulator(ManipulatedVolume source, ManipulatedVolume destination,
                                                         const BlockNumbering& numbering)
    : v_(std::move(Checked(source, false))), d_(std::move(Checked(destination))), two_volumes_(true),
      numbering_(numbering) {
  if (d_.sectors_per_block != v_.sectors_per_block || numbering.GetSourceBlockCount() != v_.total_blocks ||
      numbering.GetDestinationBlockCount() != d_.total_blocks)
    ThrowInternalError(2, kSiteFile, "Internal error: Cannot construct object");
}

uint8_t* HFSPlusRawVolumeManipulator::Work(size_t bytes) {
  if (work_.Size() < bytes) work_.Reset(std::max<size_t>(bytes, size_t{v_.sector_size} * v_.sectors_per_block), v_.sector_size);
  return work_.Get();
}

bool HFSPlusRawVolumeManipulator::IsWholeSectors(uint32_t skip, uint32_t n, const uint8_t* at) const {
  return skip == 0 && n % v_.sector_size == 0 && reinterpret_cast<uintptr_t>(at) % v_.sector_size == 0;
}

bool HFSPlusRawVolumeManipulator::OnSource(const ExtentsDescriptorArray& extents) const {
  return two_volumes_ && extents.GetVolumeIndex() == kSourceVolume;
}

uint32_t HFSPlusRawVolumeManipulator::TotalBlocksOf(const ExtentsDescriptorArray& extents) const {
  return !two_volumes_ || OnSource(extents) ? v_.total_blocks : d_.total_blocks;
}

void HFSPlusRawVolumeManipulator::ReadSourceSectors(uint64_t sector, uint32_t count, void* buffer) {
  v_.read(sector, count, buffer);
}

void HFSPlusRawVolumeManipulator::ReadDestinationSectors(uint64_t sector, uint32_t count, void* buffer) {
  d_.read(sector, count, buffer);
}

void HFSPlusRawVolumeManipulator::WriteDestinationSectors(uint64_t sector, uint32_t count, const void* buffer) {
  if (!two_volumes_) {
    WriteSectors(sector, count, buffer);
    return;
  }
  if (sector + count > d_.volume_sectors)
    ThrowInternalError(21, kSiteFile, "Internal error: Cannot move file on a new location");
  d_.write(sector, count, buffer);
  progress_ += count;
}

void HFSPlusRawVolumeManipulator::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
  v_.read(sector, count, buffer);
}

void HFSPlusRawVolumeManipulator::WriteSectors(uint64_t sector, uint32_t count, const void* buffer) {
  // NOTE: the copy's source is only read; its writes go to the destination.
  if (two_volumes_) {
    WriteDestinationSectors(sector, count, buffer);
    return;
  }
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
  if (from.last >= v_.total_blocks || to.last >= d_.total_blocks || to.GetLength() != blocks ||
      blocks * GetBlockSize() > kMoveBufferBytes)
    ThrowInternalError(20, kSiteFile, "Internal error: Cannot move file on a new location");
  uint32_t sectors = static_cast<uint32_t>(blocks * v_.sectors_per_block);
  uint64_t read_at = uint64_t{from.first} * v_.sectors_per_block, write_at = uint64_t{to.first} * v_.sectors_per_block;
  if (two_volumes_ && d_.copy_from_source) {
    const uint32_t done = std::min(d_.copy_from_source(read_at, write_at, sectors), sectors);
    progress_ += done;
    sectors -= done;
    read_at += done;
    write_at += done;
    if (sectors == 0) return;
  }
  uint8_t* buffer = Work(size_t{sectors} * v_.sector_size);
  ReadSectors(read_at, sectors, buffer);
  WriteSectors(write_at, sectors, buffer);
}

void HFSPlusRawVolumeManipulator::MoveForkData(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to) {
  if (from.GetCount() == 0 || to.GetCount() == 0) return;
  if (two_volumes_) {
    // Other storage: no block of one volume is a block of the other, so the
    // fork is copied in file order, piece by piece.
    if (from.GetBlockCount() != to.GetBlockCount())
      ThrowInternalError(23, kSiteFile, "Internal error: Cannot move file on a new location");
    const uint32_t most = std::max<uint32_t>(1, kMoveBufferBytes / GetBlockSize());
    for (uint32_t f = 0; f < from.GetBlockCount();) {
      const BlockArea a = from.GetAreaFromFileBlock(f), b = to.GetAreaFromFileBlock(f);
      if (a.IsEmpty() || b.IsEmpty()) ThrowInternalError(24, kSiteFile, "Internal error: Cannot move file on a new location");
      const uint32_t n = std::min({a.GetLength(), b.GetLength(), most});
      CopyArea(BlockAreaPair(BlockArea(a.first, a.first + n - 1), BlockArea(b.first, b.first + n - 1)));
      f += n;
    }
    return;
  }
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
    if (uint64_t{area.last} >= TotalBlocksOf(extents))
      ThrowInternalError(12, kSiteFile, "Internal error: Extent is corrupted");
    piece(volume_byte / v_.sector_size, static_cast<uint32_t>(volume_byte % v_.sector_size), n, done);
    done += n;
  }
}

void HFSPlusRawVolumeManipulator::ReadForkBytes(const ExtentsDescriptorArray& extents, uint64_t offset,
                                                uint32_t length, uint8_t* out) {
  const uint32_t s = v_.sector_size;
  ForEachPiece(extents, offset, length, [&](uint64_t sector, uint32_t skip, uint32_t n, uint32_t pos) {
    const uint32_t count = (skip + n + s - 1) / s;
    // Whole sectors into a sector-aligned place of the caller's buffer go
    // there directly; other pieces through the work buffer.
    const bool direct = IsWholeSectors(skip, n, out + pos);
    uint8_t* buffer = direct ? out + pos : Work(size_t{count} * s);
    if (two_volumes_ && !OnSource(extents))
      ReadDestinationSectors(sector, count, buffer);
    else
      ReadSectors(sector, count, buffer);
    if (!direct) std::memcpy(out + pos, buffer + skip, n);
  });
}

void HFSPlusRawVolumeManipulator::WriteForkBytes(const ExtentsDescriptorArray& extents, uint64_t offset,
                                                 uint32_t length, const uint8_t* in) {
  const uint32_t s = v_.sector_size;
  if (OnSource(extents)) ThrowInternalError(22, kSiteFile, "Internal error: Cannot move file on a new location");
  ForEachPiece(extents, offset, length, [&](uint64_t sector, uint32_t skip, uint32_t n, uint32_t pos) {
    const uint32_t count = (skip + n + s - 1) / s;
    if (IsWholeSectors(skip, n, in + pos)) {
      WriteSectors(sector, count, in + pos);
      return;
    }
    uint8_t* buffer = Work(size_t{count} * s);
    // Sectors the piece covers only in part keep their other bytes.
    if (skip != 0 || n % s != 0) {
      if (two_volumes_)
        ReadDestinationSectors(sector, count, buffer);
      else
        ReadSectors(sector, count, buffer);
    }
    std::memcpy(buffer + skip, in + pos, n);
    WriteSectors(sector, count, buffer);
  });
}

}  // namespace hfsplus
}  // namespace resizer
