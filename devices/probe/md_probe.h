// The MD software RAID probe: /proc/mdstat read into array records and into the MD caches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// One active array line of /proc/mdstat.
struct MdstatArray {
  std::string name;          // "md0", "md_d0"
  bool partitionable = false;  // the name begins with "md_d"
  std::string level_word;    // as the file shows it ("raid1")
  int32_t level_code = 1;    // MdLevelCode(level_word)
  std::vector<std::string> members;  // kernel names, in line order
};

// Level codes: "linear" 2, "raid0" 3, "raid1" 4, "raid4" 5, "raid5" 6,
// "raid6" 7, "raid10" 8, any other word 1.
int32_t MdLevelCode(const std::string& level_word);
constexpr int32_t kMdLevelRaid1 = 4;

// The active arrays of a /proc/mdstat text. A line counts when it begins with
// "md", names the array up to the first blank, then ":" and "active", an
// optional state word in parentheses ("(auto-read-only)") and a level word;
// each following token "name[role]" (with flags after the bracket) is a
// member when white space follows it, so that a last line cut off without
// its line end loses its last member. Lines that do not follow
// this grammar, and arrays without members, give no record.
std::vector<MdstatArray> ParseMdstat(const std::string& text);

// Rebuilds md_members, mdp_members, md_paths, mdp_paths, md_levels and
// md_level_names from /proc/mdstat: an array is keyed by the number of its
// node "/dev/" + name (arrays without a node are left out), a member path is
// the device folder + name, or the "/dev/mapper/" path of a device-mapper
// member (mapper_paths). Runs after the device-mapper probe.
void ProbeMdstat();

// The data offset (sectors) of a member inside an array, from the kernel's
// sysfs entry of the array ("/sys/block/<array>/md/dev-*/offset"); nothing
// when the kernel does not tell, or when the member's "state" there does not
// say "in_sync" or says "faulty" (a spare, a failed or a rebuilding member
// holds no copy of the array's data).
bool ReadMdMemberDataOffset(const std::string& array_kernel_name, uint64_t member_device, uint64_t& offset);

}  // namespace orvik
