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

bool SetNodeValues(const std::string& record_path, const std::vector<NodeValue>& values) {
  for (const NodeValue& v : values)
    if (v.value && v.value->find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return false;
  std::string text;
  if (!Netdisk::ReadWholeFile(record_path, kMaxRecordBytes, text)) return false;
  std::string result;
  std::vector<bool> written(values.size(), false);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t k = 0;
    while (k < line.size() && IsBlank(line[k])) ++k;
    const size_t e = line.find('=', k);
    size_t key_end = e == std::string::npos ? line.size() : e;
    while (key_end > k && IsBlank(line[key_end - 1])) --key_end;
    size_t match = values.size();
    for (size_t i = 0; e != std::string::npos && i < values.size(); ++i)
      if (key_end - k == values[i].key.size() && line.compare(k, key_end - k, values[i].key) == 0) match = i;
    if (match == values.size()) {
      result += line + "\n";
      continue;
    }
    // The first line of a key takes its new value; later ones go.
    if (!written[match] && values[match].value) result += values[match].key + " = " + *values[match].value + "\n";
    written[match] = true;
  }
  for (size_t i = 0; i < values.size(); ++i)
    if (!written[i] && values[i].value) result += values[i].key + " = " + *values[i].value + "\n";
  return Netdisk::ReplaceFile(record_path, result);
}

}  // namespace IscsiNodes
