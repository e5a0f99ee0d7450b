// The MD software RAID probe: the /proc/mdstat grammar, the MD caches and member data offsets.
#include "devices/probe/md_probe.h"

#include <sys/sysmacros.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/probe/probe_caches.h"
#include "devices/probe/probe_system.h"
#include <orvik/maps.h>

namespace orvik {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Parses one line (with its line end, when it had one) into an array record.
bool ParseMdstatLine(const std::string& line, MdstatArray& array) {
  if (line.compare(0, 2, "md") != 0) return false;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && !IsSpace(line[i])) ++i;
  if (i == n) return false;  // no white space after the name
  array.name = line.substr(0, i);
  array.partitionable = line.compare(0, 4, "md_d") == 0;
  while (i < n && IsSpace(line[i])) ++i;
  if (i == n || line[i] != ':') return false;
  ++i;
  while (i < n && IsSpace(line[i])) ++i;
  if (line.compare(i, 6, "active") != 0) return false;
  i += 6;
  while (i < n && !IsSpace(line[i])) ++i;  // the rest of the word
  while (i < n && IsSpace(line[i])) ++i;
  // The kernel writes the state of a read-only array as a word of its own
  // between "active" and the level ("(read-only)", "(auto-read-only)"); such
  // an array runs like any other and is recorded with its level and members.
  if (i < n && line[i] == '(') {
    while (i < n && !IsSpace(line[i])) ++i;
    while (i < n && IsSpace(line[i])) ++i;
  }
  const size_t level_start = i;
  while (i < n && !IsSpace(line[i])) ++i;
  if (i == n) return false;  // the line ends right after the level word
  array.level_word = line.substr(level_start, i - level_start);
  array.level_code = MdLevelCode(array.level_word);
  while (i < n && IsSpace(line[i])) ++i;
  for (;;) {
    const size_t token = i;
    while (i < n && !IsSpace(line[i]) && line[i] != '[') ++i;
    if (i == n || line[i] != '[') break;
    const std::string member = line.substr(token, i - token);
    while (i < n && !IsSpace(line[i])) ++i;  // role number and flags
    if (i == n) break;                       // no white space after the token
    while (i < n && IsSpace(line[i])) ++i;
    if (!member.empty()) array.members.push_back(member);
  }
  return !array.members.empty();
}

// The kernel's member state: flags separated by ",", "in_sync" for a member
// whose data are current; "faulty" wins over it.
bool HoldsArrayData(const std::string& state) {
  bool in_sync = false;
  size_t start = 0;
  while (start <= state.size()) {
    size_t end = state.find_first_of(", \t\n", start);
    if (end == std::string::npos) end = state.size();
    const std::string flag = state.substr(start, end - start);
    if (flag == "faulty") return false;
    if (flag == "in_sync") in_sync = true;
    start = end + 1;
  }
  return in_sync;
}

}  // namespace

int32_t MdLevelCode(const std::string& word) {
  static const struct {
    const char* word;
    int32_t code;
  } kLevels[] = {{"linear", 2}, {"raid0", 3}, {"raid1", 4}, {"raid4", 5},
                 {"raid5", 6},  {"raid6", 7}, {"raid10", 8}};
  for (const auto& level : kLevels)
    if (word == level.word) return level.code;
  return 1;
}

std::vector<MdstatArray> ParseMdstat(const std::string& text) {
  std::vector<MdstatArray> arrays;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;  // keep the line end
    MdstatArray array;
    if (ParseMdstatLine(text.substr(start, end - start), array)) arrays.push_back(std::move(array));
    start = end;
  }
  return arrays;
}

void ProbeMdstat() {
  md_members.clear();
  mdp_members.clear();
  md_paths.clear();
  mdp_paths.clear();
  md_levels.clear();
  md_level_names.clear();
  const std::optional<std::string> text = ReadSystemFile("/proc/mdstat");
  if (!text) return;
  for (const MdstatArray& array : ParseMdstat(*text)) {
    const std::string path = "/dev/" + array.name;
    const std::optional<dev_t> key = NodeDeviceNumber(path);
    if (!key) continue;
    for (const std::string& name : array.members) {
      std::string member = std::string(GetDevDirName()) + name;
      if (const std::optional<dev_t> number = NodeDeviceNumber(member)) {
        auto mapper = mapper_paths.find(*number);
        if (mapper != mapper_paths.end()) member = mapper->second;
      }
      (array.partitionable ? mdp_members : md_members).emplace(*key, member);
      (array.partitionable ? mdp_paths : md_paths)[*key] = path;
      md_levels[*key] = array.level_code;
      md_level_names[*key] = array.level_word;
    }
  }
}

bool ReadMdMemberDataOffset(const std::string& array_kernel_name, uint64_t member_device, uint64_t& offset) {
  if (array_kernel_name.empty() || array_kernel_name.find('/') != std::string::npos) return false;
  const std::string md_dir = "/sys/block/" + array_kernel_name + "/md";
  const std::optional<std::vector<std::string>> entries = ListDirectory(md_dir);
  if (!entries) return false;
  for (const std::string& entry : *entries) {
    if (entry.compare(0, 4, "dev-") != 0) continue;
    const std::optional<std::string> dev = ReadSystemFile(md_dir + "/" + entry + "/block/dev", 64);
    unsigned maj = 0, min = 0;
    if (!dev || sscanf(dev->c_str(), "%u:%u", &maj, &min) != 2) continue;
    if (makedev(maj, min) != member_device) continue;
    // A spare, a faulty member or one still being rebuilt lists the array in
    // /proc/mdstat too, but does not hold the array's data.
    if (const std::optional<std::string> state = ReadSystemFile(md_dir + "/" + entry + "/state", 256))
      if (!HoldsArrayData(*state)) return false;
    const std::optional<std::string> value = ReadSystemFile(md_dir + "/" + entry + "/offset", 64);
    uint64_t sectors = 0;
    if (!value || !ParseDecimal(value->substr(0, value->find_last_not_of(" \t\n") + 1), sectors)) return false;
    offset = sectors;
    return true;
  }
  return false;
}

}  // namespace orvik
