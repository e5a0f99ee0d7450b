// The disk and volume maps, the open-device container and the lookups between indexes, numbers and names.
#include <orvik/maps.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "devices/driver/library_state.h"
#include "devices/maps/partition_names.h"

namespace orvik {

// Construction order matters: the container outlives the maps that refer to it.
UnixVolIDResourcesContainer resources;
VolIDMap vols_ids;
VolIDMap disks_ids;
std::map<std::string, std::string> mount_points;

namespace {

VolIDMap& MapOf(mtypes t) { return t == DisksMap ? disks_ids : vols_ids; }

bool SameNumbers(const UnixVolID& a, const UnixVolID& b) {
  return a.GetMajor() == b.GetMajor() && a.GetMinor() == b.GetMinor();
}

dev_t DeviceNumber(const UnixVolID& vol) { return makedev(vol.GetMajor(), vol.GetMinor()); }

template <typename Match>
bool FirstIndex(mtypes t, unsigned& index, Match match) {
  index = 0;
  for (const auto& [i, vol] : MapOf(t)) {
    if (match(vol)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool KnownToSysfs(dev_t dev) {
  struct stat st;
  const std::string node = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  return stat(node.c_str(), &st) == 0;
}

}  // namespace

void AddToMap(const UnixVolID& vol, mtypes t, unsigned& index) {
  VolIDMap& map = MapOf(t);
  index = map.empty() ? 1 : map.rbegin()->first + 1;
  map.emplace(index, vol);
}

void RemoveFromMap(unsigned index, mtypes t) { MapOf(t).erase(index); }

bool UpdateMapItem(const UnixVolID& vol, mtypes t, unsigned index) {
  VolIDMap& map = MapOf(t);
  auto it = map.find(index);
  if (it == map.end()) return false;
  it->second = vol;
  return true;
}

bool VolIDbyIndex(unsigned index, mtypes t, UnixVolID& out) {
  const VolIDMap& map = MapOf(t);
  auto it = map.find(index);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

unsigned MaxMapIndex(mtypes t) {
  const VolIDMap& map = MapOf(t);
  return map.empty() ? 0 : map.rbegin()->first;
}

bool IndexbyDev(const UnixVolID& key, mtypes t, unsigned& index) {
  return FirstIndex(t, index, [&](const UnixVolID& vol) { return SameNumbers(vol, key); });
}

bool IndexbyHuman(const UnixVolID& key, mtypes t, unsigned& index) {
  return FirstIndex(t, index, [&](const UnixVolID& vol) { return vol.human_name == key.human_name; });
}

bool IndexbyDevName(const UnixVolID& key, mtypes t, unsigned& index) {
  return FirstIndex(t, index, [&](const UnixVolID& vol) { return vol.dev_name == key.dev_name; });
}

bool FindDiskByPartitionDev(const UnixVolID& part, unsigned& index) {
  const dev_t dev = DeviceNumber(part);
  // The device may be a disk itself.
  if (FirstIndex(DisksMap, index, [&](const UnixVolID& disk) { return DeviceNumber(disk) == dev; })) return true;
  if (const auto parent = SysfsParentDevice(dev)) {
    return FirstIndex(DisksMap, index, [&](const UnixVolID& disk) { return DeviceNumber(disk) == *parent; });
  }
  if (KnownToSysfs(dev)) return false;  // a whole device that is not in the map
  // The kernel does not know the device: within its major, the partition
  // lies on the nearest disk below it.
  index = 0;
  dev_t best = 0;
  for (const auto& [i, disk] : disks_ids) {
    const dev_t d = DeviceNumber(disk);
    if (disk.GetMajor() != part.GetMajor() || d > dev) continue;
    if (index == 0 || dev - d < dev - best) {
      index = i;
      best = d;
    }
  }
  return index != 0;
}

bool DiskIndexbyPart(const UnixVolID& part, unsigned& index) {
  index = 0;
  if (part.logical_volume || disks_ids.empty() || part.dev_name.empty()) return false;
  const std::string name = CounterpartName(part);
  if (name.empty()) return false;
  if (FirstIndex(DisksMap, index, [&](const UnixVolID& disk) { return disk.dev_name == name; })) return true;
  if (IsDevFSPresents()) return false;
  size_t best_length = 0;
  for (const auto& [i, disk] : disks_ids) {
    if (IsPartitionOf(disk.dev_name, name) && disk.dev_name.size() > best_length) {
      index = i;
      best_length = disk.dev_name.size();
    }
  }
  return index != 0;
}

bool PartIndexesbyDisk(const UnixVolID& disk, std::vector<unsigned>& indexes) {
  indexes.clear();
  if (vols_ids.empty() || disk.dev_name.empty()) return false;
  const std::string name = CounterpartName(disk);
  if (name.empty()) return false;
  for (const auto& [i, vol] : vols_ids) {
    if (!vol.placeholder && IsDiskOrPartitionOf(name, vol.dev_name)) indexes.push_back(i);
  }
  return !indexes.empty();
}

bool VolIndexbyDiskPlace(unsigned disk_index, unsigned start, unsigned count, unsigned& index) {
  index = 0;
  UnixVolID disk;
  if (!VolIDbyIndex(disk_index, DisksMap, disk) || vols_ids.empty()) return false;
  if (DiskBaseName(disk).empty()) return false;
  const std::string name = CounterpartName(disk);
  return FirstIndex(VolumesMap, index, [&](const UnixVolID& vol) {
    return IsDiskOrPartitionOf(name, vol.dev_name) && vol.start_sector == start && vol.sector_count == count;
  });
}

void HandleDiskVolumesResources(unsigned disk_index, int pid, optypes op) {
  if (!Instance || pid == getpid()) return;
  auto it = disks_ids.find(disk_index);
  if (it == disks_ids.end()) return;
  auto apply = [op](const UnixVolID& vol) {
    if (op == ReleaseDeviceResources) vol.ReleaseResources();
    else if (op == RestoreDeviceResources) vol.RestoreResources();
  };
  apply(it->second);
  const std::string name = CounterpartName(it->second);
  if (name.empty()) return;
  for (const auto& [i, vol] : vols_ids) {
    if (IsDiskOrPartitionOf(name, vol.dev_name)) apply(vol);
  }
}

VolIDMap getDisks() {
  Common::MutexGuard guard(LibraryMutex);
  return disks_ids;
}

VolIDMap getVolumes() {
  Common::MutexGuard guard(LibraryMutex);
  return vols_ids;
}

void dump_vi(unsigned, const UnixVolID&) {}

void dump_map(const VolIDMap& map) {
  for (const auto& [i, vol] : map) dump_vi(i, vol);
}

void dump_map(mtypes t) {
  if (!Instance) {
    printf("cannot dump volumes map\n");
    return;
  }
  dump_map(MapOf(t));
}

unsigned short* ConvertToWideChar(const char* text, unsigned length) {
  auto* wide = new unsigned short[static_cast<size_t>(length) + 1];
  for (unsigned i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  wide[length] = 0;
  return wide;
}

bool IsRoot(unsigned maj, unsigned min) {
  static std::mutex lock;
  static bool known = false;
  static dev_t root = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!known) {
      struct stat st;
      if (stat("/", &st) != 0) return false;
      root = st.st_dev;
      known = true;
    }
  }
  return major(root) == maj && minor(root) == min;
}

unsigned GetPageSize() {
  static const unsigned page = static_cast<unsigned>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace orvik
