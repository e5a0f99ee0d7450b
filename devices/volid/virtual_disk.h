// Virtual-disk maps of device-mapper and the configuration sector that describes their layout.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <orvik/error.h>

class UnixVolID;

namespace orvik {

constexpr size_t kVirtualDiskHeaderSize = 80;
constexpr size_t kVirtualDiskEntrySize = 32;

// The first 80 bytes of the configuration sector (little-endian fields).
struct VirtualDiskHeader {
  std::array<unsigned char, kVirtualDiskHeaderSize> bytes{};
  uint32_t EntryOffset() const;  // byte 20
  uint32_t EntryStride() const;  // byte 24
  uint32_t EntryCount() const;   // byte 28
};
using VirtualDiskEntry = std::array<unsigned char, kVirtualDiskEntrySize>;

// The 16-byte signature at byte 0 of the header.
extern const unsigned char kVirtualDiskSignature[16];

// Checks the signature and that the entry table (offset + count x stride)
// lies inside the length bytes, then copies the header and the entries.
bool ParseVirtualDiskHeader(const unsigned char* sector, size_t length, VirtualDiskHeader& header,
                            std::vector<VirtualDiskEntry>& entries);

// Reads sector `sector` of the device and parses it: 0x5900CC when the read
// fails, 0x5900CA when the sector is not a valid configuration sector.
Common::Error ReadVirtualDiskHeader(UnixVolID& vol, uint64_t sector, VirtualDiskHeader& header,
                                    std::vector<VirtualDiskEntry>& entries);

// A number in decimal, "0x" hexadecimal or "H"-suffixed hexadecimal (base
// 10), or in the given base; blanks around it allowed. False on any other
// character, a missing digit or a 64-bit overflow.
bool ParseNumber(uint64_t& value, const std::string& text, unsigned base);

// Device numbers of the /proc/partitions entries whose names contain name.
std::set<dev_t> ListPartitionsByName(const std::string& name, const std::string& table = "/proc/partitions");

// One device-mapper linear map: its own number, node path and the device it
// lies on.
struct LinearMap {
  dev_t device = 0;
  std::string node_path;
  dev_t underlying = 0;
};

// The device-mapper side of the checks: the linear map with a given device
// number, and the device number of a map by name. The defaults know no maps;
// the device-mapper probe puts its own lookups here while the library loads.
// Not synchronised: tests change them only while no check runs.
struct VirtualDiskHooks {
  std::optional<LinearMap> (*find_linear_map)(dev_t device);
  std::optional<dev_t> (*dm_info_device)(const std::string& name);
};
VirtualDiskHooks& GetVirtualDiskHooks();

// The name checks of a virtual-disk map "D_zdkN" lying on disk D: success,
// 0x5900C8 for a name that is not one (or a partition map, or not on D, or,
// with first_only, N other than 1). partitions_of lists the numbers whose
// kernel names contain D.
Common::Error CheckVirtualDiskMap(const LinearMap& map, bool first_only,
                                  const std::string& partitions_table = "/proc/partitions");

// Success when the device is a virtual-disk map; 0x590005 when it is not a
// linear map at all.
Common::Error IsVirtualDiskDevice(dev_t device);
// Success only for the first virtual disk of a layout (N = 1).
Common::Error IsFirstVirtualDiskDevice(dev_t device);
// IsVirtualDiskDevice of a node (relative paths are under the device folder).
Common::Error IsVirtualDiskPath(const std::string& path);

}  // namespace orvik
