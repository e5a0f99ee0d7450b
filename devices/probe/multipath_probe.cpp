// The multipath, dmraid and DRBD probes, and the device-mapper holders of a device.
#include "devices/probe/multipath_probe.h"

#include <sys/sysmacros.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <orvik/maps.h>

#include "devices/probe/dm_probe.h"
#include "devices/probe/probe_caches.h"
#include "devices/probe/probe_system.h"
#include "devices/volid/virtual_disk.h"

namespace orvik {

// Runs the external tools dmsetup, dmraid and drbdadm and turns their text output into the shared
// caches of multipath, dmraid and DRBD devices, which are keyed by device number. The Parse
// functions work on text alone and touch no cache. Each Probe function empties its own caches
// first, so a tool that is missing leaves them empty. ListDMHolders joins two dmsetup calls to
// find the devices stacked on a node, and both ProbeMultipath and ProbeDmraid use it to record
// partitions. ProbeDrbd reads block_majors and partition_devs, so both must be filled before it
// runs.
unsigned drbd_major = 0;

namespace {

constexpr size_t kMaxFieldLength = 1023;

// Text without a line end is returned whole, because find then gives npos and substr takes
// everything.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Reads "digits" at text[i], advancing i; false when there are none or they
// overflow 32 bits.
bool ReadU32At(const std::string& text, size_t& i, unsigned& value) {
  // The start position is kept so that "no digits at all" can be told from the number 0.
  const size_t start = i;
  uint64_t v = 0;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked after each digit, while v is still far below the 64-bit limit, so the product above
    // cannot wrap: 4294967295 passes and 4294967296 fails at its last digit. On this return i has
    // already moved, and value is unchanged.
    if (v > 0xFFFFFFFFull) return false;
    ++i;
  }
  if (i == start) return false;
  value = static_cast<unsigned>(v);
  return true;
}

std::string NumberText(unsigned n) { return std::to_string(n); }

}  // namespace

// Walks the line as number, ":", number, ",". "253:3,253:4" gives two devices, while "253:3,
// 253:4" gives only the first, since a blank after the comma is not a digit. Items read before a
// break are kept.
std::vector<dev_t> ParseDmDeviceList(const std::string& text) {
  std::vector<dev_t> devices;
  const std::string line = FirstLine(text);
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return devices;
  for (;;) {
    unsigned maj = 0, min = 0;
    if (!ReadU32At(line, i, maj) || i >= line.size() || line[i] != ':') break;
    ++i;
    if (!ReadU32At(line, i, min)) break;
    devices.push_back(makedev(maj, min));
    if (i >= line.size() || line[i] != ',') break;
    ++i;
  }
  return devices;
}

// For "0 204800 linear 253:2 63" the result has count 204800, type "linear", lower 253:2 and
// lower_start 63. The first number must parse but is not kept. Words after the fifth are ignored,
// and so are further table lines, so a holder made of several segments is described by its first
// one.
std::optional<DmHolderLine> ParseDmHolderTableLine(const std::string& text) {
  const std::vector<std::string> words = SplitWords(FirstLine(text));
  DmHolderLine line;
  uint64_t start = 0;
  if (words.size() < 5 || !ParseDecimal(words[0], start) || !ParseDecimal(words[1], line.count)) return std::nullopt;
  line.type = words[2];
  const std::optional<dev_t> lower = ParseMajorMinor(words[3]);
  if (!lower || !ParseDecimal(words[4], line.lower_start)) return std::nullopt;
  line.lower = *lower;
  return line;
}

// Found holders are appended and the vector is not cleared, so callers pass an empty one. False
// means that the question could not be answered; true with no holders means that nothing usable
// was found. ProbeMultipath relies on this difference to drop a map.
bool ListDMHolders(const std::string& path, std::vector<DMHolder>& holders) {
  const std::string tool = DmsetupPath();
  if (tool.empty()) return false;
  const std::optional<dev_t> number = NodeDeviceNumber(path);
  if (!number) return false;
  // One call lists the numbers of all users of the device; the extents need a separate "table"
  // call for each of them below.
  const std::optional<std::string> users =
      RunToolOutput({tool, "info", "--noheadings", "-o", "devnos_using_dev", "--columns", "-j",
                     NumberText(major(*number)), "-m", NumberText(minor(*number))});
  if (!users) return false;
  for (dev_t holder : ParseDmDeviceList(*users)) {
    const std::optional<std::string> table =
        RunToolOutput({tool, "table", "-j", NumberText(major(holder)), "-m", NumberText(minor(holder))});
    // A holder whose table cannot be read or parsed is passed over, so that one such device does
    // not hide the others.
    if (!table) continue;
    const std::optional<DmHolderLine> line = ParseDmHolderTableLine(*table);
    if (!line) continue;
    if (IsVirtualDiskDevice(holder).IsEmpty()) return true;  // a linear map of a virtual disk
    holders.push_back({holder, line->count, line->lower_start});
  }
  return true;
}

// Lines without "(" are skipped rather than ending the list, so a message such as "No devices
// found" simply gives no maps. The closing bracket is not checked.
std::vector<MultipathMapLine> ParseMultipathList(const std::string& text) {
  std::vector<MultipathMapLine> maps;
  for (const std::string& line : SplitLines(text)) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty() || words[0].size() > kMaxFieldLength) continue;
    const size_t open = line.find('(');
    if (open == std::string::npos) continue;
    MultipathMapLine map;
    map.name = words[0];
    size_t i = open + 1;
    while (i < line.size() && line[i] == ' ') ++i;
    if (!ReadU32At(line, i, map.major)) continue;
    // Both separators are accepted, so "(253, 0)" and "(253:0)" give the same major 253 and minor
    // 0.
    if (i < line.size() && (line[i] == ',' || line[i] == ':')) ++i;
    else continue;
    while (i < line.size() && line[i] == ' ') ++i;
    if (!ReadU32At(line, i, map.minor)) continue;
    maps.push_back(map);
  }
  return maps;
}

// Splits at the first three commas only, so the name takes the rest of the line, further commas
// included. "2,isw,raid01,isw_x" gives 2 subsets, format "isw", type "raid01" and name "isw_x". An
// empty field makes the whole line fail.
std::optional<DmraidSetLine> ParseDmraidSetLine(const std::string& line) {
  // "%u,%[^,],%[^,],%[^\n]"
  DmraidSetLine set;
  size_t i = 0;
  if (!ReadU32At(line, i, set.subsets) || i >= line.size() || line[i] != ',') return std::nullopt;
  const size_t f = i + 1;
  const size_t f_end = line.find(',', f);
  if (f_end == std::string::npos || f_end == f) return std::nullopt;
  const size_t t_end = line.find(',', f_end + 1);
  if (t_end == std::string::npos || t_end == f_end + 1 || t_end + 1 >= line.size()) return std::nullopt;
  set.format = line.substr(f, f_end - f);
  set.type = line.substr(f_end + 1, t_end - f_end - 1);
  set.name = line.substr(t_end + 1);
  if (set.format.size() > kMaxFieldLength || set.type.size() > kMaxFieldLength || set.name.size() > kMaxFieldLength)
    return std::nullopt;
  return set;
}

std::vector<DmraidSet> ParseDmraidSets(const std::string& text) {
  std::vector<DmraidSet> sets;
  const std::vector<std::string> lines = SplitLines(text);
  size_t i = 0;
  while (i < lines.size()) {
    // The index moves on before the result is tested, so every line is used once and the loop
    // always ends.
    const std::optional<DmraidSetLine> set = ParseDmraidSetLine(lines[i++]);
    if (!set) break;
    DmraidSet entry;
    entry.set = *set;
    // The subset count comes from the tool's text, so the loop is also bounded by the lines that
    // are really there. A set announcing 3 subsets with 2 lines left gets those 2.
    for (unsigned k = 0; k < set->subsets && i < lines.size(); ++k) {
      const std::optional<DmraidSetLine> subset = ParseDmraidSetLine(lines[i++]);
      if (!subset || subset->subsets != 0) break;
      entry.subsets.push_back(*subset);
    }
    // The set is stored even when its subsets ended early, with the ones read so far.
    sets.push_back(std::move(entry));
  }
  return sets;
}

std::vector<std::pair<std::string, std::string>> ParseDmraidMembers(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const std::string& line : SplitLines(text)) {
    const size_t comma = line.find(',');
    // A line without a comma, or with nothing before it, ends the list; pairs read earlier are
    // still returned.
    if (comma == std::string::npos || comma == 0 || comma > kMaxFieldLength) break;
    const std::vector<std::string> rest = SplitWords(line.substr(comma + 1));
    if (rest.empty() || rest[0].size() > kMaxFieldLength) break;
    members.emplace_back(line.substr(0, comma), rest[0]);
  }
  return members;
}

std::optional<std::string> ParseDrbdBackingDisk(const std::string& text) {
  for (const std::string& line : SplitLines(text)) {
    const size_t eq = line.find('=');
    // The key may have at most 63 characters and the value at least one. A line such as "KEY="
    // ends the search, even if a "disk" line follows it.
    if (eq == std::string::npos || eq == 0 || eq > 63 || eq + 1 >= line.size()) break;
    const std::string key = line.substr(0, eq);
    const std::vector<std::string> value = SplitWords(line.substr(eq + 1));
    if (value.empty()) break;
    if (strcasecmp(key.c_str(), "disk") == 0) return value[0].substr(0, 4090);
  }
  return std::nullopt;
}

void ProbeMultipath() {
  multipath_nodes.clear();
  multipath_maps.clear();
  multipath_partitions.clear();
  const std::string tool = DmsetupPath();
  if (tool.empty()) return;
  const std::optional<std::vector<std::string>> entries = ListDirectory("/dev/mpath");
  if (!entries) return;
  // Collects the block nodes of the folder, whole maps and partitions alike; is_MultipathPartition
  // later tells them apart by leaving out those in multipath_maps.
  for (const std::string& name : *entries)
    if (const std::optional<dev_t> number = BlockNodeNumber("/dev/mpath/" + name)) multipath_nodes.insert(*number);
  const std::optional<std::string> list = RunToolOutput({tool, "ls", "--target=multipath"});
  if (!list) {
    // Without the map list, whole maps could not be told from partitions, so the nodes gathered
    // above are dropped too.
    multipath_nodes.clear();
    return;
  }
  for (const MultipathMapLine& map : ParseMultipathList(*list)) {
    // The name becomes part of a path, and a "/" in it would lead out of the mpath folder.
    if (map.name.find('/') != std::string::npos) continue;
    const std::string path = std::string(GetDevDirName()) + "mpath/" + map.name;
    const std::optional<dev_t> number = NodeDeviceNumber(path);
    // The node must carry the number the tool printed for this map; a node left from another map
    // would otherwise be recorded under the wrong device.
    if (!number || *number != makedev(map.major, map.minor)) continue;
    std::vector<DMHolder> holders;
    if (!ListDMHolders(path, holders)) {
      multipath_nodes.erase(*number);
      continue;
    }
    // Keyed by the holder, that is the partition, not by the map, since
    // SetMultipathPartitionExtent looks up the partition's own number.
    for (const DMHolder& holder : holders) multipath_partitions[holder.device] = {holder.count, holder.start};
    multipath_maps[*number] = path;
  }
}

void ProbeDmraid() {
  dmraid_sets.clear();
  dmraid_members.clear();
  dmraid_partitions.clear();
  // The sets are device-mapper maps: without the driver there are none.
  if (!DeviceMapperPresent()) return;
  const std::string tool = FindProbeTool("dmraid");
  if (tool.empty()) return;
  const std::optional<std::string> sets = RunToolOutput({tool, "-sa", "-s", "-csu,f,t,r"});
  if (!sets) return;
  const std::string mapper = std::string(GetDevDirName()) + "mapper/";
  for (const DmraidSet& entry : ParseDmraidSets(*sets)) {
    // Stays empty when the set has no usable node. Its subsets are still examined in that case.
    std::optional<dev_t> set_number;
    if (entry.set.name.find('/') == std::string::npos) set_number = NodeDeviceNumber(mapper + entry.set.name);
    if (set_number) {
      // Format and type are joined without a separator, and SetDMRaidSetInfo later shows the
      // result as the model: "isw" and "mirror" become "iswmirror".
      dmraid_sets[*set_number] = entry.set.format + entry.set.type;
      std::vector<DMHolder> holders;
      if (ListDMHolders(mapper + entry.set.name, holders))
        for (const DMHolder& holder : holders) dmraid_partitions[holder.device] = {holder.count, holder.start};
    }
    for (const DmraidSetLine& subset : entry.subsets) {
      if (subset.name.find('/') != std::string::npos) continue;
      const std::optional<dev_t> number = NodeDeviceNumber(mapper + subset.name);
      if (!number) continue;
      dmraid_members.insert(*number);
      std::vector<DMHolder> holders;
      // The set itself is built on its subsets and so appears among their holders. It is left out
      // here, because it is the usable disk and not a member.
      if (ListDMHolders(mapper + subset.name, holders))
        for (const DMHolder& holder : holders)
          if (!set_number || holder.device != *set_number) dmraid_members.insert(holder.device);
    }
  }
  const std::optional<std::string> members = RunToolOutput({tool, "-r", "-cde,r"});
  if (!members) return;
  // Adds the raw member disks to the subsets already in dmraid_members. A member counts only when
  // the tool succeeds for its set name.
  for (const auto& member : ParseDmraidMembers(*members)) {
    // The set name reaches the tool as one argument, whatever it holds.
    if (RunToolStatus({tool, "-s", member.second}) != 0) continue;
    if (const std::optional<dev_t> number = NodeDeviceNumber(member.first)) dmraid_members.insert(*number);
  }
}

void ProbeDrbd() {
  drbd_backing_disks.clear();
  auto found = block_majors.find("drbd");
  if (found == block_majors.end()) return;
  // Assigned only when the driver is listed, so an earlier value outlives a refresh without DRBD,
  // although the backing disks were cleared.
  drbd_major = found->second;
  const std::string tool = FindProbeTool("drbdadm");
  if (tool.empty()) return;
  for (const auto& partition : partition_devs) {
    // partition_devs holds devices of many drivers; only those with the DRBD major have a
    // "minor-N" resource to ask about.
    if (major(partition.second) != drbd_major) continue;
    const std::optional<std::string> out =
        RunToolOutput({tool, "sh-udev", "minor-" + NumberText(minor(partition.second))});
    if (!out) continue;
    const std::optional<std::string> disk = ParseDrbdBackingDisk(*out);
    if (!disk) continue;
    // The tool's value is taken relative to "/dev/": "sda3" is looked up as "/dev/sda3". The
    // backing disk is stored, not the DRBD device on top of it.
    if (const std::optional<dev_t> number = NodeDeviceNumber("/dev/" + *disk)) drbd_backing_disks.insert(*number);
  }
}

}  // namespace orvik
