// Reading /proc/devices, /proc/partitions, /proc/swaps and the EVMS nodes; the storage-probe refresh.
#include "devices/probe/kernel_lists.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <orvik/probe.h>

#include "devices/probe/probe_caches.h"
#include "devices/probe/stack_probes.h"
#include "foundation/common/mutex.h"

namespace orvik {

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose,
// and the early returns below still close the file.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using ScopedFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

// The cache is cleared before the open, so an unreadable file leaves it empty rather than stale.
// Lines up to "Block devices:" are skipped because the character drivers listed above it have
// majors of their own. A name listed under several majors keeps the last one.
void ReadBlockMajorsFrom(const char* path) {
  block_majors.clear();
  ScopedFile f(fopen(path, "re"));
  if (!f) return;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof line, f.get()) != nullptr) found = strstr(line, "Block devices:") != nullptr;
  if (!found) return;
  unsigned major = 0;
  char name[1024];
  while (fscanf(f.get(), "%u %1023s\n", &major, name) == 2) block_majors[name] = major;
}

void ReadPartitionDevicesFrom(const char* path) {
  partition_devs.clear();
  ScopedFile f(fopen(path, "re"));
  if (!f) return;
  char line[512];
  // The list starts with a line of column titles and a blank line; fscanf would stop at the
  // titles.
  for (int i = 0; i < 2; ++i) {
    if (fgets(line, sizeof line, f.get()) == nullptr) return;
  }
  unsigned major = 0, minor = 0;
  unsigned long long blocks = 0;
  char name[64];
  while (fscanf(f.get(), "%u %u %llu %63s\n", &major, &minor, &blocks, name) == 4) {
    // A line "8 1 1048576 sda1" stores device 8:1 under "sda1". The block count is read only to
    // get past it.
    partition_devs[name] = makedev(major, minor);
  }
}

void ReadBlockMajors() { ReadBlockMajorsFrom("/proc/devices"); }
void ReadPartitionDevices() { ReadPartitionDevicesFrom("/proc/partitions"); }

// Adds without clearing, so ProbeEvmsUnder can call it for several directories. A device met twice
// keeps the later path, and a missing directory adds nothing.
void ScanEvmsDirectory(const std::string& directory) {
  ScopedDir dir(opendir(directory.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string path = directory + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) evms_volumes[st.st_rdev] = path;
  }
}

// Below lvm2 the volumes lie one level deeper, as in lvm2/group/volume, so each subfolder is
// scanned. Block nodes directly in lvm2 are not recorded.
void ProbeEvmsUnder(const std::string& root) {
  evms_volumes.clear();
  ScanEvmsDirectory(root);
  ScanEvmsDirectory(root + "/cciss");
  const std::string lvm2 = root + "/lvm2";
  ScopedDir dir(opendir(lvm2.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    // Without this, "." would scan lvm2 itself and ".." the root again.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = lvm2 + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ScanEvmsDirectory(path);
  }
}

void ProbeEvms() { ProbeEvmsUnder("/dev/evms"); }

// The device-mapper probe has to run before ProbeMdstat, which replaces member paths with those in
// mapper_paths.
void RefreshStorageProbes() {
  ReadBlockMajors();
  ReadPartitionDevices();
  ProbeDeviceMapper();
  ProbeEvms();
  ProbeDrbd();
  ProbeLVM();
  ProbeMdstat();
  ProbeDmraid();
  ProbeMultipath();
  ProbePowerPath();
}

// Compares device numbers, not names, so a swap area listed under another path is still found.
// Swap files fail the block device test.
bool is_swap(unsigned maj, unsigned min) {
  ScopedFile f(fopen("/proc/swaps", "re"));
  if (!f) return false;
  char line[1024];
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    char* blank = strpbrk(line, " \t");
    if (blank == nullptr) continue;
    *blank = 0;
    struct stat st;
    if (stat(line, &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (major(st.st_rdev) == maj && minor(st.st_rdev) == min) return true;
  }
  return false;
}

std::string KernelNameByDev(unsigned maj, unsigned min) {
  std::ifstream in("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min) + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    // Only names of up to 255 characters are accepted; "DEVNAME=sda1" gives "sda1".
    if (line.compare(0, 8, "DEVNAME=") == 0 && line.size() < 8 + 256) return line.substr(8);
  }
  return "";
}

unsigned ReadMarvdevMajor(const char* proc_devices) {
  FILE* f = fopen(proc_devices, "re");
  if (f == nullptr) return 0;
  char line[1024];
  unsigned found = 0;
  while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
    // With the line end still there, the last word would never equal "marvdev".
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
  // Zero is not stored, so while the driver is absent each call reads the file again.
  if (value != 0) stored = value;
  return value;
}

}  // namespace orvik
