// Loading a map from /proc/partitions, the probe caches and discovery, and merging it into the current one.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>
#include <vector>

#include <orvik/device_resources.h>
#include "devices/volid/file_system_guess.h"
#include <orvik/maps.h>
#include <orvik/mount.h>
#include <orvik/probe.h>
#include <orvik/startup.h>

#include "devices/driver/library_state.h"
#include "devices/maps/map_loading.h"
#include "devices/maps/partition_names.h"
#include "devices/driver/quensa_record.h"
#include "devices/probe/discovery.h"
#include "devices/probe/stack_probes.h"
#include "devices/volid/identification_parse.h"
#include "devices/volid/virtual_disk.h"
#include "foundation/common/scsi_probe.h"

namespace orvik {

std::set<dev_t> virtual_disk_devices;

namespace {

constexpr unsigned kDrbdMajor = 147;

// The controller numbering of the devfs names, one table per interface kind;
// a controller keeps its number for the life of the process.
struct NamingTable {
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, unsigned> numbers;
  unsigned counter = 0;

  unsigned NumberOf(const UnixVolID& vol) {
    const auto key = std::make_tuple(static_cast<uint32_t>(vol.bus), static_cast<uint32_t>(vol.host),
                                     static_cast<uint32_t>(vol.target), static_cast<uint32_t>(vol.lun));
    auto it = numbers.find(key);
    if (it != numbers.end()) return it->second;
    numbers.emplace(key, ++counter);
    return counter;
  }
};

NamingTable firewire_names, raid_names, scsi_names, usb_names, sata_names, unknown_names;

bool IsScsiDiskMajor(unsigned m) { return m == 8 || (m >= 65 && m <= 71) || (m >= 128 && m <= 135); }

bool IsCdromMajor(unsigned m) {
  for (unsigned x : {11u, 15u, 16u, 17u, 18u, 20u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 32u}) {
    if (m == x) return true;
  }
  return false;
}

VolIDMap& Target(mtypes t) { return t == DisksMap ? disks_ids : vols_ids; }

// The floppy controller's block major (fd0 ... fd7).
constexpr unsigned kFloppyMajor = 2;

bool SameNumbers(const UnixVolID& a, const UnixVolID& b) { return a.major == b.major && a.minor == b.minor; }

unsigned NextIndex(const VolIDMap& map) { return map.empty() ? 1 : map.rbegin()->first + 1; }

// An entry that leaves a map: its open device is closed and its record of
// open devices erased, so a later device with the same numbers opens afresh.
void Retire(const UnixVolID& vol) {
  vol.ReleaseResources();
  resources.EraseUnixVolIDResources(static_cast<int>(vol.major), static_cast<int>(vol.minor));
}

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

void PlaceLeftOvers(VolIDMap& current, VolIDMap& fresh, VolIDMap& result, unsigned next) {
  for (auto& kv : fresh) result.emplace(next++, std::move(kv.second));
  for (auto& kv : current) Retire(kv.second);
  current.clear();
  fresh.clear();
}

bool ReadSysfsNumber(const std::string& path, uint64_t& value) {
  std::ifstream in(path);
  unsigned long long v = 0;
  if (!(in >> v)) return false;
  value = v;
  return true;
}

// Fills and classifies one device of /proc/partitions; false when it does
// not belong to the map being loaded.
bool BuildEntry(mtypes t, unsigned major, unsigned minor, uint64_t blocks, const std::string& name, UnixVolID& e) {
  e = UnixVolID(major, minor);
  // The floppy scan lists the drives under their own names; the kernel lists
  // a drive here only once it has seen a medium, so taking it here too would
  // show the drive twice after such a reload.
  if (major == kFloppyMajor) return false;
  if (t == VolumesMap && virtual_disk_devices.count(makedev(major, minor)) != 0) return false;
  e.sector_count = blocks;
  e.dm_component = is_DMComponent(e);
  e.composite_volume = is_MDArray(e) || is_LVMLogicalVolume(e) || is_EVMSVolume(e) || major == kDrbdMajor;
  e.logical_volume = is_LVMLogicalVolume(e);
  e.component = is_StackComponent(e);
  e.dev_name = std::string(GetDevDirName()) + name;

  bool in_disks = false, in_volumes = false;
  if (is_DMRaidSet(e) || is_PartitionableMDArray(e) || is_MultipathMap(e) ||
      IsVirtualDiskDevice(makedev(major, minor)).GetCode() == 0) {
    in_disks = true;
  } else if (is_StackPartition(e) || is_MDPPartition(e) || is_EVMSVolume(e) || is_LVMLogicalVolume(e)) {
    in_volumes = true;
  } else if (e.composite_volume) {
    in_disks = in_volumes = true;
  } else if (is_disk(major, name)) {
    in_disks = true;
  } else {
    in_volumes = true;
  }
  if (!(t == DisksMap ? in_disks : in_volumes)) return false;

  if (t == DisksMap) {
    e.start_sector = 0;
    e.sector_count = blocks * 2;
  } else if (!(is_StackPartition(e) && SetStackPartitionExtent(e))) {
    // The driver tells a volume's place; where it cannot, the kernel's
    // device tree does (never the block count, which is in 1 KiB units).
    uint64_t start = 0, count = 0;
    QueryDeviceInformation(major, minor, start, count);
    if (count != 0 || SysfsVolumePlace(major, minor, start, count)) {
      e.start_sector = start;
      e.sector_count = count;
    } else {
      e.sector_count = blocks * 2;
    }
  }

  if (IsDevFSPresents() && name.size() == 3 && name.compare(0, 2, "hd") == 0) {
    DevfsIdeDiskPath(e.dev_name, name);
  } else if (is_EVMSVolume(e)) {
    SetEVMSNames(e);
  } else {
    SetNamesFromKernelName(e, name);
  }
  if (is_VMwareDevice(e)) return false;
  e.media_level = t == DisksMap ? 0 : 1;
  e.detect_parameters();
  if (is_MDArray(e) || is_PartitionableMDArray(e)) SetRAIDLevel(e);
  if (is_DMRaidSet(e)) SetDMRaidSetInfo(e);
  if (t == DisksMap && !e.is_cdrom && !e.removable && !e.component && !e.composite_volume) {
    // A whole disk that carries a file system itself (and none on a volume
    // of it) is removable media. The disk's own superblock is looked at
    // first: most disks carry none, and then no volume needs a detection.
    const char* own = GuessFileSystemName(e.dev_name.c_str());
    if (own != nullptr && *own != 0 && DetectFS(e) && e.mount_dev == e.dev_name) e.removable = 1;
  }
  // The CD-ROM scan lists the drives (a drive the identification did not
  // mark is still known by its major).
  if (e.is_cdrom || IsCdromMajor(major)) return false;
  if (IsScsiDiskMajor(major) && !ScsiUnitConnected(e.dev_name.c_str())) return false;
  return true;
}

}  // namespace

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

bool SysfsVolumePlace(unsigned major, unsigned minor, uint64_t& start, uint64_t& count, const std::string& root) {
  const std::string node = root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  uint64_t s = 0, c = 0;
  if (!ReadSysfsNumber(node + "/size", c)) return false;
  if (!ReadSysfsNumber(node + "/start", s)) s = 0;  // a whole device starts at 0
  start = s;
  count = c;
  return true;
}

void SetNamesFromKernelName(UnixVolID& e, const std::string& k) {
  const std::string dir = GetDevDirName();
  e.dev_name = dir + k;
  if (!is_LVM(e.major)) return;
  const std::string mapper = dir + "mapper";
  const dev_t dev = makedev(e.major, e.minor);
  std::string found;
  if (DIR* d = opendir(mapper.c_str())) {
    while (const dirent* entry = readdir(d)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      struct stat st;
      const std::string path = mapper + "/" + entry->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
        found = entry->d_name;
        break;
      }
    }
    closedir(d);
  }
  if (found.empty()) {
    found = k;
    const std::string path = mapper + "/" + found;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISBLK(st.st_mode)) unlink(path.c_str());
    if (lstat(path.c_str(), &st) != 0) mknod(path.c_str(), S_IFBLK | 0660, dev);
  }
  e.dev_name = mapper + "/" + found;
  e.human_name = found;
}

void SetHumanNames(VolIDMap& map) {
  const std::string dir = GetDevDirName();
  for (auto& [index, e] : map) {
    // NOTE: floppy and CD drives keep the names the drive scans gave them
    // (Floppy1, CD1, CDRW1 ...).
    if (e.is_floppy || e.is_cdrom) continue;
    if (!IsDevFSPresents()) {
      if (is_LVM(e.major)) continue;
      e.human_name = e.dev_name.compare(0, dir.size(), dir) == 0 ? e.dev_name.substr(dir.size()) : e.dev_name;
      continue;
    }
    std::string name;
    NamingTable* table = nullptr;
    switch (e.GetInterfaceType()) {
      case IfaceScsi: name = "scsi"; table = &scsi_names; break;
      case IfaceIde: name = std::string("hd") + static_cast<char>('a' + IdeDriveIndex(e.major, e.minor)); break;
      case IfaceFirewire: name = "firewire"; table = &firewire_names; break;
      case IfaceUsb: name = "usb"; table = &usb_names; break;
      case IfaceRaid: name = "raid"; table = &raid_names; break;
      case IfaceSata: name = "sata"; table = &sata_names; break;
      default:
        if (is_LVM(e.major)) continue;
        if (is_MD(e.major)) {
          e.human_name = "md" + std::to_string(e.minor);
          continue;
        }
        name = "unknown";
        table = &unknown_names;
    }
    if (table != nullptr) name += std::to_string(table->NumberOf(e));
    const size_t part = e.dev_name.rfind("/part");
    if (part != std::string::npos) {
      if (e.GetInterfaceType() != IfaceIde) name += "p";
      name += e.dev_name.substr(part + 5);
    }
    e.human_name = name;
  }
}

bool LoadMaps(mtypes t) {
  VolIDMap& target = Target(t);
  if (GetGlobQuensaFD() == -1) {
    if (t == DisksMap) {
      AddCDDrives(disks_ids);
      AddFloppyDrives(disks_ids);
    }
    return true;
  }
  if (EMCPPmajor == 0) Detect_MDP_LVM_Majors();
  FILE* f = fopen("/proc/partitions", "re");
  if (f == nullptr) return false;
  std::vector<UnixVolID> list;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    // A line longer than the buffer continues in the next piece, which does
    // not parse as a line of its own.
    unsigned major = 0, minor = 0;
    uint64_t blocks = 0;
    std::string name;
    if (!ParsePartitionsLine(line, major, minor, blocks, name)) continue;
    UnixVolID e;
    if (BuildEntry(t, major, minor, blocks, name, e)) list.push_back(std::move(e));
  }
  fclose(f);
  if (!list.empty()) {
    parse_proc_scsi(list);
    if (target.empty()) {
      std::stable_sort(list.begin(), list.end(), [](const UnixVolID& a, const UnixVolID& b) {
        return strcmp(a.dev_name.c_str(), b.dev_name.c_str()) < 0;
      });
    }
  }
  VolIDMap fresh;
  unsigned index = 0;
  for (UnixVolID& e : list) fresh.emplace(++index, std::move(e));
  if (t == VolumesMap) {
    MarkStackComponents(disks_ids, fresh);
  } else {
    CompleteDiskMap(fresh);
    ApplyVirtualDisks(fresh);
    MarkStackComponents(fresh, vols_ids);
    HideMultipathDuplicates(fresh);
  }
  if (EMCPPmajor != 0) {
    PrunePowerPathPaths(t, fresh, EMCPPmajor);
    KeepUsedPowerPathDevices(t, fresh, EMCPPmajor);
  }
  SetHumanNames(fresh);
  for (auto& kv : fresh) {
    if (UnixVolIDResources* res = kv.second.GetResources()) res->Close();
  }
  if (target.empty() || fresh.empty()) {
    for (auto& kv : target) Retire(kv.second);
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
      // NOTE: without devfs a base name matches by the partition-suffix rule,
      // so the disk sda never takes the volumes of sdaa.
      const bool on_disk = IsDevFSPresents() ? f.second.dev_name.find(base) != std::string::npos
                                             : IsDiskOrPartitionOf(base, f.second.dev_name);
      if (on_disk && f.second.start_sector == p.start_sector &&
          f.second.sector_count == p.sector_count) {
        p = f.second;
        break;
      }
    }
  }
}

}  // namespace orvik
