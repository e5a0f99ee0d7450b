// Pairing recorded disks with the disks of the running machine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik {

// One recorded disk of the input file.
struct DeviceRecord {
  std::string name;
  uint64_t size = 0;         // sectors
  uint32_t sector_size = 0;  // bytes
  std::string rest;          // the rest of the line as read, line end included
};

// The records of an input text: each line gives a name, a size and a sector
// size; the first line that does not ends the input.
std::vector<DeviceRecord> ParseDeviceRecords(const std::string& text);

// One current disk: its device path, sector count and sector size.
struct CurrentDisk {
  std::string path;
  uint64_t sectors = 0;
  uint32_t sector_size = 0;
};

// True when a text can stand in a name="path" line that a shell reads,
// unchanged and inert: not empty, and only ASCII letters, digits, "_", "-"
// and "." (a path may hold "/" as well). Everything else (quotes, "\\",
// "=", ";", "$", "`", "|", "&", blanks, control and non-ASCII bytes) refuses.
bool IsSafeDeviceText(const std::string& text, bool is_path);

// The pairing: first every record whose rest, trimmed of blanks and the line
// end, is the path of a disk of the same size and sector size keeps it; then
// each remaining record, in order, takes the smallest free disk of its sector
// size that is at least as large (the first by path among equal sizes).
// Records whose names and disks whose paths are not IsSafeDeviceText take no
// part: such a record is unmatched, such a disk is never given.
void PairDeviceRecords(const std::vector<DeviceRecord>& records, const std::vector<CurrentDisk>& disks,
                       std::map<std::string, std::string>& result, std::vector<DeviceRecord>& unmatched);

// The body of orvik::MatchDeviceNames over a given list of current disks.
bool MatchDeviceRecords(const char* input, const char* output, const char* unmatched,
                        const std::vector<CurrentDisk>& disks);

}  // namespace orvik
