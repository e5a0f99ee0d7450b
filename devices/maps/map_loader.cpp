// Loading a map from /proc/partitions and merging it into the current one by device and place.
//
// This loader knows whole disks and partitions; discovery of the storage
// stacks, CD-ROM and floppy drives and device identification build on it.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/startup.h>

#include "devices/maps/library_state.h"
#include "devices/maps/partition_names.h"
#include "devices/maps/quensa_record.h"
#include "devices/volid/device_hooks.h"

namespace orvik {

namespace {

uint32_t LogicalSectorSize(const std::string& name) {
  std::ifstream in("/sys/class/block/" + name + "/queue/logical_block_size");
  unsigned long size = 0;
  if (in >> size && size >= 512 && size <= 65536 && (size & (size - 1)) == 0) return static_cast<uint32_t>(size);
  return 512;
}

// One line of /proc/partitions: "major minor blocks name".
bool ParsePartitionsLine(const char* line, unsigned& major, unsigned& minor, uint64_t& blocks, std::string& name) {
  char* end = nullptr;
  const char* at = line;
  const unsigned long ma = strtoul(at, &end, 0);
  if (end == at) return false;
  at = end;
  const unsigned long mi = strtoul(at, &end, 0);
  if (end == at) return false;
  at = end;
  const unsigned long long b = strtoull(at, &end, 0);
  if (end == at) return false;
  at = end;
  while (*at == ' ' || *at == '\t') ++at;
  if (strstr(at, "marvdev") != nullptr || strstr(at, "quensadev") != nullptr) return false;
  const size_t len = strcspn(at, " \t\r\n");
  if (len == 0 || len > 255 || ma > UINT32_MAX || mi > UINT32_MAX) return false;
  major = static_cast<unsigned>(ma);
  minor = static_cast<unsigned>(mi);
  blocks = b;
  name.assign(at, len);
  return true;
}

std::vector<UnixVolID> ReadFreshList(mtypes t, bool& readable) {
  std::vector<UnixVolID> list;
  FILE* f = fopen("/proc/partitions", "re");
  readable = f != nullptr;
  if (f == nullptr) return list;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    // A line longer than the buffer continues in the next piece, which does
    // not parse as a line of its own.
    unsigned major, minor;
    uint64_t blocks;
    std::string name;
    if (!ParsePartitionsLine(line, major, minor, blocks, name)) continue;
    const std::string path = std::string(GetDevDirName()) + name;
    const bool disk = GetDeviceHooks().is_disk(major, minor, path);
    if (disk != (t == DisksMap)) continue;
    UnixVolID e(major, minor);
    e.dev_name = path;
    e.human_name = name;
    e.media_level = disk ? 0 : 1;
    e.sector_size = LogicalSectorSize(name);
    if (disk) {
      e.start_sector = 0;
      e.sector_count = blocks * 2;
    } else {
      e.sector_count = blocks;
      QueryDeviceInformation(major, minor, e.start_sector, e.sector_count);
    }
    list.push_back(e);
  }
  fclose(f);
  return list;
}

VolIDMap& Target(mtypes t) { return t == DisksMap ? disks_ids : vols_ids; }

bool SameNumbers(const UnixVolID& a, const UnixVolID& b) { return a.major == b.major && a.minor == b.minor; }

// Moves the first matching (fresh, current) pair into result under the
// current index, again and again until no pair matches.
template <typename Match>
void MergeMatches(VolIDMap& current, VolIDMap& fresh, VolIDMap& result, Match match) {
  bool merged = true;
  while (merged && !current.empty() && !fresh.empty()) {
    merged = false;
    for (auto f = fresh.begin(); f != fresh.end() && !merged; ++f) {
      for (auto c = current.begin(); c != current.end(); ++c) {
        if (!match(c->second, f->second)) continue;
        result.emplace(c->first, std::move(f->second));
        current.erase(c);
        fresh.erase(f);
        merged = true;
        break;
      }
    }
  }
}

unsigned NextIndex(const VolIDMap& map) { return map.empty() ? 1 : map.rbegin()->first + 1; }

// Left-over entries: fresh ones get new indexes; the current ones are gone
// from the system, so their open devices are closed and their records of
// open devices dropped (a vanished device must not stay open).
void PlaceLeftOvers(VolIDMap& current, VolIDMap& fresh, VolIDMap& result, unsigned next) {
  for (auto& kv : fresh) result.emplace(next++, std::move(kv.second));
  for (auto& kv : current) {
    kv.second.ReleaseResources();
    resources.EraseUnixVolIDResources(static_cast<int>(kv.second.major), static_cast<int>(kv.second.minor));
  }
  current.clear();
  fresh.clear();
}

}  // namespace

bool LoadMaps(mtypes t) {
  if (GetGlobQuensaFD() == -1) return true;
  bool readable = false;
  std::vector<UnixVolID> list = ReadFreshList(t, readable);
  if (!readable) return false;
  VolIDMap& target = Target(t);
  if (!list.empty() && target.empty()) {
    std::stable_sort(list.begin(), list.end(),
                     [](const UnixVolID& a, const UnixVolID& b) { return strcmp(a.dev_name.c_str(), b.dev_name.c_str()) < 0; });
  }
  VolIDMap fresh;
  unsigned index = 0;
  for (UnixVolID& e : list) fresh.emplace(++index, std::move(e));
  if (target.empty() || fresh.empty()) {
    if (!target.empty()) {
      VolIDMap none;
      PlaceLeftOvers(target, none, fresh, 1);
    }
    target = std::move(fresh);
    return true;
  }
  return t == DisksMap ? RefreshDisksMap(target, fresh) : RefreshVolsMap(target, fresh);
}

bool RefreshDisksMap(VolIDMap& current, VolIDMap& fresh) {
  const unsigned next = NextIndex(current);
  VolIDMap result;
  MergeMatches(current, fresh, result, [](const UnixVolID& c, const UnixVolID& f) {
    return SameNumbers(c, f) && c.sector_count == f.sector_count;
  });
  PlaceLeftOvers(current, fresh, result, next);
  current = std::move(result);
  return true;
}

bool RefreshVolsMap(VolIDMap& current, VolIDMap& fresh) {
  const unsigned next = NextIndex(current);
  FixupCreated(current, fresh);
  VolIDMap result;
  MergeMatches(current, fresh, result, [](const UnixVolID& c, const UnixVolID& f) {
    if (c.excluded || c.placeholder) return false;
    if (c.start_sector != f.start_sector || c.sector_count != f.sector_count) return false;
    if (SameNumbers(c, f)) return true;
    unsigned dc = 0, df = 0;
    return DiskIndexbyPart(c, dc) && DiskIndexbyPart(f, df) && dc == df;
  });
  PlaceLeftOvers(current, fresh, result, next);
  current = std::move(result);
  for (auto& kv : current) {
    unsigned disk_index = 0;
    UnixVolID disk;
    if (DiskIndexbyPart(kv.second, disk_index) && VolIDbyIndex(disk_index, DisksMap, disk) &&
        disk.removable_candidate && disk.removable) {
      kv.second.removable_candidate = 1;
      kv.second.removable = 1;
    }
  }
  return true;
}

void FixupCreated(VolIDMap& current, const VolIDMap& fresh) {
  if (current.empty() || fresh.empty()) return;
  for (auto& kv : current) {
    UnixVolID& p = kv.second;
    if (!p.placeholder) continue;
    unsigned disk_index = 0;
    UnixVolID disk;
    if (!IndexbyDev(p, DisksMap, disk_index) || !VolIDbyIndex(disk_index, DisksMap, disk)) continue;
    const std::string base = DiskBaseName(disk);
    if (base.empty()) continue;
    for (const auto& f : fresh) {
      if (IsDiskOrPartitionOf(base, f.second.dev_name) && f.second.start_sector == p.start_sector &&
          f.second.sector_count == p.sector_count) {
        p = f.second;
        break;
      }
    }
  }
}

}  // namespace orvik
