// The sector size a FAT or NTFS boot sector at the start of a regular file records.
#include "engine/recorded_sector_size.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace resizer {

namespace {

constexpr uint32_t kDefault = 512;

uint32_t Le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A sector size other than the default that a boot sector may record.
bool LargeSector(uint32_t v) { return v == 1024 || v == 2048 || v == 4096; }

bool LooksLikeFat(const uint8_t* b) {
  if (b[0] != 0xEB && b[0] != 0xE9) return false;
  const bool typed = std::memcmp(b + 54, "FAT12", 5) == 0 || std::memcmp(b + 54, "FAT16", 5) == 0 ||
                     std::memcmp(b + 82, "FAT32", 5) == 0;
  return typed && PowerOfTwo(b[13]) && Le16(b + 14) != 0 && (b[16] == 1 || b[16] == 2) && b[21] >= 0xF0;
}

bool LooksLikeNtfs(const uint8_t* b) { return std::memcmp(b + 3, "NTFS    ", 8) == 0 && PowerOfTwo(b[13]); }

}  // namespace

uint32_t RecordedSectorSize(int fd) {
  uint8_t boot[512];
  ssize_t n;
  do {
    n = pread(fd, boot, sizeof(boot), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(boot))) return kDefault;
  const uint32_t recorded = Le16(boot + 11);
  if (!LargeSector(recorded)) return kDefault;
  return LooksLikeFat(boot) || LooksLikeNtfs(boot) ? recorded : kDefault;
}

}  // namespace resizer
