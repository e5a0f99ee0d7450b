// Device discovery steps of the map loader: disk tests, drive scans and disk-map completion.
#pragma once

#include <string>
#include <vector>

#include <orvik/maps.h>

namespace orvik {

// True when the disk map knows name as a virtual disk, or its header says so.
bool IsKnownDisk(const std::string& name);
// The whole-disk test of the kernel's device tree for a kernel name or device
// path: 1 a whole disk, 0 a partition, -1 when sysfs_root does not know it.
int SysfsWholeDisk(const std::string& name, const std::string& sysfs_root = "/sys");
// The devfs path of the IDE unit "hd" + letter.
void DevfsIdeDiskPath(std::string& out, const std::string& name);

// parse_proc_scsi over another /proc/scsi folder (for tests).
void ParseProcScsiUnder(std::vector<UnixVolID>& list, const std::string& proc_scsi, bool kernel26);

void AddFloppyDrives(VolIDMap& map);
bool MakeFloppyEntry(const std::string& path, UnixVolID& entry, unsigned n);
void AddCDDrives(VolIDMap& map);
bool MakeCDEntry(UnixVolID& entry, unsigned n);
void AddUnlistedSCSIDisks(VolIDMap& map);
void CompleteDiskMap(VolIDMap& map);

// The CD candidate paths in the order they are probed.
std::vector<std::string> CDCandidates();

}  // namespace orvik
