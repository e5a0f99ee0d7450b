// BIOS drive numbers: the preset, GRUB and LILO device maps and the EDD table of the firmware.
#include "devices/probe/bios_numbering.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/common/child_process.h"
#include "foundation/common/tool_search.h"

namespace orvik {

std::map<uint32_t, EddDiskInfo> edd_disks;

namespace {

std::string edd_directory = "/sys/firmware/edd/";
std::string modprobe_path;
bool setup_pending = true;
bool table_loaded = false;
bool module_failure = false;
bool module_loaded_here = false;

void EddSetup() {
  setup_pending = false;
  if (!Common::IsKernel26()) edd_directory = "/proc/bios/";
  modprobe_path = Common::FindInPath("modprobe");
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsModuleLoaded(const char* name) {
  if (DirectoryExists(edd_directory)) return true;
  FILE* f = fopen("/proc/modules", "re");
  if (f == nullptr) return false;
  char line[1024];
  const size_t length = strlen(name);
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    found = strncmp(line, name, length) == 0 && line[length] == ' ';
  }
  fclose(f);
  return found;
}

int RunModprobe(std::vector<std::string> args) {
  if (modprobe_path.empty()) return -1;
  args.insert(args.begin(), modprobe_path);
  return Common::RunCommand(args, true, nullptr, nullptr, nullptr);
}

bool EnsureEddModule() {
  if (IsModuleLoaded("edd")) return true;
  module_failure = true;
  if (RunModprobe({"edd"}) != 0) return false;
  if (IsModuleLoaded("edd") || (usleep(15000), IsModuleLoaded("edd"))) {
    module_failure = false;
    module_loaded_here = true;
    return true;
  }
  return false;
}

const struct {
  const char* file;
  uint64_t EddDiskInfo::*field;
} kEddAttributes[] = {
    {"/mbr_signature", &EddDiskInfo::mbr_signature},
    {"/default_cylinders", &EddDiskInfo::cylinders},
    {"/default_heads", &EddDiskInfo::heads},
    {"/default_sectors_per_track", &EddDiskInfo::sectors_per_track},
};

}  // namespace

bool ReadU64File(const std::string& path, uint64_t& value) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char text[16] = {0};
  const bool read = fgets(text, sizeof text, f) != nullptr;
  fclose(f);
  char* end = nullptr;
  errno = 0;
  value = read ? strtoull(text, &end, 0) : 0;
  if (!read || errno != 0 || end == text) {
    value = 0;
    return false;
  }
  return true;
}

bool ReadEddTableFrom(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    sleep(1);
    dir = opendir(directory.c_str());
    if (dir == nullptr) return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    unsigned number = 0;
    char tail = 0;
    if (sscanf(entry->d_name, "int13_dev%x%c", &number, &tail) != 1 || number == 0) continue;
    EddDiskInfo info;
    bool complete = true;
    for (const auto& a : kEddAttributes) {
      const std::string path = directory + (directory.empty() || directory.back() == '/' ? "" : "/") + entry->d_name + a.file;
      if (!ReadU64File(path, info.*a.field)) {
        complete = false;
        break;
      }
    }
    if (!complete || info.cylinders == 0 || info.heads == 0 || info.sectors_per_track == 0) continue;
    edd_disks.emplace(number, info);
  }
  const bool failed = errno == EBADF;
  closedir(dir);
  if (failed) return false;
  table_loaded = true;
  return true;
}

bool FindEddDisk(UnixVolID& entry) {
  for (const auto& [number, info] : edd_disks) {
    if (info.mbr_signature != static_cast<uint64_t>(entry.mbr_signature)) continue;
    Fdisk::Locus locus;
    locus.sector = static_cast<uint8_t>(info.sectors_per_track & 0xFF);
    locus.head = static_cast<uint8_t>((info.heads - 1) & 0xFF);
    locus.cylinder = info.cylinders - 1;
    entry.SetMaxLocus(locus);
    entry.bios_number = number;
    return true;
  }
  return false;
}

bool LookupEddBiosNumber(UnixVolID& entry) {
  if (setup_pending) EddSetup();
  if (module_failure) return false;
  if (!table_loaded) {
    if (!EnsureEddModule() || !ReadEddTableFrom(edd_directory)) return false;
    if (module_loaded_here) RunModprobe({"-r", "edd"});
  }
  return FindEddDisk(entry);
}

void SetBiosNumberByPath(VolIDMap& map, const std::string& path, uint32_t number) {
  for (auto& kv : map) {
    if (kv.second.dev_name == path) {
      kv.second.bios_number = number;
      return;
    }
  }
}

bool ReadPresetDeviceMap(VolIDMap& map, const std::string& file) {
  FILE* f = fopen(file.c_str(), "re");
  if (f == nullptr) return false;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    int number = 0;
    char path[65];
    if (sscanf(line, "%i %64s", &number, path) == 2) SetBiosNumberByPath(map, path, static_cast<uint32_t>(number));
  }
  fclose(f);
  return true;
}

void ReadGrubDeviceMap(VolIDMap& map, const std::string& file) {
  FILE* f = fopen(file.c_str(), "re");
  if (f == nullptr) return;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    int hd = 0;
    char path[65];
    if (sscanf(line, "(hd%d) %64s", &hd, path) == 2 && hd >= 0 && hd < 0x80) {
      SetBiosNumberByPath(map, path, 0x80u + static_cast<uint32_t>(hd));
    }
  }
  fclose(f);
}

void ReadLiloConf(VolIDMap& map, const std::string& file) {
  FILE* f = fopen(file.c_str(), "re");
  if (f == nullptr) return;
  char line[256];
  char disk[65] = {0};
  // NOTE: a line before the first "bios=" assigns 0, no BIOS number.
  int bios = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (const char* at = strstr(line, "disk=")) {
      if (sscanf(at + 5, "%64s", disk) != 1) continue;
    }
    if (const char* at = strstr(line, "bios=")) {
      if (sscanf(at + 5, "%i", &bios) != 1) continue;
    }
    if (disk[0] != 0) SetBiosNumberByPath(map, disk, static_cast<uint32_t>(bios));
  }
  fclose(f);
}

void ApplyBootLoaderMaps(VolIDMap& map, unsigned fixed_count, const std::string& root) {
  if (ReadPresetDeviceMap(map, root + "/etc/Vantrel/device.map")) return;
  if (fixed_count == 1) {
    for (auto& kv : map) {
      if (!kv.second.removable) {
        kv.second.bios_number = 0x80;
        break;
      }
    }
  }
  ReadGrubDeviceMap(map, root + "/boot/grub/device.map");
  ReadLiloConf(map, root + "/etc/lilo.conf");
}

}  // namespace orvik
