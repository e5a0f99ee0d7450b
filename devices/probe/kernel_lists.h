// The kernel's lists of block drivers, block devices, swap areas and EVMS nodes, and the probe refresh.
#pragma once

#include <string>

namespace orvik {

// Rebuild their caches (block_majors, partition_devs, evms_volumes).
void ReadBlockMajors();
void ReadPartitionDevices();
void ProbeEvms();
// Adds the block nodes of one directory to evms_volumes.
void ScanEvmsDirectory(const std::string& directory);

// The same readers over other files (for tests).
void ReadBlockMajorsFrom(const char* path);
void ReadPartitionDevicesFrom(const char* path);
void ProbeEvmsUnder(const std::string& evms_root);

// The kernel's name of a block device ("sda1", "loop0p2") from sysfs, as it
// is now; "" when the kernel does not know the device.
std::string KernelNameByDev(unsigned major, unsigned minor);

// The block major of the snapshot driver's numbered devices ("marvdev" in
// /proc/devices); 0 when there is none. Read once, again when force is set.
unsigned GetMarvdevBlkDevMajor(int force);
// The same over another file (for tests); not stored.
unsigned ReadMarvdevMajor(const char* proc_devices);

}  // namespace orvik
