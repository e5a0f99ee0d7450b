// The partition-table sectors of a disk (MBR, extended boot records, GPT areas), read with bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace orvik {

// A run of sectors as read from the disk.
struct SectorRun {
  uint64_t sector = 0;
  std::vector<unsigned char> bytes;  // a whole number of sectors
};

// Reads count sectors from sector into out (count x sector size bytes);
// false on any failure.
using SectorReader = std::function<bool(uint64_t sector, uint64_t count, unsigned char* out)>;

enum class PartitionTableStatus {
  kOk = 0,
  kReadFailed,   // a sector could not be read
  kNotSane,      // sector 0 is not a master boot record that fits the disk
  kChainLoop,    // an extended boot record points back at a sector already read
  kChainTooLong, // more extended boot records than any real disk carries
  kOutOfDisk,    // a record points past the end of the disk
  kBadGpt,       // the GPT header fails its signature, CRC or range checks
};

// The most extended boot records followed on one disk.
constexpr unsigned kMaxExtendedRecords = 256;
// The most bytes taken from one GPT area (entry array with the gap before the
// first usable sector, or the area behind the last usable sector).
constexpr uint64_t kMaxGptAreaBytes = uint64_t{8} << 20;

// True when the 16-bit word at 510 is 0xAA55 and every used entry (type not 0)
// starts below disk_sectors and ends within it.
bool MbrFitsDisk(const unsigned char* sector, uint64_t disk_sectors);

// Reads the partition-table sectors of a disk of disk_sectors sectors of
// sector_size bytes into runs, in the order they are found: sector 0; for a
// protective MBR (first entry type 0xEE) the GPT header (sector 1), the area
// from sector 2 to the first usable sector, and the area from the last usable
// sector + 1 to the alternate header; otherwise every extended boot record
// (types 0x05 and 0x0F), followed relative to the first extended partition,
// depth first in entry order, without recursion; a record without the 0xAA55
// signature is read but its entries are not followed. On a status other than kOk
// the runs read so far stay in runs.
PartitionTableStatus ReadPartitionTables(uint64_t disk_sectors, uint32_t sector_size, const SectorReader& read,
                                         std::vector<SectorRun>& runs);

// The checks of a GPT header sector (sector_size bytes) on a disk of
// disk_sectors sectors: "EFI PART", header size 92..sector size, header CRC,
// its own sector 1, first usable >= 2, first usable <= last usable < alternate
// < disk_sectors, an entry array of 128..4096-byte entries (a multiple of 8)
// that lies between sector 2 and the first usable sector, and both areas no
// larger than kMaxGptAreaBytes. Gives the three sectors the capture needs.
struct GptLayout {
  uint64_t alternate = 0;
  uint64_t first_usable = 0;
  uint64_t last_usable = 0;
};
bool CheckGptHeader(const unsigned char* header, uint32_t sector_size, uint64_t disk_sectors, GptLayout& layout);

}  // namespace orvik
