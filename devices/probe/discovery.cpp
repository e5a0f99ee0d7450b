// Whole-disk tests, devfs detection and the SCSI address readers of device discovery.
#include "devices/probe/discovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <orvik/probe.h>

#include "devices/volid/virtual_disk.h"
#include "foundation/common/tool_search.h"

namespace orvik {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsOneOf(unsigned m, std::initializer_list<unsigned> majors) {
  for (unsigned x : majors) {
    if (m == x) return true;
  }
  return false;
}

bool IsCdromMajor(unsigned m) { return IsOneOf(m, {11, 15, 16, 17, 18, 20, 23, 24, 25, 26, 27, 28, 29, 32}); }
bool IsIdeMajor(unsigned m) { return IsOneOf(m, {3, 22, 33, 34, 56, 57, 88, 89, 90, 91}); }
bool IsScsiDiskMajor(unsigned m) { return m == 8 || (m >= 65 && m <= 71) || (m >= 128 && m <= 135); }
bool IsArrayControllerMajor(unsigned m) {
  return (m >= 48 && m <= 55) || (m >= 72 && m <= 79) || (m >= 104 && m <= 111);
}

std::string KernelName(const std::string& name) {
  const std::string dir = GetDevDirName();
  std::string k = name.compare(0, dir.size(), dir) == 0 ? name.substr(dir.size()) : name;
  if (k.compare(0, 5, "/dev/") == 0) k = k.substr(5);
  for (char& c : k) {
    if (c == '/') c = '!';  // sysfs spells "cciss/c0d0" as "cciss!c0d0"
  }
  return k;
}

bool LastIsDigit(const std::string& name) { return !name.empty() && name.back() >= '0' && name.back() <= '9'; }

}  // namespace

int SysfsWholeDisk(const std::string& name, const std::string& sysfs_root) {
  const std::string k = KernelName(name);
  if (k.empty() || k.find("..") != std::string::npos) return -1;
  if (Exists(sysfs_root + "/block/" + k)) return 1;
  const std::string node = sysfs_root + "/class/block/" + k;
  if (!Exists(node)) return -1;
  return Exists(node + "/partition") ? 0 : 1;
}

bool IsKnownDisk(const std::string& name) {
  UnixVolID key;
  key.dev_name = name;
  unsigned index = 0;
  UnixVolID found;
  if (IndexbyDevName(key, DisksMap, index) && VolIDbyIndex(index, DisksMap, found)) return found.virtual_disk;
  return IsVirtualDiskPath(name).GetCode() == 0;
}

bool is_disk(unsigned maj, const std::string& name) {
  if (IsCdromMajor(maj) || IsKnownDisk(name)) return true;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    const std::string tail = name.substr(slash);
    if (tail == "/disc") return true;
    if (tail.find("/part") != std::string::npos) return false;
  }
  if (name.size() <= 2) return false;
  if (!IsIdeMajor(maj)) {
    if (is_LinuxVolume(maj)) return false;
    if (!IsScsiDiskMajor(maj)) {
      if (IsArrayControllerMajor(maj) || maj == 114) {
        const size_t first = name.find('/');
        const std::string rest = first == std::string::npos ? name : name.substr(first + 1);
        int a, b, c;
        if (maj == 114) return sscanf(rest.c_str(), "d%dp%d", &a, &b) != 2;
        return sscanf(rest.c_str(), "c%dd%dp%d", &a, &b, &c) != 3;
      }
      const size_t ndas = name.find("ndas");
      if (ndas != std::string::npos) {
        const size_t dash = name.rfind('-');
        const std::string rest = dash == std::string::npos ? name : name.substr(dash + 1);
        if (rest.find('p') == std::string::npos) return true;
      }
    }
  }
  // Names of whole disks may end in a digit (nvme0n1, loop0, mmcblk0, nbd0,
  // zram0): the kernel's device tree tells a whole disk from a partition.
  const int whole = SysfsWholeDisk(name);
  if (whole >= 0) return whole == 1;
  return !LastIsDigit(name);
}

void DetectDevFS() {
  if (Exists("/devfs/.devfsd")) {
    DevFSPresents = true;
    DevDirName = "/devfs/";
    return;
  }
  if (Exists("/dev/.devfsd")) {
    DevDirName = "/dev/";
    if (!(Exists("/etc/mandrake-release") && Common::IsKernel26())) {
      DevFSPresents = true;
      return;
    }
  }
  DevFSPresents = false;
}

void DevfsIdeDiskPath(std::string& out, const std::string& name) {
  if (name.size() < 3) {
    out.clear();
    return;
  }
  const int i = name[2] - 'a';
  char path[128];
  snprintf(path, sizeof path, "%side/host%d/bus%d/target%d/lun0/", GetDevDirName(), (i / 4) % 10, (i / 2) & 1, i & 1);
  out = path;
  char media_path[64];
  snprintf(media_path, sizeof media_path, "/proc/ide/ide%d/hd%c/media", (i / 2) & 1, name[2]);
  FILE* f = fopen(media_path, "re");
  if (f == nullptr) return;
  char text[128] = {0};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  if (strcmp(text, "cdrom\n") == 0) out += "cd";
  else if (strcmp(text, "disk\n") == 0) out += "disc";
}

void ParseProcScsiUnder(std::vector<UnixVolID>& list, const std::string& proc_scsi, bool kernel26) {
  DIR* dir = opendir(proc_scsi.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    int iface = 0;
    bool fixed = false;
    if (strncmp(name, "usb-storage", 11) == 0) iface = IfaceUsb;
    else if (strncmp(name, "sbp2", 4) == 0) iface = IfaceFirewire;
    else if (strncmp(name, "aacraid", 7) == 0) fixed = true;
    else continue;
    for (UnixVolID& vol : list) {
      if (vol.iface_type != IfaceScsi) continue;
      const std::string host_file = proc_scsi + "/" + name + "/" + std::to_string(vol.host);
      if (access(host_file.c_str(), R_OK) != 0) continue;
      if (fixed) vol.removable_candidate = 0;
      else vol.iface_type = iface;
    }
  }
  closedir(dir);
  if (!kernel26) return;
  FILE* f = fopen((proc_scsi + "/scsi").c_str(), "re");
  if (f == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    int host, channel, id, lun;
    if (sscanf(line, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d", &host, &channel, &id, &lun) != 4) continue;
    char type_line[1024];
    if (fgets(type_line, sizeof type_line, f) == nullptr || fgets(type_line, sizeof type_line, f) == nullptr) break;
    const bool fixed = strstr(type_line, "Direct-Access") != nullptr || strstr(type_line, "RAID") != nullptr;
    if (!fixed) continue;
    for (UnixVolID& vol : list) {
      if (vol.iface_type == IfaceScsi && vol.host == host && vol.target == id && vol.lun == lun) {
        vol.removable_candidate = 0;
      }
    }
  }
  fclose(f);
}

void parse_proc_scsi(std::vector<UnixVolID>& list) { ParseProcScsiUnder(list, "/proc/scsi", Common::IsKernel26()); }

}  // namespace orvik
