// The storage-stack probes and map filters in their plain-system form: empty caches, maps unchanged.
#include "devices/probe/stack_probes.h"

#include "devices/probe/probe_caches.h"

namespace orvik {

// Each probe empties its own shared caches and gathers nothing, so lookups afterwards find no
// stacked devices; the filters leave their maps untouched. No probe takes a lock, while
// GetLocations reads these caches under LibraryMutex, so callers must hold it.
void ProbeDeviceMapper() {
  mapper_paths.clear();
  dm_names.clear();
  dm_segments.clear();
  dm_aliases.clear();
  snapshot_components.clear();
}

void ProbeDrbd() { drbd_backing_disks.clear(); }

void ProbeLVM() {
  lvm_logical_volumes.clear();
  lvm_physical_volumes.clear();
}

// With md_members empty, Resolver::Location takes no device for an array and goes on to the disk
// map.
void ProbeMdstat() {
  md_members.clear();
  mdp_members.clear();
  md_paths.clear();
  mdp_paths.clear();
  md_levels.clear();
  md_level_names.clear();
}

void ProbeDmraid() {
  dmraid_members.clear();
  dmraid_sets.clear();
  dmraid_partitions.clear();
}

void ProbeMultipath() {
  multipath_maps.clear();
  multipath_nodes.clear();
  multipath_partitions.clear();
}

void ProbePowerPath() { powerpath_paths.clear(); }

void MarkStackComponents(const VolIDMap&, VolIDMap&) {}
void ApplyVirtualDisks(VolIDMap&) {}
void HideMultipathDuplicates(VolIDMap&) {}
void PrunePowerPathPaths(mtypes, VolIDMap&, int) {}
void KeepUsedPowerPathDevices(mtypes, VolIDMap&, int) {}
bool is_VMwareDevice(const UnixVolID&) { return false; }

}  // namespace orvik
