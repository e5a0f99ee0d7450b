// The storage-stack probes and map filters that the map loader calls; each finds nothing on a plain system.
#pragma once

#include <orvik/maps.h>

namespace orvik {

// Probes that fill the caches of probe_caches.h. Each empties its caches
// first; a missing tool or file leaves them empty. On this build none of the
// storage stacks is probed yet, so every probe only empties its caches.
void ProbeDeviceMapper();
void ProbeDrbd();
void ProbeLVM();
void ProbeMdstat();
void ProbeDmraid();
void ProbeMultipath();
void ProbePowerPath();

// Map filters of the loader over a freshly built map.
// Marks entries of fresh that are members or further paths of entries of other.
void MarkStackComponents(const VolIDMap& other, VolIDMap& fresh);
// Marks the device-mapper maps that present virtual disks.
void ApplyVirtualDisks(VolIDMap& fresh);
// Drops the paths that a multipath map already shows.
void HideMultipathDuplicates(VolIDMap& fresh);
// PowerPath: drops native paths of pseudo devices, keeps the used devices.
void PrunePowerPathPaths(mtypes t, VolIDMap& fresh, int major);
void KeepUsedPowerPathDevices(mtypes t, VolIDMap& fresh, int major);
// True when the VMware ESX service console owns the device.
bool is_VMwareDevice(const UnixVolID& vol);

}  // namespace orvik
