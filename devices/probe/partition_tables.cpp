// Reading a disk's partition-table sectors: the MBR, the extended chain walked iteratively, and checked GPT areas.
#include "devices/probe/partition_tables.h"
#include "foundation/common/byte_order.h"

#include <zlib.h>

#include <cstring>
#include <set>


namespace orvik {

namespace {

using Common::Le16;
using Common::Le32;
using Common::Le64;

// Collects the sectors that describe a disk's partitions, using a reader function given by the
// caller, so no device is opened here. ReadPartitionTables checks sector 0 with MbrFitsDisk and
// then takes one of two paths: a GPT header checked by CheckGptHeader with the areas around the
// usable space, or a chain of extended boot records. Locations taken from the disk are checked
// against its size before they are read. Runs are appended in reading order and stay with the
// caller when a later step fails.
constexpr size_t kEntryTable = 446;
constexpr size_t kEntrySize = 16;

// The run is filled in even when the reader fails, so callers append it only after a true result.
bool ReadRun(const SectorReader& read, uint64_t sector, uint64_t count, uint32_t sector_size, SectorRun& run) {
  run.sector = sector;
  run.bytes.assign(count * sector_size, 0);
  return read(sector, count, run.bytes.data());
}

}  // namespace

// Reads up to byte 511, so the buffer must hold at least 512 bytes.
bool MbrFitsDisk(const unsigned char* sector, uint64_t disk_sectors) {
  if (Le16(sector + 510) != 0xAA55) return false;
  for (int i = 0; i < 4; ++i) {
    const unsigned char* entry = sector + kEntryTable + i * kEntrySize;
    if (entry[4] == 0) continue;
    // The 32-bit fields are widened first, so start + count cannot wrap. On a disk of 1000
    // sectors, start 900 with count 100 passes and count 101 fails.
    const uint64_t start = Le32(entry + 8);
    const uint64_t count = Le32(entry + 12);
    if (start >= disk_sectors || start + count > disk_sectors) return false;
  }
  return true;
}

bool CheckGptHeader(const unsigned char* header, uint32_t sector_size, uint64_t disk_sectors, GptLayout& layout) {
  if (sector_size < 512 || memcmp(header, "EFI PART", 8) != 0) return false;
  const uint32_t header_size = Le32(header + 12);
  if (header_size < 92 || header_size > sector_size) return false;
  // The checksum is defined over the header with its own CRC field zeroed, so the work is done on
  // a copy and the caller's bytes stay as read, ready to be stored. Headers above 4096 bytes are
  // refused, even on larger sectors.
  unsigned char copy[4096];
  if (header_size > sizeof copy) return false;
  memcpy(copy, header, header_size);
  memset(copy + 16, 0, 4);
  if (crc32(0L, copy, header_size) != Le32(header + 16)) return false;
  const uint64_t own = Le64(header + 24);
  const uint64_t alternate = Le64(header + 32);
  const uint64_t first_usable = Le64(header + 40);
  const uint64_t last_usable = Le64(header + 48);
  const uint64_t entries_lba = Le64(header + 72);
  const uint64_t entry_count = Le32(header + 80);
  const uint64_t entry_size = Le32(header + 84);
  // Keeps last_usable below alternate and alternate on the disk, so the back area has at least one
  // sector and the subtractions below and in ReadPartitionTables cannot go under zero.
  if (own != 1 || first_usable < 2 || last_usable < first_usable || alternate <= last_usable ||
      alternate >= disk_sectors)
    return false;
  if (entry_size < 128 || entry_size > 4096 || entry_size % 8 != 0 || entry_count == 0) return false;
  const uint64_t array_bytes = entry_count * entry_size;  // both factors below 2^32: no overflow
  // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, or 32 sectors of 512.
  // With entries at sector 2 and first usable sector 34 the room is 34 - 2 = 32, which just fits.
  const uint64_t array_sectors = (array_bytes + sector_size - 1) / sector_size;
  if (entries_lba < 2 || entries_lba >= first_usable || array_sectors > first_usable - entries_lba) return false;
  // Limits the memory ReadRun allocates from numbers on the disk: 8 MiB is 16384 sectors of 512
  // bytes.
  if ((first_usable - 2) > kMaxGptAreaBytes / sector_size || (alternate - last_usable) > kMaxGptAreaBytes / sector_size)
    return false;
  // The layout is written only here, so it is unchanged whenever a check fails.
  layout.alternate = alternate;
  layout.first_usable = first_usable;
  layout.last_usable = last_usable;
  return true;
}

PartitionTableStatus ReadPartitionTables(uint64_t disk_sectors, uint32_t sector_size, const SectorReader& read,
                                         std::vector<SectorRun>& runs) {
  // Every sector must reach the signature at byte 510, hence the lower limit of 512.
  if (sector_size < 512 || sector_size > 65536 || disk_sectors == 0) return PartitionTableStatus::kReadFailed;
  SectorRun mbr;
  if (!ReadRun(read, 0, 1, sector_size, mbr)) return PartitionTableStatus::kReadFailed;
  if (!MbrFitsDisk(mbr.bytes.data(), disk_sectors)) return PartitionTableStatus::kNotSane;
  const bool protective = mbr.bytes[kEntryTable + 4] == 0xEE;
  runs.push_back(mbr);
  if (protective) {
    if (disk_sectors < 3) return PartitionTableStatus::kBadGpt;
    SectorRun header;
    if (!ReadRun(read, 1, 1, sector_size, header)) return PartitionTableStatus::kReadFailed;
    GptLayout layout;
    if (!CheckGptHeader(header.bytes.data(), sector_size, disk_sectors, layout)) return PartitionTableStatus::kBadGpt;
    runs.push_back(std::move(header));
    SectorRun front, back;
    // A first usable sector of 2 leaves no gap, and no empty run is added.
    if (layout.first_usable > 2) {
      if (!ReadRun(read, 2, layout.first_usable - 2, sector_size, front)) return PartitionTableStatus::kReadFailed;
      runs.push_back(std::move(front));
    }
    // The count includes the alternate header itself: last usable 966 and alternate 999 give 33
    // sectors, 967 to 999.
    if (!ReadRun(read, layout.last_usable + 1, layout.alternate - layout.last_usable, sector_size, back))
      return PartitionTableStatus::kReadFailed;
    runs.push_back(std::move(back));
    return PartitionTableStatus::kOk;
  }
  // The extended chain, depth first in entry order: each record's extended
  // entries are pushed in reverse so that the first is followed first. Starts
  // of the first level are relative to nothing; below it, to the first
  // extended partition.
  struct Pending {
    uint64_t sector;
    uint64_t base;
  };
  std::vector<Pending> stack;
  // Starts with sector 0, already read as the MBR, so an entry that points back to it is reported
  // as a loop.
  std::set<uint64_t> seen{0};
  auto push_children = [&](const unsigned char* record, uint64_t base) -> PartitionTableStatus {
    for (int i = 3; i >= 0; --i) {
      const unsigned char* entry = record + kEntryTable + i * kEntrySize;
      if (entry[4] != 0x05 && entry[4] != 0x0F) continue;
      const uint64_t start = Le32(entry + 8);
      const uint64_t next = start + base;
      if (next >= disk_sectors) return PartitionTableStatus::kOutOfDisk;
      // The first extended partition fixes the base for everything below it. With one at 2048, the
      // first record is pushed as {2048, 2048}; a link of 1000 inside that record leads to 3048,
      // and the base stays 2048.
      stack.push_back({next, base == 0 ? start : base});
    }
    return PartitionTableStatus::kOk;
  };
  PartitionTableStatus status = push_children(runs[0].bytes.data(), 0);
  if (status != PartitionTableStatus::kOk) return status;
  unsigned followed = 0;
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    // The sector is checked before it is read, so a chain that returns to a visited record ends
    // here.
    if (!seen.insert(at.sector).second) return PartitionTableStatus::kChainLoop;
    // Counts records over all branches of the disk, not per branch; the 257th is refused before it
    // is read.
    if (++followed > kMaxExtendedRecords) return PartitionTableStatus::kChainTooLong;
    SectorRun record;
    if (!ReadRun(read, at.sector, 1, sector_size, record)) return PartitionTableStatus::kReadFailed;
    runs.push_back(std::move(record));
    // A record without the boot signature ends its chain, as it does for the
    // kernel: its entries are stale bytes, and the sectors they name may be
    // anybody's data.
    if (Le16(runs.back().bytes.data() + 510) != 0xAA55) continue;
    status = push_children(runs.back().bytes.data(), at.base);
    if (status != PartitionTableStatus::kOk) return status;
    if (stack.size() > 4 * kMaxExtendedRecords) return PartitionTableStatus::kChainTooLong;
  }
  return PartitionTableStatus::kOk;
}

}  // namespace orvik
