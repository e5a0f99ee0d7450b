// Small services of device discovery: device-number match and first-sector comparison.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>

class UnixVolID;

namespace orvik {

// True when d is the entry's device number (makedev of its major and minor).
bool MatchesDeviceNumber(dev_t d, const UnixVolID& entry);

// The first 512 bytes of a device, valid only when all were read.
struct FirstSector {
  std::array<unsigned char, 512> data{};
  bool valid = false;
};

// Opens the path read-only, reads 512 bytes at offset 0 and closes it.
FirstSector ReadFirstSector(const std::string& path);

// Equal when both are valid and hold the same bytes.
bool SameFirstSector(const FirstSector& a, const FirstSector& b);

// access(path, R_OK): 0 when the path is readable.
int ReadableTest(const std::string& path);

}  // namespace orvik
