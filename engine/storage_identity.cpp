// Where a block device lies on its whole disk, read from the kernel's device tree: disk number, partition start and size.
#include "engine/storage_identity.h"

#include "engine/engine_errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x7A100001;

// Device-tree values are small: a number file holds at most a few dozen
// bytes, a uevent file a few hundred. Anything longer is not what we expect.
constexpr size_t kMaxNumberFile = 64;
constexpr size_t kMaxUeventFile = 4096;
// The most entries looked at when scanning for a node.
constexpr unsigned kMaxScannedNodes = 100000;
// The largest count of 512-byte units whose byte count still fits 64 bits.
constexpr uint64_t kMaxUnits = UINT64_MAX / 512;

// The device tree held a value that makes no sense.
Common::Error Garbage(unsigned site) {
  Common::Error e(site, kSiteFile, kReadErrorCode, EngineErrorText(kReadErrorCode));
  e.SetErrnoCause(EINVAL);
  return e;
}

// Reads all of a small file; false when it cannot be read or is longer than `limit`.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[512];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Parses decimal digits [begin, end) into a value no larger than `max`.
bool ParseDecimal(const std::string& text, size_t begin, size_t end, uint64_t max, uint64_t& value) {
  if (begin >= end || end > text.size()) return false;
  value = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The end of a one-line value: its length without one trailing newline.
size_t LineEnd(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
}

// Reads a file holding one decimal number no larger than `max`.
bool ReadNumber(const std::string& path, uint64_t max, uint64_t& value) {
  std::string text;
  return ReadSmallFile(path, kMaxNumberFile, text) && ParseDecimal(text, 0, LineEnd(text), max, value);
}

// Reads a "MAJ:MIN" file.
bool ReadDeviceNumber(const std::string& path, uint32_t& major_number, uint32_t& minor_number) {
  std::string text;
  if (!ReadSmallFile(path, kMaxNumberFile, text)) return false;
  const size_t end = LineEnd(text), colon = text.find(':');
  uint64_t ma = 0, mi = 0;
  if (colon == std::string::npos || colon > end) return false;
  if (!ParseDecimal(text, 0, colon, UINT32_MAX, ma) || !ParseDecimal(text, colon + 1, end, UINT32_MAX, mi))
    return false;
  major_number = static_cast<uint32_t>(ma);
  minor_number = static_cast<uint32_t>(mi);
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string EntryPath(const std::string& sys_root, uint32_t major_number, uint32_t minor_number) {
  return sys_root + "/dev/block/" + std::to_string(major_number) + ":" + std::to_string(minor_number);
}

// True when `path` is a block node of the device `major`:`minor`.
bool IsNodeOf(const std::string& path, uint32_t major_number, uint32_t minor_number) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == major_number &&
         minor(st.st_rdev) == minor_number;
}

// A device name as a uevent gives it: relative, no "." or ".." parts.
bool SafeNodeName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '/') return false;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace

Common::Error ResolveBlockPlacement(uint32_t major_number, uint32_t minor_number, BlockPlacement& out, bool& known,
                                    const std::string& sys_root) {
  out = BlockPlacement();
  known = false;
  const std::string entry = EntryPath(sys_root, major_number, minor_number);
  if (!Exists(entry)) return Common::Error();
  std::unique_ptr<char, decltype(&free)> resolved(realpath(entry.c_str(), nullptr), &free);
  if (resolved == nullptr) return Garbage(1);
  const std::string dir(resolved.get());
  // The entry must describe the device asked about.
  uint32_t ma = 0, mi = 0;
  if (!ReadDeviceNumber(dir + "/dev", ma, mi) || ma != major_number || mi != minor_number) return Garbage(2);
  known = true;
  if (!Exists(dir + "/partition")) {
    out.disk_major = major_number;
    out.disk_minor = minor_number;
    return Common::Error();
  }
  // A partition: its start and size in 512-byte units, its disk one level up.
  if (!ReadNumber(dir + "/start", kMaxUnits, out.start) || !ReadNumber(dir + "/size", kMaxUnits, out.size) ||
      out.size > kMaxUnits - out.start)
    return Garbage(3);
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return Garbage(4);
  const std::string parent = dir.substr(0, slash);
  if (Exists(parent + "/partition") || !ReadDeviceNumber(parent + "/dev", out.disk_major, out.disk_minor) ||
      (out.disk_major == major_number && out.disk_minor == minor_number))
    return Garbage(5);
  out.partition = true;
  return Common::Error();
}

Common::Error OnOneWholeDisk(const std::string& a, const std::string& b, BlockPlacement& pa, BlockPlacement& pb,
                             bool& shared, const std::string& sys_root) {
  shared = false;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return Common::Error();
  if (!S_ISBLK(sa.st_mode) || !S_ISBLK(sb.st_mode) || sa.st_rdev == sb.st_rdev) return Common::Error();
  bool known_a = false, known_b = false;
  Common::Error e = ResolveBlockPlacement(major(sa.st_rdev), minor(sa.st_rdev), pa, known_a, sys_root);
  if (e.GetCode() != 0) return e;
  e = ResolveBlockPlacement(major(sb.st_rdev), minor(sb.st_rdev), pb, known_b, sys_root);
  if (e.GetCode() != 0) return e;
  shared = known_a && known_b && pa.disk_major == pb.disk_major && pa.disk_minor == pb.disk_minor;
  return Common::Error();
}

std::string FindBlockNode(uint32_t major_number, uint32_t minor_number, const std::string& sys_root,
                          const std::string& dev_root) {
  std::string uevent;
  if (ReadSmallFile(EntryPath(sys_root, major_number, minor_number) + "/uevent", kMaxUeventFile, uevent)) {
    size_t at = 0;
    while (at < uevent.size()) {
      size_t end = uevent.find('\n', at);
      if (end == std::string::npos) end = uevent.size();
      if (uevent.compare(at, 8, "DEVNAME=") == 0) {
        const std::string name = uevent.substr(at + 8, end - at - 8);
        if (SafeNodeName(name) && IsNodeOf(dev_root + "/" + name, major_number, minor_number))
          return dev_root + "/" + name;
        break;
      }
      at = end + 1;
    }
  }
  DIR* dir = opendir(dev_root.c_str());
  if (dir == nullptr) return std::string();
  std::string found;
  unsigned seen = 0;
  while (struct dirent* d = readdir(dir)) {
    if (++seen > kMaxScannedNodes) break;
    const std::string path = dev_root + "/" + d->d_name;
    if (d->d_name[0] != '.' && IsNodeOf(path, major_number, minor_number)) {
      found = path;
      break;
    }
  }
  closedir(dir);
  return found;
}

Common::Error AreaOnDisk(const BlockPlacement& placement, uint32_t sector_size, uint64_t sector_count,
                         DiskArea& out) {
  out = DiskArea();
  if (!placement.partition) {
    out.size = sector_count;
    return Common::Error();
  }
  if (sector_size < 512 || sector_size % 512 != 0) return InvalidPartitionSize(6, kSiteFile);
  const uint64_t units = sector_size / 512;
  if (placement.start % units != 0) return InvalidPartitionSize(7, kSiteFile);
  const uint64_t start = placement.start / units;
  if (start >= sector_count) return InvalidPartitionSize(8, kSiteFile);
  const uint64_t size = std::min(placement.size / units, sector_count - start);
  if (size == 0) return InvalidPartitionSize(9, kSiteFile);
  out.start = start;
  out.size = size;
  return Common::Error();
}

}  // namespace resizer
