// Cheap looks at the kernel's lists that tell a storage-stack tool has nothing to report, before it is spawned.
#pragma once

#include <string>

namespace orvik {

// A spawn of dmsetup or lvm costs more than all the rest of a probe (under
// emulation most of a second each). These tests answer "nothing there" only
// when the tool's own listing would be empty; whatever they cannot read or
// tell counts as "maybe", and the tool runs as before. Paths are taken under
// the probe root (ProbeSystemPath).

// True when the kernel holds no device-mapper map: /sys/block can be listed
// and holds no "dm-" device, and /dev/mapper holds no entry but "control".
// "dmsetup table" then answers "No devices found".
bool NoDeviceMapperMaps();

// True when no block device can be a physical volume: no device-mapper map
// (NoDeviceMapperMaps; a suspended map is never read) and every device of
// /proc/partitions with a size was read at its node /dev/NAME (a block node of
// the listed numbers) and holds no LVM label ("LABELONE" at the start of one
// of its first four 512-byte sectors). A device without a medium holds none.
// The lvm listings ("lvs", "vgs") are then empty.
bool NoLvmPhysicalVolumes();

// True when the bytes hold an LVM label: "LABELONE" at the start of one of
// their first four 512-byte sectors.
bool HoldsLvmLabel(const std::string& first_sectors);

}  // namespace orvik
