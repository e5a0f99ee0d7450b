// File-level views of a volume for the library's callers: the listing of every entry and the incremental-backup hashes.
#pragma once

#include <orvik/engine.h>
#include <orvik/error.h>
#include <orvik/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// One listed entry. Times are signed milliseconds since 1970 UTC (0: none).
struct FileEntry {
  std::string path;        // UTF-8, from the volume's root, "/" separated
  std::string short_name;  // UTF-8 8.3 name when the entry also has a long name
  uint64_t size = 0;
  uint64_t allocated_size = 0;
  uint32_t type = 0;        // 0 regular file, 128 directory, ...
  uint32_t attributes = 0;  // DOS attribute bits, all ones when not known
  int64_t modification_time = 0;
  int64_t creation_time = 0;
  int64_t access_time = 0;
};

// Walks the volume's directory tree (the families with a file listing) and
// returns every entry in the walk's order. A volume whose names are unsafe
// ("/" or NUL inside, "." or ".." outside the dot entries) is refused with
// the family's corrupt-directory error.
ORVIK_EXPORT Common::Error ListVolume(const VolumeLocation& where, std::vector<FileEntry>& entries);

// The state of the incremental hashes between two backups: the first-block
// bitmap of the recorded files and directories and their 16-byte digests in
// bitmap order. Empty before the first backup.
struct HashState {
  std::vector<uint8_t> records;  // bit i of byte i / 8
  uint32_t record_bits = 0;
  std::vector<uint8_t> digests;
};

// Computes the volume's digests, compares them with `state` and sets in
// `changed` (one bit per block, `changed_bits` bits) every block of the files
// and directories that are new or changed; `state` becomes this run's.
ORVIK_EXPORT Common::Error HashVolume(const VolumeLocation& where, HashState& state, std::vector<uint8_t>& changed,
                                      uint32_t& changed_bits);

}  // namespace orvik
