// Name and device-tree rules that tie a partition to its disk.
#include "devices/maps/partition_names.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>

#include <orvik/maps.h>

namespace orvik {

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads "MAJ:MIN" from a sysfs dev file.
std::optional<dev_t> ReadDevFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  unsigned maj = 0, min = 0;
  const int n = fscanf(f, "%u:%u", &maj, &min);
  fclose(f);
  if (n != 2) return std::nullopt;
  return makedev(maj, min);
}

}  // namespace

bool IsPartitionOf(const std::string& disk, const std::string& part) {
  if (disk.empty() || part.size() <= disk.size() || part.compare(0, disk.size(), disk) != 0) return false;
  size_t i = disk.size();
  if (IsDigit(disk.back())) {
    if (part[i] != 'p') return false;
    ++i;
  }
  if (i >= part.size()) return false;
  for (; i < part.size(); ++i) {
    if (!IsDigit(part[i])) return false;
  }
  return true;
}

bool IsDiskOrPartitionOf(const std::string& disk_name, const std::string& path) {
  return !disk_name.empty() && (path == disk_name || IsPartitionOf(disk_name, path));
}

std::string DiskBaseName(const UnixVolID& vol) {
  const std::string& path = vol.dev_name;
  if (IsDevFSPresents() && !vol.composite_volume) {
    const size_t at = path.rfind(vol.IsDisk() ? "/disc" : "/part");
    return at == std::string::npos ? std::string() : path.substr(0, at);
  }
  return path;
}

std::string CounterpartName(const UnixVolID& vol) {
  const std::string base = DiskBaseName(vol);
  if (base.empty() || base == vol.dev_name) return base;
  return base + (vol.IsDisk() ? "/part" : "/disc");
}

std::optional<dev_t> SysfsParentDevice(dev_t dev, const std::string& sysfs_root) {
  const std::string node =
      sysfs_root + "/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  struct stat st;
  if (stat((node + "/partition").c_str(), &st) != 0) return std::nullopt;
  char resolved[PATH_MAX];
  if (!realpath(node.c_str(), resolved)) return std::nullopt;
  std::string parent = resolved;
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  parent.resize(slash);
  return ReadDevFile(parent + "/dev");
}

}  // namespace orvik
