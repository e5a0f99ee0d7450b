// Device-number predicates, block majors and device discovery of the storage stacks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <orvik/export.h>
#include <orvik/unix_vol_id.h>

namespace orvik {

// Block driver majors read from /proc/devices; 0 until detected.
ORVIK_EXPORT extern int MDPmajor;     // "mdp", 60 when absent
ORVIK_EXPORT extern int LVMmajor;     // "device-mapper", -1 when absent
ORVIK_EXPORT extern int EMCPPmajor;   // a driver whose name begins with "power"
ORVIK_EXPORT extern int VirtBlkmajor; // "virtblk"

ORVIK_EXPORT void Detect_MDP_LVM_Majors();
ORVIK_EXPORT bool is_MDP(unsigned major);
ORVIK_EXPORT bool is_LVM(unsigned major);
ORVIK_EXPORT bool is_MD(unsigned major);
ORVIK_EXPORT bool is_LinuxVolume(unsigned major);
ORVIK_EXPORT bool is_VirtBlk(unsigned major);
// Runs detection and returns MDPmajor.
ORVIK_EXPORT int GetMDPMajor();

// Lookups of a device's numbers in the storage-stack probe caches.
ORVIK_EXPORT bool is_EVMSVolume(const UnixVolID& vol);
ORVIK_EXPORT bool is_DRBDBackingDisk(const UnixVolID& vol);
ORVIK_EXPORT bool is_SnapshotComponent(const UnixVolID& vol);
ORVIK_EXPORT bool is_DMRaidMember(const UnixVolID& vol);
ORVIK_EXPORT bool is_DMComponent(const UnixVolID& vol);
ORVIK_EXPORT bool is_PowerPathPath(const UnixVolID& vol);
ORVIK_EXPORT bool is_LVMPhysicalVolume(const UnixVolID& vol);
ORVIK_EXPORT bool is_StackComponent(const UnixVolID& vol);
ORVIK_EXPORT bool is_MultipathMap(const UnixVolID& vol);
ORVIK_EXPORT bool is_MultipathPartition(const UnixVolID& vol);
ORVIK_EXPORT bool is_DMRaidPartition(const UnixVolID& vol);
ORVIK_EXPORT bool is_StackPartition(const UnixVolID& vol);
ORVIK_EXPORT bool is_DMRaidSet(const UnixVolID& vol);
ORVIK_EXPORT bool is_LVMLogicalVolume(const UnixVolID& vol);
ORVIK_EXPORT bool is_PartitionableMDArray(const UnixVolID& vol);
ORVIK_EXPORT bool is_MDArray(const UnixVolID& vol);
ORVIK_EXPORT bool is_MDPPartition(const UnixVolID& vol);

// Setters from the caches.
ORVIK_EXPORT bool SetMultipathPartitionExtent(UnixVolID& vol);
ORVIK_EXPORT bool SetDMRaidPartitionExtent(UnixVolID& vol);
ORVIK_EXPORT bool SetStackPartitionExtent(UnixVolID& vol);
ORVIK_EXPORT void SetRAIDLevel(UnixVolID& vol);
ORVIK_EXPORT void SetDMRaidSetInfo(UnixVolID& vol);
// Precondition: is_EVMSVolume(vol).
ORVIK_EXPORT void SetEVMSNames(UnixVolID& vol);

// The kernel name of a device from the partition list of the last refresh.
ORVIK_EXPORT std::string PartitionNameByDev(unsigned major, unsigned minor);
// True when /proc/partitions lists (major, minor) now.
ORVIK_EXPORT bool IsInProcPartitions(unsigned major, unsigned minor);
// A first sector whose signature and partition entries fit the disk.
ORVIK_EXPORT bool IsSaneMBR(const UnixVolID& disk, const unsigned char* sector);

// Device discovery.
ORVIK_EXPORT void DetectDevFS();
ORVIK_EXPORT void parse_proc_scsi(std::vector<UnixVolID>& list);
// True for a whole disk (name is a kernel name or a device path).
ORVIK_EXPORT bool is_disk(unsigned major, const std::string& name);
// True when (major, minor) is an active swap area.
ORVIK_EXPORT bool is_swap(unsigned major, unsigned minor);

// Rebuilds every storage-stack probe cache.
ORVIK_EXPORT void RefreshStorageProbes();

}  // namespace orvik
