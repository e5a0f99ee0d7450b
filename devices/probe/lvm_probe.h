// The LVM and PowerPath probes and the LVM inventory of the RAID configuration document.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvik {

// Parsers of the LVM tool's listings.
// "lvs --noheadings -o lv_kernel_major,lv_kernel_minor": the numbers of the
// active volumes (pairs with a negative number, inactive volumes, are left
// out); the list ends at the first line that is not two numbers.
std::vector<std::pair<unsigned, unsigned>> ParseLvsKernelNumbers(const std::string& text);

struct PhysicalVolumeRecord {
  std::string uuid;
  std::string path;
  std::string vg;
};
struct LogicalVolumeRecord {
  std::string name;
  std::string vg;
  bool active = false;
  int64_t major = -1;
  int64_t minor = -1;
};
// "pvs -o name,uuid,vg_name --nohead": physical volumes in a group. A line of
// two words (outside any group) is skipped; a line of fewer ends the list.
std::vector<PhysicalVolumeRecord> ParsePvsListing(const std::string& text);
// "lvs -o name,vg_name,lv_kernel_major,lv_kernel_minor,attr --separator ' '
// --noheadings": every volume; active when the attribute's fifth character
// is 'a'. The list ends at the first line without all five fields.
std::vector<LogicalVolumeRecord> ParseLvsListing(const std::string& text);

// "powermt display dev=all": the native path names of the lines that begin
// with a path number ("%u %s %s", the third field).
std::vector<std::string> ParsePowermtPaths(const std::string& text);
// "powermt display dev=NAME": per path line (first non-blank a digit) the
// text from its first "sd" to the next blank.
std::vector<std::string> ParsePowermtNativeNames(const std::string& text);

// Refill lvm_logical_volumes and lvm_physical_volumes, and powerpath_paths.
void ProbeLVM();
void ProbePowerPath();

// A logical volume by its group and its own name. Both names may hold "-",
// so the text group + "-" + volume names two volumes alike (group "a-b" with
// "c", group "a" with "b-c"); the pair keeps them apart. Keys sort by that
// text, then by group name.
using LogicalVolumeKey = std::pair<std::string, std::string>;  // (group, volume)
struct LogicalVolumeKeyOrder {
  bool operator()(const LogicalVolumeKey& a, const LogicalVolumeKey& b) const {
    const int text = (a.first + "-" + a.second).compare(b.first + "-" + b.second);
    return text != 0 ? text < 0 : a.first < b.first;
  }
};

// The LVM and MD facts one RAID configuration document is written from.
struct RaidConfigContext {
  RaidConfigContext();  // reads the inventory; valid tells whether it ran
  RaidConfigContext(const RaidConfigContext&) = delete;
  RaidConfigContext& operator=(const RaidConfigContext&) = delete;

  std::string lvm_tool;
  uint32_t disk_counter = 0;
  std::map<dev_t, std::string> md_member_arrays;   // member -> its array's path
  std::map<dev_t, std::string> mdp_member_arrays;  // member -> its partitionable array's path
  std::map<std::string, std::string> names;        // device path -> document name
  std::map<LogicalVolumeKey, LogicalVolumeRecord, LogicalVolumeKeyOrder> logical_volumes;
  std::map<dev_t, const LogicalVolumeRecord*> active_volumes;
  std::set<LogicalVolumeKey> done_volumes;
  std::set<dev_t> done_arrays;
  std::set<dev_t> done_disks;
  std::map<dev_t, PhysicalVolumeRecord> physical_volumes;
  std::multimap<std::string, const PhysicalVolumeRecord*> volumes_by_group;
  bool valid = false;

 private:
  struct NoInventory {};
  explicit RaidConfigContext(NoInventory) {}
  friend struct RaidConfigContextForTesting;
};

// Fills the context from the lvm tool and the MD caches. False when the
// library cannot be initialised, the tool is missing or a listing cannot run.
bool ReadLVMInventory(RaidConfigContext& context);
// The same from the listings' texts (for tests and for ReadLVMInventory).
void FillLVMInventory(RaidConfigContext& context, const std::string& pvs_text, const std::string& lvs_text);

}  // namespace orvik
