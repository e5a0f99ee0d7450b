// The no-file-system processor (type 0): accepts every area, copies raw between any sector sizes, wipes signatures, fixes boot sectors.
#include "engine/nofs_processor.h"

#include "engine/block_mover.h"
#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "foundation/common/byte_order.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000007;

using Common::PutLe32;

}  // namespace

NoFSProcessor::NoFSProcessor() { directory_count_ = 0; }

NoFSProcessor::~NoFSProcessor() = default;

void NoFSProcessor::ReadSuperblock() { block_count_ = static_cast<uint32_t>(std::min<uint64_t>(fs_size_, 0xFFFFFFFFu)); }

void NoFSProcessor::SetupBootFixup(const VolumeParameters* parameters) {
  const bool keep = parameters != nullptr && parameters->keep_boot_sectors;
  fix_boot_sectors_ = !keep && CapabilitiesOf(source_.fs_type).boot_records_start;
  if (fix_boot_sectors_)
    boot_hidden_sectors_ = static_cast<uint32_t>(start_) - (parameters != nullptr ? parameters->boot_base : 0);
}

bool NoFSProcessor::FixBootSector(uint8_t* sector, uint32_t hidden) const {
  if (sector[510] != 0x55 || sector[511] != 0xAA || (sector[0] != 0xE9 && sector[0] != 0xEB)) return false;
  PutLe32(sector + 24, GetDiskGeometry());
  PutLe32(sector + 28, hidden);
  return true;
}

void NoFSProcessor::FixBootSectors() {
  if (!fix_boot_sectors_ || sector_size_ < 512) return;
  AlignedBuffer one(sector_size_, sector_size_);
  ReadSectors(0, 1, one.Get());
  if (FixBootSector(one.Get(), boot_hidden_sectors_)) WriteSectors(0, 1, one.Get());
  const uint64_t b = special_sectors_[0];
  if (b > start_ && b < start_ + fs_size_) {
    ReadSectors(b - start_, 1, one.Get());
    if (FixBootSector(one.Get(), static_cast<uint32_t>(start_)))
      WriteSectors(b - start_, 1, one.Get());
    else
      special_sectors_[0] = 0;
  }
}

void NoFSProcessor::FixBootInBuffer(uint64_t first, uint32_t count, uint8_t* buffer) {
  if (!fix_boot_sectors_ || sector_size_ < 512 || count == 0) return;
  if (first == 0) FixBootSector(buffer, boot_hidden_sectors_);
  const uint64_t b = special_sectors_[0];
  if (b == 0 || b < start_ + first) return;
  const uint64_t r = b - start_ - first;
  if (r < count && first + r != 0) {
    if (!FixBootSector(buffer + r * sector_size_, static_cast<uint32_t>(start_))) special_sectors_[0] = 0;
  }
}

void NoFSProcessor::Format() {
  const uint64_t head = std::min<uint64_t>(0x10FFF / sector_size_ + 1, fs_size_);
  const uint64_t tail = std::min<uint64_t>(511 / sector_size_ + 1, fs_size_ - head);
  StartProgress(head + tail);
  AlignedBuffer zeros(static_cast<size_t>(head) * sector_size_, sector_size_);
  std::memset(zeros.Get(), 0, static_cast<size_t>(head) * sector_size_);
  WriteSectors(0, static_cast<uint32_t>(head), zeros.Get());
  if (tail > 0) WriteSectors(fs_size_ - tail, static_cast<uint32_t>(tail), zeros.Get());
  UpdateProgress();
}

void NoFSProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) {
  if (parameters != nullptr && parameters->sectors_per_block > 1) throw FormatImpossible(1, kSiteFile);
  if (source != nullptr) {
    source->GetPartitionInformation(source_);
    const uint32_t ss = source_.sector_size;
    if (ss == 0 || sector_size_ == 0) throw ResizeImpossible(2, kSiteFile);
    const uint32_t a = std::max<uint32_t>(sector_size_ / ss, 1);
    const uint32_t b = std::max<uint32_t>(ss / sector_size_, 1);
    if (uint64_t{ss} * a != uint64_t{sector_size_} * b) throw ResizeImpossible(3, kSiteFile);
    if ((a != 1 || b != 1) && CapabilitiesOf(source_.fs_type).fixed_sector_size)
      throw ResizeImpossible(4, kSiteFile);
    if (source_.fs_type != kFSNone && (source_.sectors_per_block == 0 || source_.sectors_per_block % a != 0))
      throw ResizeImpossible(5, kSiteFile);
    if (source_.fs_size == 0) throw ResizeImpossible(6, kSiteFile);
    const uint64_t needed = (source_.fs_size - 1) / a + 1;
    if (fs_size_ / b < needed) throw ResizeImpossible(7, kSiteFile);
    fs_size_ = b * needed;
    for (uint32_t i = 0; i < kSpecialSectorCount; ++i) {
      const uint64_t p = source_.special_sectors[i];
      if (p >= source_.start && p < source_.start + source_.fs_size && (p - source_.start) % a == 0)
        special_sectors_[i] = start_ + ((p - source_.start) / a) * b;
    }
  } else {
    if (parameters != nullptr && parameters->smallest) fs_size_ = 1;
    free_blocks_ = static_cast<uint32_t>(std::min<uint64_t>(fs_size_, 0xFFFFFFFFu));
  }
  block_count_ = static_cast<uint32_t>(std::min<uint64_t>(fs_size_, 0xFFFFFFFFu));
  SetupBootFixup(parameters);
}

void NoFSProcessor::Resize(FSProcessor& source) {
  if (source.disk() == disk_ && source.start() == start_) {
    FixBootSectors();
    return;
  }
  // The copy unit is the larger sector: one run of every unit, in place.
  // From smaller source sectors the last unit may run past the source's
  // data: that part reads as zeros.
  const uint32_t ss = source.sector_size();
  const uint32_t unit = std::max(ss, sector_size_);
  const uint64_t units = ss >= sector_size_ ? source.fs_size() : fs_size_;
  TranslationTable table;
  table.Add(BlockIndex(0), BlockIndex(0), units);
  BlockMover mover(source, *this, unit);
  if (ss < sector_size_) mover.ZeroFillFromSourceSector(source.fs_size());
  const uint32_t r = mover.destination_sectors_per_block();
  mover.SetFilter([this, r](BlockIndex, BlockIndex first, uint32_t count, uint8_t* data) {
    FixBootInBuffer(first.value() * r, count * r, data);
  });
  mover.MoveAll(table);
}

void NoFSProcessor::ReplayJournal(const VolumeParameters* parameters) {
  SetupBootFixup(parameters);
  FixBootSectors();
}

void NoFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  if (source_.fs_type == kFSNone) {
    FSProcessor::GetPartitionInformation(record);
    return;
  }
  record = source_;
  CopyPlacementTo(record);
  if (sector_size_ != 0)
    record.sectors_per_block =
        static_cast<uint32_t>(uint64_t{source_.sectors_per_block} * source_.sector_size / sector_size_);
}

void NoFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  source_ = record;
  source_.disk = nullptr;
  source_.cancel = nullptr;
  if (record.sector_size == 0 || record.fs_size == 0)
    ThrowInternalError(8, kSiteFile, "Internal error: invalid FS NONE partition information");
  sector_size_ = record.sector_size;
  fs_size_ = record.fs_size;
  block_count_ = static_cast<uint32_t>(std::min<uint64_t>(fs_size_, 0xFFFFFFFFu));
}

std::unique_ptr<ChunkEnumerator> NoFSProcessor::CreateChunkEnumerator(const Bitmap&) {
  return MakeNoFSChunkEnumerator(sector_size_, chunk_size_, fs_size_);
}

namespace {
FSProcessor* MakeNoFS() { return new NoFSProcessor(); }
const char* const kNoFSNames[] = {"none"};
}  // namespace

// Raw space: no family, no signature; it copies and formats sector by sector.
void RegisterNoFSProcessor() {
  FSCapabilities c;
  c.names = kNoFSNames;
  c.name_count = 1;
  c.formats = true;
  c.resizes = true;
  c.replays_journal = true;
  FSTypeRegistry::Instance().Register(kFSNone, &MakeNoFS, c);
}

}  // namespace resizer
