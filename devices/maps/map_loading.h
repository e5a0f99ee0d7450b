// Pieces of the map loader that tests reach on their own.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <orvik/maps.h>

namespace orvik {

// Devices that lie on a virtual disk, listed by the last disk-map load; the
// volume map leaves them out.
extern std::set<dev_t> virtual_disk_devices;

// One line of /proc/partitions: "major minor blocks name". False for the
// heading, blank lines and the snapshot driver's own devices.
bool ParsePartitionsLine(const char* line, unsigned& major, unsigned& minor, uint64_t& blocks, std::string& name);

// A volume's start and size in 512-byte sectors from the kernel's device tree.
bool SysfsVolumePlace(unsigned major, unsigned minor, uint64_t& start, uint64_t& count,
                      const std::string& sysfs_root = "/sys");

// Device path (and for device-mapper devices the node under "mapper") from
// the kernel name.
void SetNamesFromKernelName(UnixVolID& entry, const std::string& kernel_name);
// Writes every entry's human-readable name.
void SetHumanNames(VolIDMap& map);

}  // namespace orvik
