// Component and path filtering: stack members, PowerPath and VMware paths, virtual disks, multipath duplicates.
#include "devices/probe/component_filters.h"

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/major.h>
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "devices/volid/file_system_guess.h"
#include <orvik/probe.h>

#include "devices/probe/dm_probe.h"
#include "devices/probe/lvm_probe.h"
#include "devices/probe/probe_system.h"
#include "devices/volid/virtual_disk.h"
#include "foundation/common/byte_order.h"

namespace orvik {


namespace {

constexpr size_t kDmBufferSize = 16384;
constexpr unsigned kMaxDmDepth = 16;
// The ATA RAID driver's member query: eight 16-bit device numbers.
struct AtaRaidMembers {
  uint16_t devices[8];
};
constexpr unsigned long kAtaRaidGetMembers = _IOR(0x88, 0x00, AtaRaidMembers);

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Common::Le32;
using Common::Le64;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsScsiDiskMajor(unsigned m) { return m == 8 || (m >= 65 && m <= 71) || (m >= 128 && m <= 135); }

std::string MajorMinorText(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

void MarkDependencies(unsigned maj, unsigned min, VolIDMap& a, int control, unsigned depth) {
  if (depth >= kMaxDmDepth) return;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kDmBufferSize]());
  dm_ioctl header;
  memset(&header, 0, sizeof header);
  header.version[0] = DM_VERSION_MAJOR;
  header.version[1] = 0;
  header.version[2] = 0;
  header.data_size = kDmBufferSize;
  header.data_start = sizeof(dm_ioctl);
  header.flags = DM_PERSISTENT_DEV_FLAG;
  header.dev = makedev(maj, min);
  memcpy(buffer.get(), &header, sizeof header);
  if (ioctl(control, DM_TABLE_DEPS, buffer.get()) != 0) return;
  for (dev_t device : ParseDmDepsReply(buffer.get(), kDmBufferSize)) {
    if (major(device) == 0) continue;
    if (is_LinuxVolume(major(device))) MarkDependencies(major(device), minor(device), a, control, depth + 1);
    else MarkDevice(a, device);
  }
}

std::list<std::string>& PowerPathNames() {
  static std::list<std::string> names;
  return names;
}

}  // namespace

void MarkDevice(VolIDMap& map, dev_t device) {
  for (auto& entry : map)
    if (makedev(entry.second.major, entry.second.minor) == device) entry.second.component = 1;
}

std::vector<dev_t> ParseDmDepsReply(const unsigned char* buffer, size_t size) {
  std::vector<dev_t> devices;
  if (size < sizeof(dm_ioctl)) return devices;
  const uint64_t data_size = Le32(buffer + offsetof(dm_ioctl, data_size));
  const uint64_t data_start = Le32(buffer + offsetof(dm_ioctl, data_start));
  const uint64_t end = std::min<uint64_t>(data_size, size);
  if (data_start < offsetof(dm_ioctl, data) || data_start > end || end - data_start < 8) return devices;
  const uint64_t count = Le32(buffer + data_start);
  const uint64_t room = (end - data_start - 8) / 8;
  for (uint64_t i = 0; i < std::min(count, room); ++i) {
    const uint64_t encoded = Le64(buffer + data_start + 8 + i * 8);
    devices.push_back(static_cast<dev_t>(encoded));
  }
  return devices;
}

void MarkMDMembers(VolIDMap& a, VolIDMap& b, int fd) {
  mdu_array_info_t array;
  memset(&array, 0, sizeof array);
  if (ioctl(fd, GET_ARRAY_INFO, &array) != 0) return;
  const int disks = std::min(array.nr_disks, 4096);
  for (int i = 0; i < disks; ++i) {
    mdu_disk_info_t disk;
    memset(&disk, 0, sizeof disk);
    disk.number = i;
    if (ioctl(fd, GET_DISK_INFO, &disk) != 0) continue;
    if (!(disk.state & (1 << MD_DISK_SYNC))) continue;
    const dev_t member = makedev(static_cast<unsigned>(disk.major), static_cast<unsigned>(disk.minor));
    MarkDevice(a, member);
    MarkDevice(b, member);
  }
}

void MarkATARaidMembers(VolIDMap& a, int fd) {
  AtaRaidMembers members;
  memset(&members, 0, sizeof members);
  const int count = ioctl(fd, kAtaRaidGetMembers, &members);
  for (int i = 0; i < std::min(count, 8); ++i)
    MarkDevice(a, makedev(members.devices[i] >> 8, members.devices[i] & 0xFF));
}

void MarkDMDependencies(unsigned maj, unsigned min, VolIDMap& a, int control) {
  MarkDependencies(maj, min, a, control, 0);
}

int OpenDMControl(const std::string& directory) {
  const std::string path = ProbeSystemPath(directory + "/control");
  // The control node's minor is whatever the running kernel gave the
  // device-mapper misc device.
  std::optional<dev_t> kernel;
  if (const std::optional<std::string> numbers = ReadSystemFile("/sys/class/misc/device-mapper/dev", 64)) {
    unsigned maj = 0, min = 0;
    if (sscanf(numbers->c_str(), "%u:%u", &maj, &min) == 2) kernel = makedev(maj, min);
  }
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  // A character node of another number (one made with a fixed minor, now
  // another misc device's) would take the device-mapper requests elsewhere:
  // like anything else at the path that is not the control node, it is
  // replaced, but only when the kernel's number is known to replace it with.
  const bool usable = exists && S_ISCHR(st.st_mode) && (!kernel || st.st_rdev == *kernel);
  if (!usable) {
    if (!kernel) return -1;
    if (exists && unlink(path.c_str()) != 0) return -1;
    if (mknod(path.c_str(), S_IFCHR | 0600, *kernel) != 0) return -1;
  }
  return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

void MarkStackComponents(VolIDMap& a, VolIDMap& b) {
  std::vector<UnixVolID> entries;
  for (const auto& entry : a) entries.push_back(entry.second);
  for (const UnixVolID& entry : entries) {
    ScopedFd fd(open(entry.dev_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    if (entry.major == 114) {
      MarkATARaidMembers(a, fd.get());
    } else if (is_MDP(entry.major) || is_MD(entry.major)) {
      MarkMDMembers(a, b, fd.get());
    } else if (is_LinuxVolume(entry.major)) {
      ScopedFd control(OpenDMControl("/dev/mapper"));
      if (control.get() >= 0) MarkDMDependencies(entry.major, entry.minor, a, control.get());
    }
  }
}

void PrunePowerPathPaths(mtypes kind, VolIDMap& map, int pp_major) {
  std::list<std::string>& names = PowerPathNames();
  if (kind == DisksMap) {
    names.clear();
    const std::string tool = FindProbeTool("powermt");
    for (const auto& entry : map) {
      if (static_cast<int>(entry.second.major) != pp_major) continue;
      const std::optional<std::string> out =
          tool.empty() ? std::nullopt : RunToolOutput({tool, "display", "dev=" + BaseName(entry.second.dev_name)});
      if (!out) return;  // the whole pass is abandoned
      for (const std::string& name : ParsePowermtNativeNames(*out)) names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    for (auto it = map.begin(); it != map.end();) {
      const std::string& path = it->second.dev_name;
      bool remove = false;
      if (kind == DisksMap) {
        remove = BaseName(path) == name;
      } else {
        const std::string base = BaseName(path);
        const size_t digit = base.find_first_of("0123456789");
        remove = base.substr(0, digit) == name && digit != std::string::npos;
      }
      it = remove ? map.erase(it) : std::next(it);
    }
  }
}

bool HasFSOnPartition(const std::string& disk_path) {
  for (int n = 1; n <= 16; ++n) {
    const char* fs = GuessFileSystemName((disk_path + std::to_string(n)).c_str());
    if (fs && *fs) return true;
  }
  return false;
}

void KeepUsedPowerPathDevices(mtypes kind, VolIDMap& map, int pp_major) {
  for (auto it = map.begin(); it != map.end();) {
    bool keep = true;
    if (static_cast<int>(it->second.major) == pp_major) {
      if (kind == VolumesMap) {
        const char* fs = GuessFileSystemName(it->second.dev_name.c_str());
        keep = fs && *fs;
      } else {
        keep = HasFSOnPartition(it->second.dev_name);
      }
    }
    it = keep ? std::next(it) : map.erase(it);
  }
}

void ApplyVirtualDisks(VolIDMap& map) {
  virtual_disk_devices.clear();
  for (auto& entry : map) {
    VirtualDiskHeader header;
    std::vector<VirtualDiskEntry> entries;
    if (!ReadVirtualDiskHeader(entry.second, uint64_t{1} << 32, header, entries).IsEmpty()) continue;
    const std::vector<LinearHolder> holders = GetLinearHolders(makedev(entry.second.major, entry.second.minor));
    if (holders.empty()) continue;
    for (const LinearHolder& holder : holders) virtual_disk_devices.insert(holder.device);
    entry.second.component = 1;
    for (const LinearHolder& holder : holders) {
      for (auto& other : map) {
        UnixVolID& vol = other.second;
        if (makedev(vol.major, vol.minor) != holder.device) continue;
        vol.virtual_disk = 1;
        if (vol.model.empty()) vol.model = entry.second.model;
        VirtualDiskHeader own;
        std::vector<VirtualDiskEntry> own_entries;
        if (!ReadVirtualDiskHeader(vol, uint64_t{1} << 32, own, own_entries).IsEmpty()) vol.model = "ZDK " + vol.model;
        vol.iface_type = entry.second.iface_type;
        vol.host = entry.second.host;
        vol.bus = entry.second.bus;
        vol.target = entry.second.target;
        break;
      }
    }
  }
}

std::string SysfsDevicePath(const std::string& kernel_name) {
  if (kernel_name.empty() || kernel_name.find('/') != std::string::npos) return "";
  const std::string block = ProbeSystemPath("/sys/block/" + kernel_name);
  char target[4096];
  const ssize_t n = readlink((block + "/device").c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = 0;
  char resolved[PATH_MAX];
  const std::string joined = target[0] == '/' ? std::string(target) : block + "/" + target;
  if (!realpath(joined.c_str(), resolved)) return "";
  return resolved;
}

bool ReadHexFile(const std::string& path, unsigned& value) {
  FILE* file = fopen(path.c_str(), "re");
  if (!file) {
    value = 0;
    return false;
  }
  const bool read = fscanf(file, "%x", &value) == 1;
  fclose(file);
  return read;
}

unsigned PciVendorOf(const std::string& directory) {
  std::string dir = directory;
  for (;;) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    dir.resize(slash);
    if (access((dir + "/vendor").c_str(), R_OK) == 0 && access((dir + "/device").c_str(), R_OK) == 0 &&
        access((dir + "/class").c_str(), R_OK) == 0) {
      unsigned vendor = 0;
      return ReadHexFile(dir + "/vendor", vendor) ? vendor : 0;
    }
  }
}

bool is_OnListedRaidController(const std::string& path) {
  static const unsigned kVendors[] = {0x1103 /* HighPoint */, 0x13C1 /* 3ware */};
  const std::string device = SysfsDevicePath(BaseName(path));
  if (device.empty()) return false;
  const unsigned vendor = PciVendorOf(device);
  if (vendor == 0) return false;
  for (unsigned listed : kVendors)
    if (vendor == listed) return true;
  return false;
}

bool IsHeldBy(dev_t lower, dev_t upper) {
  const std::string slaves = "/sys/dev/block/" + MajorMinorText(upper) + "/slaves";
  const std::optional<std::vector<std::string>> names = ListDirectory(slaves);
  if (!names) return false;
  for (const std::string& name : *names) {
    const std::optional<std::string> dev = ReadSystemFile(slaves + "/" + name + "/dev", 64);
    unsigned maj = 0, min = 0;
    if (dev && sscanf(dev->c_str(), "%u:%u", &maj, &min) == 2 && makedev(maj, min) == lower) return true;
  }
  return false;
}

namespace {

bool ReadFirstSector(const std::string& path, unsigned char (&bytes)[512]) {
  ScopedFd fd(open(ProbeSystemPath(path).c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && pread(fd.get(), bytes, 512, 0) == 512;
}

}  // namespace

void HideMultipathDuplicates(VolIDMap& map) {
  std::map<std::string, std::vector<unsigned>> by_identifier;
  std::map<uint64_t, std::vector<unsigned>> by_size;
  for (const auto& entry : map) {
    std::string identifier;
    if (IsScsiDiskMajor(entry.second.major) && !is_OnListedRaidController(entry.second.dev_name))
      identifier = ScsiIdOf(entry.second.dev_name);
    if (!identifier.empty()) by_identifier[identifier].push_back(entry.first);
    else by_size[entry.second.sector_count].push_back(entry.first);
  }
  for (const auto& group : by_identifier) {
    if (group.second.size() < 2) continue;
    for (size_t i = 1; i < group.second.size(); ++i) map[group.second[i]].component = 1;
    UnixVolID& first = map[group.second[0]];
    auto same_size = by_size.find(first.sector_count);
    if (same_size == by_size.end()) continue;
    unsigned char first_bytes[512];
    if (!ReadFirstSector(first.dev_name, first_bytes)) continue;
    const dev_t first_number = makedev(first.major, first.minor);
    for (unsigned index : same_size->second) {
      const UnixVolID& other = map[index];
      // Equal bytes alone prove nothing (blank or cloned disks): the other
      // disk must hold this one as a path.
      if (!IsHeldBy(first_number, makedev(other.major, other.minor))) continue;
      unsigned char other_bytes[512];
      if (ReadFirstSector(other.dev_name, other_bytes) && memcmp(first_bytes, other_bytes, 512) == 0) {
        first.component = 1;
        break;
      }
    }
  }
}

std::vector<std::string> ParseVMwareDevices(const std::string& text) {
  std::vector<std::string> devices;
  for (const std::string& line : SplitLines(text)) {
    unsigned a = 0, b = 0, c = 0;
    char path[1024];
    if (line.size() > 1023) continue;
    if (sscanf(line.c_str(), "vmhba%u:%u:%u %1023s", &a, &b, &c, path) == 4) devices.emplace_back(path);
  }
  return devices;
}

void ReadVMwareDevices(std::list<std::string>& devices) {
  devices.clear();
  const std::string tool = FindProbeTool("esxcfg-vmhbadevs");
  if (tool.empty()) return;
  const std::optional<std::string> out = RunToolOutput({tool});
  if (!out) return;
  for (const std::string& path : ParseVMwareDevices(*out)) devices.push_back(path);
}

bool is_VMwareDevice(const UnixVolID& vol) {
  static std::list<std::string> devices;
  if (devices.empty()) ReadVMwareDevices(devices);
  for (const std::string& path : devices)
    if (vol.dev_name.compare(0, path.size(), path) == 0) return true;
  return false;
}

}  // namespace orvik
