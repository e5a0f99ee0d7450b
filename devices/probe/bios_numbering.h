// BIOS drive numbers from the boot loaders' device maps and the firmware's EDD table.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <orvik/maps.h>

namespace orvik {

// One BIOS disk as the firmware's EDD data describe it.
struct EddDiskInfo {
  uint64_t mbr_signature = 0;
  uint64_t cylinders = 0;
  uint64_t heads = 0;
  uint64_t sectors_per_track = 0;
};

// BIOS drive number -> record, read once per process.
extern std::map<uint32_t, EddDiskInfo> edd_disks;

// Sets the BIOS number and maximum locus of a disk whose MBR signature an EDD
// record carries; loads the EDD module and reads the table on first use.
bool LookupEddBiosNumber(UnixVolID& entry);
bool ReadU64File(const std::string& path, uint64_t& value);
// Reads the EDD table of directory (entries "int13_devNN") into edd_disks.
bool ReadEddTableFrom(const std::string& directory);
bool FindEddDisk(UnixVolID& entry);

void SetBiosNumberByPath(VolIDMap& map, const std::string& path, uint32_t number);
// The boot loaders' maps, each from its file (the paths are parameters for tests).
bool ReadPresetDeviceMap(VolIDMap& map, const std::string& file = "/etc/Vantrel/device.map");
void ReadGrubDeviceMap(VolIDMap& map, const std::string& file = "/boot/grub/device.map");
void ReadLiloConf(VolIDMap& map, const std::string& file = "/etc/lilo.conf");
// The preset map alone when it exists; otherwise the single fixed disk as
// 0x80, then GRUB's map, then LILO's. root is prefixed to every file name.
void ApplyBootLoaderMaps(VolIDMap& map, unsigned fixed_count, const std::string& root = "");

}  // namespace orvik
