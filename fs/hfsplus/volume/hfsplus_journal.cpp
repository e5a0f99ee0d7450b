// The HFS+ journal of one volume: the opening checks, replay, the map-building open, read-through and re-initialisation.
#include "fs/hfsplus/volume/hfsplus_journal.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100050;

[[noreturn]] void Fail(unsigned site, const char* text) { ThrowInternalError(site, kSiteFile, text); }
}  // namespace

HFSPlusJournal::HFSPlusJournal(JournalVolume volume) : volume_(std::move(volume)) {
  block_.Allocate(volume_.block_size(), volume_.sector_size);
  std::memset(block_.Get(), 0, volume_.block_size());
}

bool HFSPlusJournal::IsVolumeJournaled() const {
  return (volume_.attributes & kAttrJournaled) != 0 && volume_.journal_info_block != 0;
}

bool HFSPlusJournal::IsOutsideVolume(uint64_t p) const {
  const uint64_t b = volume_.block_size();
  const uint64_t n = volume_.total_blocks;
  return p < b || n < 2 || p >= (n - 2) * b;
}

bool HFSPlusJournal::IsInvalidSize(uint64_t offset, uint64_t size) const {
  const uint64_t b = volume_.block_size();
  const uint64_t n = volume_.total_blocks;
  if (size < kMinJournalSize || size > kMaxJournalSize || size >= n * b || size % volume_.sector_size != 0)
    return true;
  return n < 2 || offset + size >= (n - 2) * b;
}

void HFSPlusJournal::ReadInfoBlock() {
  if (volume_.journal_info_block >= volume_.total_blocks) Fail(1, "Internal error: Journal info block is corrupted");
  volume_.read(uint64_t{volume_.journal_info_block} * volume_.sectors_per_block, volume_.sectors_per_block,
               block_.Get());
  std::memcpy(info_, block_.Get(), kJournalInfoBlockSize);
}

void HFSPlusJournal::ReadHeader() {
  const uint64_t offset = JournalInfoBlockView(info_).offset();
  volume_.read(offset / volume_.sector_size, volume_.sectors_per_block, block_.Get());
  std::memcpy(header_, block_.Get(), kJournalHeaderSize);
}

bool HFSPlusJournal::HeaderLooksValid(const uint8_t* header) const {
  const JournalHeaderView h(header);
  if (h.magic() != kJournalMagic || h.endian() != kJournalEndian) return false;
  if (!JournalHeaderChecksumMatches(header)) return false;
  return h.jhdr_size() <= h.start() && h.start() < h.size() && h.jhdr_size() <= h.end() && h.end() < h.size();
}

void HFSPlusJournal::CheckHeader() const {
  const JournalHeaderView h(header_);
  const uint64_t size = JournalInfoBlockView(info_).size();
  if (h.magic() != kJournalMagic || h.endian() != kJournalEndian) journal_error::HeaderCorrupted(30);
  if (h.size() != size) journal_error::HeaderCorrupted(31);
  if (h.blhdr_size() < kMinBlockListSize || h.blhdr_size() > kMaxBlockListSize) journal_error::HeaderCorrupted(32);
  if (h.jhdr_size() != volume_.sector_size) journal_error::HeaderCorrupted(33);
  if (!(h.jhdr_size() <= h.start() && h.start() < size && h.jhdr_size() <= h.end() && h.end() < size))
    journal_error::HeaderCorrupted(34);
  if (!JournalHeaderChecksumMatches(header_)) journal_error::HeaderCorrupted(35);
  // Block lists are read in whole sectors.
  if (h.blhdr_size() % volume_.sector_size != 0) journal_error::HeaderCorrupted(36);
}

bool HFSPlusJournal::Open(bool replay) {
  if (!IsVolumeJournaled()) return false;
  if (!map_.IsEmpty() && !replay) return false;
  ReadInfoBlock();
  const JournalInfoBlockView info(info_);
  const uint32_t flags = info.flags();
  if ((flags & kJournalOnOtherDevice) != 0) Fail(2, "Internal error: Journal on other device is not supported");
  if ((flags & kJournalNeedsInit) != 0) return false;
  if ((flags & kJournalInFileSystem) == 0) Fail(3, "Internal error: Journal info block is corrupted");
  if (IsOutsideVolume(info.offset()) || info.offset() % volume_.sector_size != 0)
    Fail(4, "Internal error: Journal header is out of the volume");
  if (IsInvalidSize(info.offset(), info.size())) Fail(5, "Internal error: Journal size has invalid value");
  ReadHeader();
  CheckHeader();
  const JournalHeaderView h(header_);
  if (h.start() == h.end()) return false;
  if (!replay) {
    WalkJournal(volume_, info_, header_, JournalWalkMode::kRecord, &map_);
    return true;
  }
  // A dry walk first: a journal that fails anywhere fails before a write.
  HFSPlusReplayItemsMap scratch;
  const uint32_t proved = WalkJournal(volume_, info_, header_, JournalWalkMode::kRecord, &scratch);
  WalkJournal(volume_, info_, header_, JournalWalkMode::kWrite, nullptr, &proved);
  ResetHeader();
  return true;
}

bool HFSPlusJournal::Replay() { return Open(true); }

bool HFSPlusJournal::BuildReplayMap() { return Open(false); }

void HFSPlusJournal::ResetHeader() {
  std::memset(block_.Get(), 0, volume_.block_size());
  MutableJournalHeaderView h(header_);
  h.set_start(h.end());
  h.UpdateChecksum();
  std::memcpy(block_.Get(), header_, kJournalHeaderSize);
  volume_.write(JournalInfoBlockView(info_).offset() / volume_.sector_size, volume_.sectors_per_block, block_.Get());
}

void HFSPlusJournal::ReadThrough(uint64_t first, uint32_t count, void* buffer) {
  volume_.read(first, count, buffer);
  if (map_.IsEmpty()) return;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint32_t ss = volume_.sector_size;
  map_.ForEachOverlap(first, count, [&](const HFSPlusReplayItem& item) {
    const uint64_t from = std::max(first, item.volume_first);
    const uint64_t to = std::min(first + count, item.volume_end());
    const uint64_t d = from - item.volume_first;
    volume_.read(item.journal_first + d, static_cast<uint32_t>(to - from), out + (from - first) * ss);
  });
}

void HFSPlusJournal::Reinitialize(const uint8_t* info_block_fork, const uint8_t* journal_fork) {
  const uint32_t spb = volume_.sectors_per_block;
  const uint64_t b = volume_.block_size();
  const uint32_t j = ForkRecordView(journal_fork).extent(0).start_block;
  const uint32_t i = ForkRecordView(info_block_fork).extent(0).start_block;
  const uint64_t size = ForkRecordView(journal_fork).logical_size();
  const uint64_t offset = j * b;
  // NOTE: the rules are checked at the new offset on this volume, before either write.
  if (i == 0 || i >= volume_.total_blocks || IsOutsideVolume(offset) || IsInvalidSize(offset, size))
    Fail(10, "Internal error: Cannot initialize journal");
  std::memset(block_.Get(), 0, b);
  volume_.read(uint64_t{j} * spb, spb, block_.Get());
  const bool valid = HeaderLooksValid(block_.Get());
  if (valid) {
    MutableJournalHeaderView h(block_.Get());
    h.set_end(h.jhdr_size());
    h.set_start(h.end());
    h.set_size(size);
    h.UpdateChecksum();
    volume_.write(uint64_t{j} * spb, 1, block_.Get());
  }
  std::memset(block_.Get(), kJournalInfoFill, b);
  std::memset(block_.Get(), 0, kJournalInfoBlockSize);
  MutableJournalInfoBlockView info(block_.Get());
  info.set_flags(valid ? kJournalInFileSystem : kJournalInFileSystem | kJournalNeedsInit);
  info.set_offset(offset);
  info.set_size(size);
  volume_.write(uint64_t{i} * spb, spb, block_.Get());
  std::memcpy(info_, block_.Get(), kJournalInfoBlockSize);
}

}  // namespace hfsplus
}  // namespace resizer
