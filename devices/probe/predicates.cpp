// Block driver majors and the predicates and setters over the storage-stack probe caches.
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <orvik/maps.h>
#include <orvik/probe.h>

#include "devices/probe/probe_caches.h"
#include "foundation/common/byte_order.h"

namespace orvik {

// Keeps the process-wide tables that the storage probes fill and answers questions about a volume
// from them. The driver majors are read from /proc/devices, mostly when a predicate first finds
// its number still 0. The other predicates and setters look up a volume's major and minor in one
// of the caches, so their answers are only as fresh as the last probe run. Nothing here locks
// these globals.
int MDPmajor = 0;
int LVMmajor = 0;
int EMCPPmajor = 0;
int VirtBlkmajor = 0;

std::map<std::string, unsigned> block_majors;
std::map<std::string, dev_t> partition_devs;
std::map<dev_t, std::string> mapper_paths;
std::map<dev_t, std::string> dm_names;
std::multimap<dev_t, DMSegment> dm_segments;
std::map<dev_t, dev_t> dm_aliases;
std::set<dev_t> snapshot_components;
std::map<dev_t, std::string> evms_volumes;
std::set<dev_t> drbd_backing_disks;
std::set<dev_t> lvm_logical_volumes;
std::map<dev_t, std::string> lvm_physical_volumes;
std::multimap<dev_t, std::string> md_members;
std::multimap<dev_t, std::string> mdp_members;
std::map<dev_t, std::string> md_paths;
std::map<dev_t, std::string> mdp_paths;
std::map<dev_t, int32_t> md_levels;
std::map<dev_t, std::string> md_level_names;
std::set<dev_t> dmraid_members;
std::map<dev_t, std::string> dmraid_sets;
std::map<dev_t, PartitionExtent> dmraid_partitions;
std::map<dev_t, std::string> multipath_maps;
std::set<dev_t> multipath_nodes;
std::map<dev_t, PartitionExtent> multipath_partitions;
std::set<dev_t> powerpath_paths;

// Empties the containers only. The detected driver majors above, and drbd_major, keep their
// values.
void ClearProbeCaches() {
  block_majors.clear();
  partition_devs.clear();
  mapper_paths.clear();
  dm_names.clear();
  dm_segments.clear();
  dm_aliases.clear();
  snapshot_components.clear();
  evms_volumes.clear();
  drbd_backing_disks.clear();
  lvm_logical_volumes.clear();
  lvm_physical_volumes.clear();
  md_members.clear();
  mdp_members.clear();
  md_paths.clear();
  mdp_paths.clear();
  md_levels.clear();
  md_level_names.clear();
  dmraid_members.clear();
  dmraid_sets.clear();
  dmraid_partitions.clear();
  multipath_maps.clear();
  multipath_nodes.clear();
  multipath_partitions.clear();
  powerpath_paths.clear();
}

// Updates the majors of the drivers listed in the file; one that is no longer listed keeps the
// number found earlier. If the file cannot be opened nothing changes, so a major still at 0 is
// looked for again at the next question.
void DetectMajorsFrom(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return;
  char line[256];
  // The character-device section ends with a blank line.
  while (fgets(line, sizeof line, f) != nullptr && line[0] != '\n') {
  }
  while (fgets(line, sizeof line, f) != nullptr) {
    // Guards the fixed offset below: line + 4 must lie inside the text just read.
    if (strlen(line) < 5) continue;
    const char* name = line + 4;  // the major is printed right-aligned in three columns and a blank
    const int value = static_cast<int>(strtol(line, nullptr, 0));
    // The names are compared together with the line end, so the whole name must match: "253
    // device-mapper" sets LVMmajor to 253. The "power" test is a prefix match instead.
    if (strcmp(name, "mdp\n") == 0) MDPmajor = value;
    else if (strcmp(name, "device-mapper\n") == 0) LVMmajor = value;
    else if (strncmp(name, "power", 5) == 0) EMCPPmajor = value;
    else if (strcmp(name, "virtblk\n") == 0) VirtBlkmajor = value;
  }
  fclose(f);
  // The two fallbacks replace 0, which the callers take as "not read yet", so the file is not read
  // again for a missing driver. The -1 becomes the largest unsigned value when compared, which is
  // no real major.
  if (MDPmajor == 0) MDPmajor = 60;
  if (LVMmajor == 0) LVMmajor = -1;
}

void Detect_MDP_LVM_Majors() { DetectMajorsFrom("/proc/devices"); }

bool is_MDP(unsigned maj) {
  // Answered before any detection, so 60 counts as this major even when the driver was given
  // another number.
  if (maj == 60) return true;
  if (MDPmajor == 0) Detect_MDP_LVM_Majors();
  return maj == static_cast<unsigned>(MDPmajor);
}

bool is_LVM(unsigned maj) {
  if (LVMmajor == 0) Detect_MDP_LVM_Majors();
  return maj == static_cast<unsigned>(LVMmajor);
}

bool is_MD(unsigned maj) { return maj == 9; }

bool is_LinuxVolume(unsigned maj) {
  if (LVMmajor == 0) Detect_MDP_LVM_Majors();
  return is_MD(maj) || maj == static_cast<unsigned>(LVMmajor);
}

bool is_VirtBlk(unsigned maj) {
  if (VirtBlkmajor == 0) Detect_MDP_LVM_Majors();
  return maj == static_cast<unsigned>(VirtBlkmajor);
}

// Unlike the predicates above, reads /proc/devices at every call and so notices a driver that was
// loaded later. It refreshes the other majors as well.
int GetMDPMajor() {
  Detect_MDP_LVM_Majors();
  return MDPmajor;
}

namespace {

using Common::Le32;

dev_t Number(const UnixVolID& vol) { return makedev(vol.GetMajor(), vol.GetMinor()); }

// Works for sets, maps and multimaps alike, since it only needs find by device number.
template <typename Container>
bool Holds(const Container& c, const UnixVolID& vol) {
  return c.find(Number(vol)) != c.end();
}

// On false the volume keeps the start and count it had.
bool CopyExtent(const std::map<dev_t, PartitionExtent>& cache, UnixVolID& vol) {
  auto it = cache.find(Number(vol));
  if (it == cache.end()) return false;
  vol.start_sector = it->second.start;
  vol.sector_count = it->second.count;
  return true;
}

}  // namespace

bool is_EVMSVolume(const UnixVolID& vol) { return Holds(evms_volumes, vol); }
bool is_DRBDBackingDisk(const UnixVolID& vol) { return Holds(drbd_backing_disks, vol); }
bool is_SnapshotComponent(const UnixVolID& vol) { return Holds(snapshot_components, vol); }
bool is_DMRaidMember(const UnixVolID& vol) { return Holds(dmraid_members, vol); }
// Covers devices that are building blocks of a device-mapper device, as opposed to the LVM,
// PowerPath and DRBD lower devices of is_StackComponent.
bool is_DMComponent(const UnixVolID& vol) { return is_DMRaidMember(vol) || is_SnapshotComponent(vol); }
bool is_PowerPathPath(const UnixVolID& vol) { return Holds(powerpath_paths, vol); }
bool is_LVMPhysicalVolume(const UnixVolID& vol) { return Holds(lvm_physical_volumes, vol); }
bool is_StackComponent(const UnixVolID& vol) {
  return is_LVMPhysicalVolume(vol) || is_PowerPathPath(vol) || is_DRBDBackingDisk(vol);
}
bool is_MultipathMap(const UnixVolID& vol) { return Holds(multipath_maps, vol); }
// ProbeMultipath puts whole maps and their partitions into the same node set, so the maps must be
// excluded first.
bool is_MultipathPartition(const UnixVolID& vol) { return !is_MultipathMap(vol) && Holds(multipath_nodes, vol); }
bool is_DMRaidPartition(const UnixVolID& vol) { return Holds(dmraid_partitions, vol); }
bool is_StackPartition(const UnixVolID& vol) { return is_MultipathPartition(vol) || is_DMRaidPartition(vol); }
bool is_DMRaidSet(const UnixVolID& vol) { return Holds(dmraid_sets, vol); }
bool is_LVMLogicalVolume(const UnixVolID& vol) { return Holds(lvm_logical_volumes, vol); }
// Keyed by the array's number, not a member's. An mdstat array without members gives no record and
// is therefore not found here or in is_MDArray.
bool is_PartitionableMDArray(const UnixVolID& vol) { return Holds(mdp_members, vol); }
bool is_MDArray(const UnixVolID& vol) { return Holds(md_members, vol); }

// Decided by name, because the mdp caches hold only whole arrays. With "/dev/md_d0" in mdp_paths,
// "/dev/md_d0p1" is a partition, while "/dev/md_d0" itself is not, since the name must be longer
// than the array's path.
bool is_MDPPartition(const UnixVolID& vol) {
  if (static_cast<int>(vol.GetMajor()) != GetMDPMajor()) return false;
  const std::string prefix = std::string(GetDevDirName()) + "md_d";
  if (vol.dev_name.compare(0, prefix.size(), prefix) != 0) return false;
  for (const auto& [dev, array_path] : mdp_paths) {
    if (vol.dev_name.size() > array_path.size() && vol.dev_name.compare(0, array_path.size(), array_path) == 0) {
      return true;
    }
  }
  return false;
}

bool SetMultipathPartitionExtent(UnixVolID& vol) { return CopyExtent(multipath_partitions, vol); }
bool SetDMRaidPartitionExtent(UnixVolID& vol) { return CopyExtent(dmraid_partitions, vol); }

// The first matching kind decides. A multipath partition without a recorded extent gives false,
// and the dmraid cache is not tried.
bool SetStackPartitionExtent(UnixVolID& vol) {
  if (is_MultipathPartition(vol)) return SetMultipathPartitionExtent(vol);
  if (is_DMRaidPartition(vol)) return SetDMRaidPartitionExtent(vol);
  return false;
}

// Always sets a level: an array missing from md_levels gets 1, the code that MdLevelCode gives to
// unknown words.
void SetRAIDLevel(UnixVolID& vol) {
  auto it = md_levels.find(Number(vol));
  vol.raid_level = it == md_levels.end() ? 1u : static_cast<uint32_t>(it->second);
}

// A volume that is not a dmraid set is left as it is. For a set, the model becomes the joined
// format and type stored by ProbeDmraid.
void SetDMRaidSetInfo(UnixVolID& vol) {
  auto it = dmraid_sets.find(Number(vol));
  if (it == dmraid_sets.end()) return;
  vol.iface_type = IfaceRaid;
  vol.model = it->second;
}

void SetEVMSNames(UnixVolID& vol) {
  auto it = evms_volumes.find(Number(vol));
  if (it == evms_volumes.end()) return;
  vol.dev_name = it->second;
  // The 14 characters compared are exactly the length of "/dev/evms/lvm2". Other volumes are shown
  // by their path without "/dev/", so "/dev/evms/vol1" becomes "evms/vol1".
  if (vol.dev_name.compare(0, 14, "/dev/evms/lvm2") != 0) {
    vol.human_name = vol.dev_name.size() > 5 ? vol.dev_name.substr(5) : std::string();
  } else {
    // Volumes under lvm2 show their device-mapper name, or an empty name when dm_names has no
    // entry. dev_name has been replaced in either case.
    auto name = dm_names.find(Number(vol));
    vol.human_name = name == dm_names.end() ? std::string() : name->second;
  }
}

// The map is keyed by name, so a search by number walks all of it. If two names share a number,
// the first in name order is returned.
std::string PartitionNameByDev(unsigned maj, unsigned min) {
  const dev_t dev = makedev(maj, min);
  for (const auto& [name, number] : partition_devs) {
    if (number == dev) return name;
  }
  return "";
}

// Reads the kernel's list directly, not partition_devs, so the answer is current even when the
// caches are old. An unreadable file counts as not listed.
bool IsInProcPartitions(unsigned maj, unsigned min) {
  FILE* f = fopen("/proc/partitions", "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    char* end = nullptr;
    const unsigned long a = strtoul(line, &end, 0);
    // The column heading and the blank line under it have no leading number; strtoul then leaves
    // end at the start and the line is skipped.
    if (end == line) continue;
    char* at = end;
    const unsigned long b = strtoul(at, &end, 0);
    if (end == at) continue;
    found = a == maj && b == min;
  }
  fclose(f);
  return found;
}

// The same test as MbrFitsDisk, but with the size taken from the volume, so disk.sector_count must
// be set before the call. With a count of 0, a sector with any used entry is refused.
bool IsSaneMBR(const UnixVolID& disk, const unsigned char* sector) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  // The four entries are 16 bytes apart, starting at 446.
  for (const unsigned offset : {446u, 462u, 478u, 494u}) {
    const unsigned char* entry = sector + offset;
    if (entry[4] == 0) continue;
    const uint64_t start = Le32(entry + 8);
    const uint64_t count = Le32(entry + 12);
    // The sum is made in 64 bits, so two large 32-bit fields cannot wrap round to a small end
    // sector.
    if (start >= disk.sector_count || start + count > disk.sector_count) return false;
  }
  return true;
}

}  // namespace orvik
