// Where the sectors of a composite volume lie on the disks of the disk map.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <orvik/unix_vol_id.h>

namespace orvik {

// Each resolver appends the places of sectors [offset, offset + length) of a
// device to out and says whether the whole range could be placed (on false,
// out may hold part of it). Places that continue the last one on the same
// disk are merged into it. Stacks deeper than 32 levels and ranges that
// would need more than 1 << 20 places are refused.
//
// A device is: an MD RAID1 array (every member holds a copy, shifted by the
// member's data offset; arrays of other levels are refused); a disk of the
// disk map; a device-mapper map (linear lines, each leg of a mirror, and
// striped lines chunk by chunk on the leg that holds each chunk); a snapshot
// (its origin); or a partition of a disk of the map.
// The caller holds the library mutex.
bool ResolveLocation(dev_t device, uint64_t offset, uint64_t length, std::vector<vol_location>& out);
bool ResolveByPath(const std::string& path, uint64_t offset, uint64_t length, std::vector<vol_location>& out);
bool ResolveMDMembers(dev_t array, uint64_t offset, uint64_t length, std::vector<vol_location>& out);
bool ResolveDMSegments(dev_t device, uint64_t offset, uint64_t length, std::vector<vol_location>& out);

}  // namespace orvik
