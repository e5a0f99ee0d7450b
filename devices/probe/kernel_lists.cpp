// Reading /proc/partitions, /proc/swaps, /proc/devices and the sysfs device names.
#include "devices/probe/kernel_lists.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <orvik/startup.h>

#include "foundation/common/mutex.h"

namespace orvik {

bool IsInProcPartitions(unsigned major, unsigned minor) {
  std::ifstream in("/proc/partitions");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned long ma, mi;
    if (fields >> ma >> mi && ma == major && mi == minor) return true;
  }
  return false;
}

std::string PartitionNameByDev(unsigned major, unsigned minor) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "DEVNAME=") == 0 && line.size() < 8 + 256) return line.substr(8);
  }
  return "";
}

bool is_swap(unsigned major, unsigned minor) {
  std::ifstream in("/proc/swaps");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || type != "partition") continue;
    // /proc/swaps escapes blanks in names as \040; such names are not device nodes of ours.
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor)) return true;
  }
  return false;
}

unsigned ReadMarvdevMajor(const char* proc_devices) {
  FILE* f = fopen(proc_devices, "re");
  if (f == nullptr) return 0;
  char line[1024];
  unsigned found = 0;
  while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\n")] = 0;
    const char* blank = strrchr(line, ' ');
    if (blank == nullptr || strcmp(blank + 1, "marvdev") != 0) continue;
    unsigned value = 0;
    if (sscanf(line, " %u", &value) == 1) found = value;
  }
  fclose(f);
  return found;
}

unsigned GetMarvdevBlkDevMajor(int force) {
  static Common::Mutex mutex;
  static unsigned stored = 0;
  Common::MutexGuard guard(mutex);
  if (force == 0 && stored != 0) return stored;
  const unsigned value = ReadMarvdevMajor("/proc/devices");
  if (value != 0) stored = value;
  return value;
}

}  // namespace orvik
