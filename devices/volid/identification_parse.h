// Pure decoders behind device identification: names, identify data, capacity answers, partition tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <orvik/simple_disk.h>

namespace orvik {

// Every byte below 33 is a blank: leading blanks dropped, runs collapsed to
// one blank, one trailing blank dropped.
std::string CollapseBlanks(const unsigned char* bytes, size_t length);

// The model text of standard INQUIRY data (at least 32 bytes, from byte 0):
// vendor identification (bytes 8-15), a blank, product identification
// (bytes 16-31), blanks collapsed.
std::string ModelFromInquiry(const unsigned char* data);

// Controller address from a devfs-style path ("%*[a-zA-Z /]%i" four times).
// One number is the target; two target and LUN; three bus, target, LUN; four
// host, bus, target, LUN. Returns how many numbers were found.
struct ControllerAddress {
  int32_t host = 0, bus = 0, target = 0, lun = 0;
};
int ParseDevfsAddress(const std::string& path, ControllerAddress& address);

// The IDE drive index of a device: minor / 64 plus the base of its major.
unsigned IdeDriveIndex(unsigned major, unsigned minor);

// True for the disks known to have 4096-byte physical sectors behind
// 512-byte logical ones (by model text).
bool IsAdvancedFormatModel(const std::string& model);

// Logical size, physical size and alignment offset of a unit.
struct SectorSizes {
  uint32_t logical = 0;
  uint32_t physical = 0;
  uint32_t alignment = 0;
};
// From 512 bytes of ATA identify data (words 106, 117-118, 209, 217).
SectorSizes SectorSizesFromIdentify(const unsigned char* identify);
// From a 32-byte READ CAPACITY(16) answer. Nothing when the answer is unusable.
std::optional<SectorSizes> SectorSizesFromReadCapacity(const unsigned char* answer);

// The interface a unit behind the SCSI layer really has, from its identify
// data: SATA (11) or IDE (3); nothing when word 80 is 0xFFFF.
std::optional<int32_t> AtaInterfaceFromIdentify(const unsigned char* identify);

// Geometry implied by the four entries of an MBR (512 bytes): heads and
// sectors per track, nothing when the entries disagree or give none.
struct MbrGeometry {
  unsigned heads = 0;
  unsigned sectors = 0;
};
std::optional<MbrGeometry> GeometryFromMbr(const unsigned char* sector);

// The fifth statistics field (writes completed) of a /proc/diskstats or
// /proc/partitions line for (major, minor); nothing for other lines.
std::optional<uint32_t> WriteCountFromStatsLine(const char* line, unsigned major, unsigned minor);

// A path field of /proc/mounts with its octal escapes (\040 for a blank,
// \011, \012, \134 ...) turned back into the bytes they stand for.
std::string DecodeMountsField(const std::string& field);

// The maximum locus from HDIO_GETGEO's heads and sectors, or the 255/63
// fallback when sectors is 0, for a device ending at end_sector.
Fdisk::Locus LocusFromGeometry(unsigned heads, unsigned sectors, uint64_t end_sector);

}  // namespace orvik
