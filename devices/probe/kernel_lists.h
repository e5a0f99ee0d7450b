// The kernel's lists of block devices and swap areas, read on demand.
#pragma once

#include <string>

namespace orvik {

// True when /proc/partitions lists (major, minor).
bool IsInProcPartitions(unsigned major, unsigned minor);

// The kernel's name of a block device ("sda1", "loop0p2"), from sysfs; ""
// when the kernel does not know the device.
std::string PartitionNameByDev(unsigned major, unsigned minor);

// The block major of the snapshot driver's numbered devices ("marvdev" in
// /proc/devices); 0 when there is none. Read once, again when force is set.
unsigned GetMarvdevBlkDevMajor(int force);
// The same over another file (for tests); not stored.
unsigned ReadMarvdevMajor(const char* proc_devices);

}  // namespace orvik
