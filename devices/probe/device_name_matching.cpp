// Device-name matching: recorded disks paired with current disks by path, then by best fit.
#include "devices/probe/device_name_matching.h"

#include <cstdio>
#include <cstring>
#include <set>

#include <orvik/maps.h>
#include <orvik/raid_config.h>

#include "devices/driver/library_state.h"
#include "devices/probe/library_start.h"

namespace orvik {

namespace {

constexpr size_t kMaxInputBytes = size_t{16} << 20;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool ReadWholeFile(FILE* file, std::string& text) {
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (text.size() + got > kMaxInputBytes) return false;
    text.append(buffer, got);
  }
  return true;
}

}  // namespace

std::vector<DeviceRecord> ParseDeviceRecords(const std::string& text) {
  std::vector<DeviceRecord> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    start = end;
    char name[1024];
    unsigned long long size = 0;
    unsigned sector_size = 0;
    int consumed = 0;
    if (sscanf(line.c_str(), "%1023s %llu %u%n", name, &size, &sector_size, &consumed) != 3) break;
    DeviceRecord record;
    record.name = name;
    record.size = size;
    record.sector_size = sector_size;
    record.rest = line.substr(static_cast<size_t>(consumed), 4095);
    records.push_back(std::move(record));
  }
  return records;
}

bool IsSafeDeviceText(const std::string& text, bool is_path) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.' || (is_path && c == '/');
    if (!safe) return false;
  }
  return true;
}

void PairDeviceRecords(const std::vector<DeviceRecord>& records, const std::vector<CurrentDisk>& disks,
                       std::map<std::string, std::string>& result, std::vector<DeviceRecord>& unmatched) {
  std::map<std::string, CurrentDisk> candidates;  // ascending byte order of paths
  for (const CurrentDisk& disk : disks)
    if (IsSafeDeviceText(disk.path, true)) candidates.emplace(disk.path, disk);
  std::vector<const DeviceRecord*> pending;
  for (const DeviceRecord& record : records) {
    if (!IsSafeDeviceText(record.name, false)) {
      unmatched.push_back(record);
      continue;
    }
    auto exact = candidates.find(Trim(record.rest));
    if (exact != candidates.end() && exact->second.sectors == record.size &&
        exact->second.sector_size == record.sector_size) {
      result[record.name] = exact->first;
      candidates.erase(exact);
    } else {
      pending.push_back(&record);
    }
  }
  for (const DeviceRecord* record : pending) {
    auto best = candidates.end();
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      if (it->second.sector_size != record->sector_size || it->second.sectors < record->size) continue;
      if (best == candidates.end() || it->second.sectors < best->second.sectors) best = it;
    }
    if (best == candidates.end()) {
      unmatched.push_back(*record);
      continue;
    }
    result[record->name] = best->first;
    candidates.erase(best);
  }
}

bool MatchDeviceRecords(const char* input, const char* output, const char* unmatched_path,
                        const std::vector<CurrentDisk>& disks) {
  std::string text;
  {
    FILE* in = fopen(input, "re");
    if (!in) return false;
    const bool read = ReadWholeFile(in, text);
    fclose(in);
    if (!read) return false;
  }
  std::map<std::string, std::string> result;
  std::vector<DeviceRecord> unmatched;
  PairDeviceRecords(ParseDeviceRecords(text), disks, result, unmatched);
  FILE* out = fopen(output, "w+e");
  if (!out) return false;
  bool written = true;
  for (const auto& pair : result)
    if (fprintf(out, "%s=\"%s\"\n", pair.first.c_str(), pair.second.c_str()) < 0) written = false;
  if (fclose(out) != 0) written = false;
  if (!written) return false;
  if (unmatched.empty()) return true;
  FILE* rest = fopen(unmatched_path, "w+e");
  if (!rest) return false;
  for (const DeviceRecord& record : unmatched) {
    // The rest brings its line end, except on a last line that had none or
    // a rest cut at its limit: the next record must not run on in that line.
    const bool ended = !record.rest.empty() && record.rest.back() == '\n';
    fprintf(rest, "%s %s%s", record.name.c_str(), record.rest.c_str(), ended ? "" : "\n");
  }
  fclose(rest);
  return false;
}

bool MatchDeviceNames(const std::string& input, const std::string& output, const std::string& unmatched) {
  Common::MutexGuard guard(LibraryMutex);
  if (!EnsureLibraryStarted()) return false;
  std::vector<CurrentDisk> disks;
  const unsigned last = MaxMapIndex(DisksMap);
  for (unsigned index = 1; index <= last; ++index) {
    UnixVolID disk;
    if (!VolIDbyIndex(index, DisksMap, disk)) continue;
    disks.push_back({disk.dev_name, disk.sector_count, disk.GetSectorSize()});
  }
  return MatchDeviceRecords(input.c_str(), output.c_str(), unmatched.c_str(), disks);
}

}  // namespace orvik
