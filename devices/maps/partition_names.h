// Name and device-tree rules that tie a partition to its disk.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class UnixVolID;

namespace orvik {

// True when part names a partition of disk: part is disk followed by a
// partition suffix, digits ("/dev/sda" -> "/dev/sda1"), or "p" and digits
// when disk ends in a digit ("/dev/loop1" -> "/dev/loop1p2", never
// "/dev/loop10p1"). A path is not a partition of itself.
// NOTE: every comparison of a partition name with a disk name by prefix goes
// through this function.
bool IsPartitionOf(const std::string& disk, const std::string& part);

// True when path is disk_name itself or a partition of it.
bool IsDiskOrPartitionOf(const std::string& disk_name, const std::string& path);

// The disk base name of an entry: under devfs (for anything but a composite
// volume) the path up to its last "/disc" (disks) or "/part" (others), empty
// when there is none; otherwise the whole device path.
std::string DiskBaseName(const UnixVolID& vol);

// The counterpart name: for a disk the name its partitions are derived from,
// for a partition the name of its disk. Without devfs this is the device path.
std::string CounterpartName(const UnixVolID& vol);

// The whole device that holds the partition dev, from the kernel's device
// tree (sysfs_root + "/dev/block/MAJ:MIN"). Empty when dev is not a partition
// or the tree does not know it.
std::optional<dev_t> SysfsParentDevice(dev_t dev, const std::string& sysfs_root = "/sys");

}  // namespace orvik
