// The numbered disk and volume maps, the open-device container and their lookups.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <orvik/device_resources.h>
#include <orvik/export.h>
#include <orvik/unix_vol_id.h>

namespace orvik {

// A map from index (1, 2, 3 ...; 0 is never an index) to a device record.
using VolIDMap = std::map<unsigned, UnixVolID>;

// The two maps, the open devices keyed by (major, minor), and a container the
// library keeps empty. Callers that read the maps while the library may reload
// them use getDisks/getVolumes, which hand out a copy.
ORVIK_EXPORT extern VolIDMap disks_ids;
ORVIK_EXPORT extern VolIDMap vols_ids;
ORVIK_EXPORT extern UnixVolIDResourcesContainer resources;
ORVIK_EXPORT extern std::map<std::string, std::string> mount_points;

// Library state the lookups consult.
ORVIK_EXPORT extern void* Instance;              // non-null once initialised
ORVIK_EXPORT extern bool InstanceStopped;
ORVIK_EXPORT extern bool RebootIsRequired;
ORVIK_EXPORT extern int GlobQNSSessID;           // driver connection, -1 when none
ORVIK_EXPORT extern const char* DevDirName;      // "/dev/" (or "/devfs/")
ORVIK_EXPORT extern bool DevFSPresents;

ORVIK_EXPORT int GetGlobQuensaFD();
ORVIK_EXPORT bool IsDevFSPresents();
ORVIK_EXPORT const char* GetDevDirName();

// Map changes. The caller holds the library mutex where the maps may change
// under it.
ORVIK_EXPORT void AddToMap(const UnixVolID& vol, mtypes t, unsigned& index);
ORVIK_EXPORT void RemoveFromMap(unsigned index, mtypes t);
ORVIK_EXPORT bool UpdateMapItem(const UnixVolID& vol, mtypes t, unsigned index);

// Lookups: an index output is set to 0 first and stays 0 when nothing is found.
ORVIK_EXPORT bool VolIDbyIndex(unsigned index, mtypes t, UnixVolID& out);
ORVIK_EXPORT unsigned MaxMapIndex(mtypes t);
ORVIK_EXPORT bool IndexbyDev(const UnixVolID& key, mtypes t, unsigned& index);
ORVIK_EXPORT bool IndexbyHuman(const UnixVolID& key, mtypes t, unsigned& index);
ORVIK_EXPORT bool IndexbyDevName(const UnixVolID& key, mtypes t, unsigned& index);
// The disk that holds a partition, found through the kernel's device tree.
ORVIK_EXPORT bool FindDiskByPartitionDev(const UnixVolID& part, unsigned& index);
// The disk that holds a partition, found by device names.
ORVIK_EXPORT bool DiskIndexbyPart(const UnixVolID& part, unsigned& index);
// The volumes of a disk (placeholders left out), in index order.
ORVIK_EXPORT bool PartIndexesbyDisk(const UnixVolID& disk, std::vector<unsigned>& indexes);
ORVIK_EXPORT bool VolIndexbyDiskPlace(unsigned disk_index, unsigned start, unsigned count, unsigned& index);
// Applies op to a disk and its volumes, unless pid is this process.
ORVIK_EXPORT void HandleDiskVolumesResources(unsigned disk_index, int pid, optypes op);

// Copies of the maps, taken under the library mutex.
ORVIK_EXPORT VolIDMap getDisks();
ORVIK_EXPORT VolIDMap getVolumes();

// Diagnostics.
ORVIK_EXPORT void dump_map(mtypes t);
ORVIK_EXPORT void dump_map(const VolIDMap& map);
ORVIK_EXPORT void dump_vi(unsigned index, const UnixVolID& vol);

// A new[] array of length + 1 16-bit units, each a zero-extended byte of text,
// the last one 0. The caller frees it with delete[].
ORVIK_EXPORT unsigned short* ConvertToWideChar(const char* text, unsigned length);

// True when (major, minor) holds the root file system.
ORVIK_EXPORT bool IsRoot(unsigned major, unsigned minor);
ORVIK_EXPORT unsigned GetPageSize();

}  // namespace orvik
