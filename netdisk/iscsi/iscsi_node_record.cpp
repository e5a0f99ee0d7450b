// Finding and rewriting open-iscsi node records.
#include "netdisk/iscsi/iscsi_node_record.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "netdisk/common/file_replace.h"

namespace IscsiNodes {

namespace {

constexpr size_t kMaxRecordBytes = 1 << 20;

bool IsFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool FindNodeRecord(const Netdisk::SystemPaths& paths, const std::string& address, unsigned port,
                    const std::string& target, std::string& record_path) {
  record_path.clear();
  if (!IsFolderName(target)) return false;
  const std::string folder = paths.Path(paths.node_dir) + "/" + target;
  const std::string prefix = address + "," + std::to_string(port) + ",";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string candidate = folder + "/" + name;
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      record_path = candidate;
      return true;
    }
    if (S_ISDIR(st.st_mode) && lstat((candidate + "/default").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      record_path = candidate + "/default";
      return true;
    }
  }
  return false;
}

bool SetNodeValue(const std::string& record_path, const std::string& key, const std::string& value) {
  if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return false;
  std::string text;
  if (!Netdisk::ReadWholeFile(record_path, kMaxRecordBytes, text)) return false;
  std::string result;
  bool replaced = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t k = 0;
    while (k < line.size() && IsBlank(line[k])) ++k;
    size_t e = line.find('=', k);
    size_t key_end = e == std::string::npos ? line.size() : e;
    while (key_end > k && IsBlank(line[key_end - 1])) --key_end;
    if (e != std::string::npos && line.compare(k, key_end - k, key) == 0 && key_end - k == key.size()) {
      if (!replaced) result += key + " = " + value + "\n";
      replaced = true;
      continue;
    }
    result += line + "\n";
  }
  if (!replaced) result += key + " = " + value + "\n";
  return Netdisk::ReplaceFile(record_path, result);
}

}  // namespace IscsiNodes
