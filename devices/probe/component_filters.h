// The rules that flag or drop map entries so each piece of storage shows once: stack components, paths, virtual disks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <orvik/maps.h>

#include "devices/probe/scsi_identity.h"

namespace orvik {

// Sets the component flag on every entry of map with that device number.
void MarkDevice(VolIDMap& map, dev_t device);

// Opens each entry of a and marks what lies below it: the members of an ATA
// RAID device (in a), the in-sync members of an MD array (in a and b), the
// devices at the bottom of a device-mapper stack (in a).
void MarkStackComponents(VolIDMap& a, VolIDMap& b);
void MarkMDMembers(VolIDMap& a, VolIDMap& b, int fd);
void MarkATARaidMembers(VolIDMap& a, int fd);
void MarkDMDependencies(unsigned major, unsigned minor, VolIDMap& a, int control);

// The device numbers of a DM_TABLE_DEPS reply in buffer[0, size): read at the
// reply's own data start, bounded by its data size and by the buffer.
std::vector<dev_t> ParseDmDepsReply(const unsigned char* buffer, size_t size);

// The device-mapper control node of a folder ("/dev/mapper/control"), made
// when missing as a character device with the numbers the running kernel
// gives it (/sys/class/misc/device-mapper/dev). -1 when it cannot be opened
// or made.
int OpenDMControl(const std::string& directory);

// PowerPath: native path names of the last disk-map pass, removed from either map.
void PrunePowerPathPaths(mtypes kind, VolIDMap& map, int major);
// PowerPath: pseudo devices that carry no recognised file system are removed.
void KeepUsedPowerPathDevices(mtypes kind, VolIDMap& map, int major);
bool HasFSOnPartition(const std::string& disk_path);

// Device-mapper devices built on virtual disks are presented as disks.
void ApplyVirtualDisks(VolIDMap& map);
// The device numbers that ApplyVirtualDisks found on virtual disks.
extern std::set<dev_t> virtual_disk_devices;

// Further paths to one SCSI unit get the component flag. Entries are grouped
// by SCSI identifier; all but the first of a group are flagged. The first is
// flagged too only when a disk of the same size without an identifier (a
// multipath map) holds it as a path in the kernel's device tree
// ("/sys/dev/block/M:m/slaves") and starts with the same 512 bytes.
void HideMultipathDuplicates(VolIDMap& map);
// Entries of a disk map filed the way HideMultipathDuplicates files them.
struct MultipathFiling {
  std::map<std::string, std::vector<unsigned>> by_identifier;  // SCSI id -> map indexes
  std::map<uint64_t, std::vector<unsigned>> by_size;           // sector count -> map indexes
};

// Kernel device tree helpers.
std::string SysfsDevicePath(const std::string& kernel_name);
bool ReadHexFile(const std::string& path, unsigned& value);
unsigned PciVendorOf(const std::string& directory);
bool is_OnListedRaidController(const std::string& path);
// True when the kernel's device tree lists lower as a device below upper.
bool IsHeldBy(dev_t lower, dev_t upper);

// VMware ESX: the device paths of esxcfg-vmhbadevs ("vmhbaA:B:C /dev/sdX").
std::vector<std::string> ParseVMwareDevices(const std::string& text);
void ReadVMwareDevices(std::list<std::string>& devices);
bool is_VMwareDevice(const UnixVolID& vol);

}  // namespace orvik
