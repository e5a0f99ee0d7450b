// The in-flight FILE record fix-up of an NTFS resize: units read for the data move, and the pending FILE records found inside them rewritten in the copy buffer.
//
// ReadUnitsAndFixRecords (the larger-cluster group move), while a resize runs:
//   1. reads the listed units (one destination cluster's worth of a source
//      cluster with equal or smaller clusters, one source cluster with larger
//      ones), consecutive units with one read, kNoBlock32 as zeros;
//   2. for every unit that lies in the $MFT (through the sorted $MFT runlist):
//      each pending record it holds whole, or each pending record that begins
//      on it and whose further units follow in the list, is rewritten in the
//      buffer, leaves the pending set and counts in `updated`. A record split
//      otherwise stays pending for the record pass after the move.
// FixRecordsInUnits is step 2 alone, over the pieces the block mover read
// (the move with equal or smaller clusters). The caller writes the data;
// the destination's progress grows by `updated` records then.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resizer.h"

#include <cstring>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x6010004B;
constexpr uint32_t kZeroUnit = kNoBlock32;
}  // namespace

void NtfsResizer::ReadUnitsAndFixRecords(const uint32_t* list, uint32_t count, uint8_t* buffer, uint32_t& updated) {
  NtfsResizeState& s = state_;
  const uint32_t us = s.unit_scale;
  const uint32_t unit_sectors = src_.sectors_per_block() / us;
  const size_t unit_bytes = size_t{unit_sectors} * src_.sector_size();

  // 1. The data.
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    if (list[i] == kZeroUnit) {
      while (j < count && list[j] == kZeroUnit) ++j;
      std::memset(buffer + i * unit_bytes, 0, (j - i) * unit_bytes);
    } else {
      while (j < count && list[j] != kZeroUnit && list[j] == list[j - 1] + 1 && j - i < 0xFFFF) ++j;
      source_.ReadSectors(uint64_t{list[i]} * unit_sectors, (j - i) * unit_sectors, buffer + i * unit_bytes);
    }
    i = j;
  }

  // 2. The pending FILE records inside it.
  FixRecordsInUnits(list, count, buffer, updated);
}

void NtfsResizer::FixRecordsInUnits(const uint32_t* list, uint32_t count, uint8_t* buffer, uint32_t& updated) {
  NtfsResizeState& s = state_;
  const uint32_t us = s.unit_scale;
  const size_t unit_bytes = size_t{src_.sectors_per_block() / us} * src_.sector_size();
  source_.SortRunlist();
  const uint32_t record_bytes = src_.geometry().sectors_per_record * src_.sector_size();
  auto mft_unit = [&](uint32_t unit) -> uint64_t {
    if (unit == kZeroUnit) return ~uint64_t{0};
    const uint32_t vcn = src_.records().runlist().LcnToVcn(unit / us);
    return vcn == ntfs::kNone ? ~uint64_t{0} : uint64_t{us} * vcn + unit % us;
  };
  auto fix = [&](uint64_t number, uint8_t* at) {
    if (number >= src_.records().record_count() || !s.pending.Test(static_cast<uint32_t>(number))) return;
    FileRecord record(src_.records(), false);
    record.Load(static_cast<uint32_t>(number), at);
    if (!record.InUse()) return;  // left to the record pass
    if (UpdateFileRecord(record, nullptr)) record.Save(at);
    s.pending.Set(static_cast<uint32_t>(number), false);
    ++updated;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t m = mft_unit(list[i]);
    if (m == ~uint64_t{0}) continue;
    uint8_t* at = buffer + i * unit_bytes;
    if (record_bytes <= unit_bytes) {
      const uint32_t per_unit = static_cast<uint32_t>(unit_bytes / record_bytes);
      for (uint32_t k = 0; k < per_unit; ++k) fix(m * per_unit + k, at + size_t{k} * record_bytes);
      continue;
    }
    const uint32_t parts = static_cast<uint32_t>(record_bytes / unit_bytes);
    if (m % parts != 0 || count - i < parts) continue;
    bool whole = true;
    for (uint32_t k = 1; k < parts && whole; ++k) whole = mft_unit(list[i + k]) == m + k;
    if (whole) fix(m / parts, at);
  }
}

}  // namespace resizer
