// The multipath, dmraid and DRBD probes and the device-mapper holders of a device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

// A device-mapper device that uses another device, with the place of its
// first table line on it.
struct DMHolder {
  dev_t device = 0;
  uint64_t count = 0;  // sectors of the line
  uint64_t start = 0;  // start on the device below
};

// "dmsetup info ... -o devnos_using_dev": the first line's list of
// "major:minor" items separated by ",". The list ends at the line end, at an
// item that is not two numbers, or when an item is not followed by ",".
std::vector<dev_t> ParseDmDeviceList(const std::string& text);
// The first line of "dmsetup table -j M -m m" for a holder:
// "start count type major:minor start"; nothing unless all six fields parse.
struct DmHolderLine {
  uint64_t count = 0;
  std::string type;
  dev_t lower = 0;
  uint64_t lower_start = 0;
};
std::optional<DmHolderLine> ParseDmHolderTableLine(const std::string& text);

// The device-mapper devices that use the device node at path. False when the
// tool is missing, the path cannot be examined or the listing cannot be run;
// true with the holders otherwise. When one holder is a linear map of a
// virtual disk, true at once with the holders found before it.
bool ListDMHolders(const std::string& path, std::vector<DMHolder>& holders);

// "dmsetup ls --target=multipath": map name and device number per line
// ("name\t(253, 0)" or "name\t(253:0)").
struct MultipathMapLine {
  std::string name;
  unsigned major = 0;
  unsigned minor = 0;
};
std::vector<MultipathMapLine> ParseMultipathList(const std::string& text);

// "dmraid -sa -s -csu,f,t,r": sets, each followed by its subsets.
struct DmraidSetLine {
  unsigned subsets = 0;
  std::string format;
  std::string type;
  std::string name;
};
std::optional<DmraidSetLine> ParseDmraidSetLine(const std::string& line);
struct DmraidSet {
  DmraidSetLine set;
  std::vector<DmraidSetLine> subsets;
};
// Sets in order; a subset line whose own count is not 0, or that does not
// parse, ends the subsets of its set and is used up; a line that does not
// parse where a set is expected ends the list.
std::vector<DmraidSet> ParseDmraidSets(const std::string& text);
// "dmraid -r -cde,r": member device path and set name per line.
std::vector<std::pair<std::string, std::string>> ParseDmraidMembers(const std::string& text);

// "drbdadm sh-udev minor-N": the value of the first "KEY=value" line whose
// key is "disk" in any case; the search ends at a line that is not KEY=value.
std::optional<std::string> ParseDrbdBackingDisk(const std::string& text);

// The DRBD block major found by the last refresh that found one, 0 before.
extern unsigned drbd_major;

// Refill multipath_nodes, multipath_maps, multipath_partitions; dmraid_sets,
// dmraid_members, dmraid_partitions; drbd_backing_disks.
void ProbeMultipath();
void ProbeDmraid();
void ProbeDrbd();

}  // namespace orvik
