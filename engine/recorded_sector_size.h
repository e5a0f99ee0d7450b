// The sector size a volume in a regular file records for itself (FAT and NTFS boot sectors), as the file's sector size.
#pragma once

#include <cstdint>

namespace resizer {

// A regular file has no sector size of its own: the volume at its start
// says which it was made for. The bytes per sector of a FAT boot sector
// (with its "FAT12", "FAT16" or "FAT32" type string and sane geometry) or an
// NTFS one ("NTFS" OEM name), when it is 1024, 2048 or 4096; 512 otherwise
// (Ext and the other families count in blocks, and a bare or partitioned
// image counts in 512-byte sectors). Reads the first 512 bytes of `fd`.
uint32_t RecordedSectorSize(int fd);

}  // namespace resizer
