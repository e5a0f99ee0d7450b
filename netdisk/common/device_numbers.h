// Device numbers, hotplug record fields, safe sysfs paths, disk names and small text helpers of the network disks.
#pragma once

#include <cstdint>
#include <string>

#include <orvik/hotplug.h>

namespace Netdisk {

// A block device number kept as the (major, minor) pair: the major in the
// high 32 bits, the minor in the low 32, so that no minor (the kernel has 20
// bits of them) reaches into another major's numbers.
inline uint64_t MakeDeviceNumber(unsigned major, unsigned minor) { return (uint64_t(major) << 32) | minor; }
inline unsigned DeviceMajor(uint64_t number) { return static_cast<unsigned>(number >> 32); }
inline unsigned DeviceMinor(uint64_t number) { return static_cast<unsigned>(number & 0xFFFFFFFFu); }

// A field of a hotplug record: a null pointer reads as "".
inline const char* FieldText(const char* text) { return text == nullptr ? "" : text; }

// The leading decimal number of a text (0 when it has none; saturates at
// the largest unsigned value).
unsigned LeadingNumber(const char* text);

// True for a sysfs device path (relative to "/sys") that starts with "/",
// holds no "." or ".." component, no empty component and no NUL, and is at
// most 4000 bytes long.
bool IsCleanDevicePath(const std::string& path);

// The first name field of the disk-map record with these numbers ("" when
// the device model's map holds none).
std::string FindDiskName(unsigned major, unsigned minor);

// `text` without the white space (blank, tab, line and page breaks,
// carriage return) at either end.
std::string TrimBlanks(const std::string& text);

// True for 1 to 9 decimal digits and nothing else.
bool IsDecimal(const std::string& text);

// The first line of a text file (without its line end), "" when it cannot
// be read; at most 4096 bytes are read.
std::string ReadFirstLine(const std::string& path);

}  // namespace Netdisk
