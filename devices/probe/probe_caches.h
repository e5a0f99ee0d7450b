// The storage-stack probe caches: process-wide containers keyed by device numbers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace orvik {

// One leg of a device-mapper table line: a linear segment, one stripe of a
// striped line or one leg of a mirror.
struct DMSegment {
  enum Kind : uint32_t { kLinear = 0, kStriped = 1, kMirror = 2 };
  uint64_t start = 0;   // start sector on the underlying device
  uint64_t length = 0;  // sectors of the leg: the line's length for linear
                        // and mirror legs, the leg's share for a stripe
  dev_t device = 0;     // the underlying device
  // Where the table line lies in the map and how it spreads over its legs.
  uint64_t line_start = 0;
  uint64_t line_length = 0;
  Kind kind = kLinear;
  uint32_t stripes = 1;   // legs of a striped line
  uint32_t leg = 0;       // this leg's number among them
  uint64_t chunk = 0;     // stripe chunk size in sectors
};

// The place of a partition of a dmraid set or multipath map.
struct PartitionExtent {
  uint64_t count = 0;
  uint64_t start = 0;
};

// NOTE: every cache is filled by its probe (each probe empties its own caches
// first) and read under the library mutex; they have no lock of their own.
extern std::map<std::string, unsigned> block_majors;
extern std::map<std::string, dev_t> partition_devs;
extern std::map<dev_t, std::string> mapper_paths;
extern std::map<dev_t, std::string> dm_names;
extern std::multimap<dev_t, DMSegment> dm_segments;
extern std::map<dev_t, dev_t> dm_aliases;
extern std::set<dev_t> snapshot_components;
extern std::map<dev_t, std::string> evms_volumes;
extern std::set<dev_t> drbd_backing_disks;
extern std::set<dev_t> lvm_logical_volumes;
extern std::map<dev_t, std::string> lvm_physical_volumes;
extern std::multimap<dev_t, std::string> md_members;
extern std::multimap<dev_t, std::string> mdp_members;
extern std::map<dev_t, std::string> md_paths;
extern std::map<dev_t, std::string> mdp_paths;
extern std::map<dev_t, int32_t> md_levels;
extern std::map<dev_t, std::string> md_level_names;
extern std::set<dev_t> dmraid_members;
extern std::map<dev_t, std::string> dmraid_sets;
extern std::map<dev_t, PartitionExtent> dmraid_partitions;
extern std::map<dev_t, std::string> multipath_maps;
extern std::set<dev_t> multipath_nodes;
extern std::map<dev_t, PartitionExtent> multipath_partitions;
extern std::set<dev_t> powerpath_paths;

// Empties every cache (for tests that fill them by hand).
void ClearProbeCaches();

// Major detection over another file in the format of /proc/devices (for
// tests); writes the four major globals as Detect_MDP_LVM_Majors does.
void DetectMajorsFrom(const char* proc_devices_path);

}  // namespace orvik
