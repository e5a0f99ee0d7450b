// The LVM and PowerPath probes: the tools' listings parsed into the caches and the LVM inventory.
#include "devices/probe/lvm_probe.h"

#include <sys/sysmacros.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <orvik/maps.h>

#include "devices/probe/library_start.h"
#include "devices/probe/probe_caches.h"
#include "devices/probe/probe_system.h"
#include "devices/probe/stack_presence.h"

namespace orvik {

namespace {

// Accepts a whole decimal word, also a negative one such as "-1"; an empty word, "12a" or an
// overflow gives false and leaves value alone. errno is cleared first because strtoll does not
// reset it on success.
bool ParseSigned(const std::string& word, int64_t& value) {
  if (word.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(word.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || end == word.c_str()) return false;
  value = v;
  return true;
}

// The range also makes the later casts to unsigned lossless.
bool IsNumber32(int64_t v) { return v >= 0 && v <= 0x7FFFFFFF; }

}  // namespace

std::vector<std::pair<unsigned, unsigned>> ParseLvsKernelNumbers(const std::string& text) {
  std::vector<std::pair<unsigned, unsigned>> numbers;
  for (const std::string& line : SplitLines(text)) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty()) continue;
    int64_t maj = 0, min = 0;
    // A line that is not two numbers ends the list, while an inactive volume is only passed over:
    // "253 0", "-1 -1", "253 2" gives two pairs.
    if (words.size() < 2 || !ParseSigned(words[0], maj) || !ParseSigned(words[1], min)) break;
    if (!IsNumber32(maj) || !IsNumber32(min)) continue;  // an inactive volume
    numbers.emplace_back(static_cast<unsigned>(maj), static_cast<unsigned>(min));
  }
  return numbers;
}

std::vector<PhysicalVolumeRecord> ParsePvsListing(const std::string& text) {
  std::vector<PhysicalVolumeRecord> records;
  for (const std::string& line : SplitLines(text)) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.size() < 2) break;
    if (words.size() == 2) continue;  // outside any group
    // The tool prints name, uuid, group, but the record holds uuid, path, vg. The values are
    // assigned by position, so reordering the struct's fields would mix them up.
    records.push_back({words[1], words[0], words[2]});
  }
  return records;
}

std::vector<LogicalVolumeRecord> ParseLvsListing(const std::string& text) {
  std::vector<LogicalVolumeRecord> records;
  for (const std::string& line : SplitLines(text)) {
    const std::vector<std::string> words = SplitWords(line);
    LogicalVolumeRecord record;
    if (words.size() < 5 || !ParseSigned(words[2], record.major) || !ParseSigned(words[3], record.minor)) break;
    record.name = words[0];
    record.vg = words[1];
    // In "-wi-a-----" the character at index 4 is the state. The size test keeps a shorter word
    // from being read past its end.
    record.active = words[4].size() >= 5 && words[4][4] == 'a';
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> ParsePowermtPaths(const std::string& text) {
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(text)) {
    const std::vector<std::string> words = SplitWords(line);
    // The digit test turns away signed numbers, which ParseSigned would accept. The cast is needed
    // because isdigit is undefined for negative char values.
    if (words.size() < 3 || !isdigit(static_cast<unsigned char>(words[0][0]))) continue;
    int64_t number = 0;
    if (!ParseSigned(words[0], number) || number < 0) continue;
    names.push_back(words[2]);
  }
  return names;
}

// Finds the name by its text and not by its column, unlike ParsePowermtPaths: "3 lpfc sdc FA"
// gives "sdc". Path lines without "sd" are left out.
std::vector<std::string> ParsePowermtNativeNames(const std::string& text) {
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(text)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || !isdigit(static_cast<unsigned char>(line[i]))) continue;
    const size_t sd = line.find("sd");
    if (sd == std::string::npos) continue;
    const size_t end = line.find_first_of(" \t\r", sd);
    names.push_back(line.substr(sd, end == std::string::npos ? std::string::npos : end - sd));
  }
  return names;
}

// Both caches are emptied first, so every early return leaves them empty. They are filled together
// or not at all: when the second listing fails, the volumes from the first are dropped.
void ProbeLVM() {
  lvm_logical_volumes.clear();
  lvm_physical_volumes.clear();
  // Logical volumes are device-mapper maps: without the driver there are none.
  if (!DeviceMapperPresent()) return;
  // No label on any device: both listings would be empty.
  if (NoLvmPhysicalVolumes()) return;
  const std::string tool = FindProbeTool("lvm");
  if (tool.empty()) return;
  const std::optional<std::string> lvs =
      RunToolOutput({tool, "lvs", "--noheadings", "-o", "lv_kernel_major,lv_kernel_minor"});
  if (!lvs) return;
  for (const auto& number : ParseLvsKernelNumbers(*lvs)) lvm_logical_volumes.insert(makedev(number.first, number.second));
  const std::optional<std::string> vgs = RunToolOutput({tool, "vgs", "--noheadings", "-o", "pv_name"});
  if (!vgs) {
    lvm_logical_volumes.clear();
    return;
  }
  for (const std::string& word : SplitWords(*vgs)) {
    if (word.size() > 1023) continue;
    // Words that do not lead to a device node are dropped here. The cache maps the number back to
    // the path as the tool printed it.
    if (const std::optional<dev_t> number = NodeDeviceNumber(word)) lvm_physical_volumes[*number] = word;
  }
}

void ProbePowerPath() {
  powerpath_paths.clear();
  const std::string tool = FindProbeTool("powermt");
  if (tool.empty()) return;
  const std::optional<std::string> out = RunToolOutput({tool, "display", "dev=all"});
  if (!out) return;
  for (const std::string& name : ParsePowermtPaths(*out)) {
    if (name.find('/') != std::string::npos) continue;  // a kernel name, never a path
    // The tool gives bare names such as "sdc", so the device directory is put in front before the
    // lookup.
    if (const std::optional<dev_t> number = NodeDeviceNumber(std::string(GetDevDirName()) + name))
      powerpath_paths.insert(*number);
  }
}

// valid can be false while the maps hold data: when only the lvs listing fails, physical volumes
// and MD members are still filled in.
RaidConfigContext::RaidConfigContext() { valid = ReadLVMInventory(*this); }

// Adds to the context without clearing it. The MD part reads the MD caches as they stand, so they
// must have been filled before this call.
void FillLVMInventory(RaidConfigContext& context, const std::string& pvs_text, const std::string& lvs_text) {
  for (const PhysicalVolumeRecord& record : ParsePvsListing(pvs_text)) {
    const std::optional<dev_t> number = NodeDeviceNumber(record.path);
    if (!number) continue;
    PhysicalVolumeRecord& stored = context.physical_volumes[*number];
    stored = record;
    // The group index and active_volumes point into the maps of the same context. std::map
    // elements do not move on insertion, so the pointers hold as long as the elements are not
    // erased; a copied context would point into the old one.
    context.volumes_by_group.emplace(record.vg, &stored);
  }
  for (const LogicalVolumeRecord& record : ParseLvsListing(lvs_text)) {
    LogicalVolumeRecord& stored = context.logical_volumes[LogicalVolumeKey(record.vg, record.name)];
    stored = record;
    // A volume can be marked active and still lack usable numbers; it then stays in
    // logical_volumes only.
    if (record.active && IsNumber32(record.major) && IsNumber32(record.minor))
      context.active_volumes[makedev(static_cast<unsigned>(record.major), static_cast<unsigned>(record.minor))] = &stored;
  }
  // Turns array-to-member into member-to-array: member /dev/sda1 (8:1) of md0 gives 8:1 ->
  // "/dev/md0". An array without a recorded path gives an empty string, so membership still shows.
  // The partitionable arrays below work the same way.
  for (const auto& member : md_members) {
    if (const std::optional<dev_t> number = NodeDeviceNumber(member.second)) {
      auto path = md_paths.find(member.first);
      context.md_member_arrays[*number] = path == md_paths.end() ? std::string() : path->second;
    }
  }
  for (const auto& member : mdp_members) {
    if (const std::optional<dev_t> number = NodeDeviceNumber(member.second)) {
      auto path = mdp_paths.find(member.first);
      context.mdp_member_arrays[*number] = path == mdp_paths.end() ? std::string() : path->second;
    }
  }
}

bool ReadLVMInventory(RaidConfigContext& context) {
  if (!EnsureLibraryStarted()) return false;
  context.lvm_tool = FindProbeTool("lvm");
  if (context.lvm_tool.empty()) return false;
  context.disk_counter = 0;
  // The column order here and in the lvs call must match ParsePvsListing and ParseLvsListing,
  // which read the fields by position.
  const std::optional<std::string> pvs = RunToolOutput({context.lvm_tool, "pvs", "-o", "name,uuid,vg_name", "--nohead"});
  if (!pvs) return false;
  const std::optional<std::string> lvs =
      RunToolOutput({context.lvm_tool, "lvs", "-o", "name,vg_name,lv_kernel_major,lv_kernel_minor,attr",
                     "--separator", " ", "--noheadings"});
  if (!lvs) {
    FillLVMInventory(context, *pvs, "");
    return false;
  }
  FillLVMInventory(context, *pvs, *lvs);
  return true;
}

}  // namespace orvik
