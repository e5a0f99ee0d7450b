// The device-mapper probe: dmsetup table and info output, the DM caches and linear holders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <orvik/error.h>

#include "devices/probe/probe_caches.h"
#include "devices/volid/virtual_disk.h"

namespace orvik {

// One line of "dmsetup table": "name: start length type args".
struct DmTableLine {
  std::string name;
  uint64_t start = 0;
  uint64_t length = 0;
  std::string type;
  std::vector<std::string> args;  // the words after the type
};

// The lines of "dmsetup table" output; lines that do not give a name, two
// numbers and a type word are skipped.
std::vector<DmTableLine> ParseDmTable(const std::string& text);

// What one table line says about its map.
struct DmLineTargets {
  std::vector<DMSegment> segments;
  std::optional<dev_t> alias;              // snapshot-origin and snapshot maps
  std::vector<dev_t> snapshot_components;  // origin and store of a snapshot
};
// Interprets a line by its type: "linear" one segment; "striped" one per
// stripe, each with its share of the line (length / stripes); "mirror" (log
// "core" or "disk") one per leg with the whole length; "snapshot-origin" and
// "snapshot" the alias (and the snapshot's two parts). Words that do not
// parse end the line; segments already found stay.
DmLineTargets InterpretDmTableLine(const DmTableLine& line);

// "major:minor" as dmsetup prints device numbers.
std::optional<dev_t> ParseMajorMinor(const std::string& word);
// The "Major, minor:" line of "dmsetup info" output.
std::optional<dev_t> ParseDmInfoMajorMinor(const std::string& text);

// The path of the dmsetup tool; empty when it is not found or the system has
// no /dev/mapper folder (no maps, and the tool would make one).
std::string DmsetupPath();

// The device number that "dmsetup info" reports for a node path or map name:
// the empty error on success, 0x59000a when the tool cannot be run, 0x590005
// when its output has no "Major, minor:" line.
Common::Error DmInfoDevice(const std::string& node, dev_t& device);

// Rebuilds mapper_paths, dm_names, dm_segments, dm_aliases and
// snapshot_components from /dev/mapper and "dmsetup table".
void ProbeDeviceMapper();

// A linear map and the linear maps stacked on it.
struct LinearHolder {
  dev_t device = 0;   // the map
  dev_t lower = 0;    // the device it lies on
  std::string path;   // "/dev/mapper/" + name
  std::vector<LinearHolder> holders;
};
// Underlying device -> the linear maps on it, in table order (holder lists
// empty). A map with several linear lines on one device is listed once per line.
using LinearHolderTable = std::map<dev_t, std::vector<LinearHolder>>;

LinearHolderTable ReadLinearHolderTable();
// The table built from "dmsetup table" output; map numbers come from info.
LinearHolderTable BuildLinearHolderTable(const std::string& table_text,
                                         Common::Error (*info)(const std::string&, dev_t&));
// Fills the record's holders from the table to any depth. A stack that loops
// back on itself or grows past 64 levels is cut there, and the whole tree
// holds at most 4096 records.
void FillLinearHolders(const LinearHolderTable& table, LinearHolder& record);
std::vector<LinearHolder> GetLinearHolders(dev_t device);

// The entries behind the virtual-disk checks (GetVirtualDiskHooks): the first
// linear map with the device number, in key order of the devices below and
// then in table order; and the number dmsetup info reports for a map name.
std::optional<LinearMap> FindLinearMapByDevice(dev_t device);
std::optional<dev_t> FindDmDeviceByName(const std::string& name);

}  // namespace orvik
