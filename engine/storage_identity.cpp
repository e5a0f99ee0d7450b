// Where a block device lies on its whole disk and which storage a path reaches, read from the kernel's device tree.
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

// How deep stacked and loop devices are followed.
constexpr unsigned kMaxStackDepth = 8;
// The most components of one stacked device looked at.
constexpr unsigned kMaxComponents = 256;

// The stretch [offset, offset + length) of a device that lies at `base`
// (with at most `limit` bytes, kToEnd: no limit) of what is below it.
void Compose(uint64_t base, uint64_t limit, uint64_t& offset, uint64_t& length) {
  const uint64_t to_end = StorageExtent::kToEnd;
  uint64_t within = length;
  if (limit != to_end) within = offset >= limit ? 0 : (length == to_end ? limit - offset : std::min(length, limit - offset));
  offset = base > to_end - offset ? to_end - 1 : base + offset;
  length = within;
}

Common::Error ResolveDevice(uint32_t major_number, uint32_t minor_number, uint64_t offset, uint64_t length,
                            bool exact, unsigned depth, const std::string& sys_root, std::vector<StorageExtent>& out);

// A loop device's backing object: the stretch of a regular file, or of a
// further block device, that `dir`/loop describes. False when `dir` is no
// attached loop device.
bool ResolveLoop(const std::string& dir, uint64_t offset, uint64_t length, bool exact, unsigned depth,
                 const std::string& sys_root, std::vector<StorageExtent>& out, Common::Error& error) {
  std::string backing;
  if (!ReadSmallFile(dir + "/loop/backing_file", PATH_MAX + 64, backing)) return false;
  backing.resize(LineEnd(backing));
  uint64_t loop_offset = 0, sizelimit = 0;
  if (backing.empty() || backing[0] != '/' || !ReadNumber(dir + "/loop/offset", UINT64_MAX, loop_offset) ||
      !ReadNumber(dir + "/loop/sizelimit", UINT64_MAX, sizelimit)) {
    error = Garbage(10);
    return true;
  }
  Compose(loop_offset, sizelimit == 0 ? StorageExtent::kToEnd : sizelimit, offset, length);
  struct stat st;
  // A backing file that is gone or renamed cannot be named: the loop device
  // then stands for itself (the caller adds it as a disk).
  if (stat(backing.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    StorageExtent e;
    e.kind = StorageExtent::Kind::kFile;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.offset = offset;
    e.length = length;
    e.exact = exact;
    e.path = backing;
    out.push_back(e);
    return true;
  }
  if (S_ISBLK(st.st_mode)) {
    error = ResolveDevice(major(st.st_rdev), minor(st.st_rdev), offset, length, exact, depth + 1, sys_root, out);
    return true;
  }
  return false;
}

Common::Error ResolveDevice(uint32_t major_number, uint32_t minor_number, uint64_t offset, uint64_t length,
                            bool exact, unsigned depth, const std::string& sys_root, std::vector<StorageExtent>& out) {
  StorageExtent self;
  self.kind = StorageExtent::Kind::kDisk;
  self.device = makedev(major_number, minor_number);
  self.offset = offset;
  self.length = length;
  self.exact = exact;
  if (depth > kMaxStackDepth) return Garbage(11);
  BlockPlacement placement;
  bool known = false;
  Common::Error e = ResolveBlockPlacement(major_number, minor_number, placement, known, sys_root);
  if (e.GetCode() != 0) return e;
  if (!known) {
    out.push_back(self);
    return Common::Error();
  }
  if (placement.partition) {
    Compose(placement.start * 512, placement.size * 512, offset, length);
    return ResolveDevice(placement.disk_major, placement.disk_minor, offset, length, exact, depth + 1, sys_root, out);
  }
  std::unique_ptr<char, decltype(&free)> resolved(
      realpath(EntryPath(sys_root, major_number, minor_number).c_str(), nullptr), &free);
  if (resolved == nullptr) return Garbage(12);
  const std::string dir(resolved.get());
  if (ResolveLoop(dir, offset, length, exact, depth, sys_root, out, e)) return e;
  // A stacked device: its data lies somewhere on each component.
  bool stacked = false;
  if (DIR* slaves = opendir((dir + "/slaves").c_str())) {
    unsigned seen = 0;
    while (struct dirent* d = readdir(slaves)) {
      if (d->d_name[0] == '.') continue;
      if (++seen > kMaxComponents) {
        e = Garbage(13);
        break;
      }
      uint32_t ma = 0, mi = 0;
      if (!ReadDeviceNumber(dir + "/slaves/" + d->d_name + "/dev", ma, mi)) {
        e = Garbage(14);
        break;
      }
      e = ResolveDevice(ma, mi, 0, StorageExtent::kToEnd, false, depth + 1, sys_root, out);
      if (e.GetCode() != 0) break;
      stacked = true;
    }
    closedir(slaves);
  }
  if (e.GetCode() != 0) return e;
  // The device itself is storage too (other names may reach it directly).
  out.push_back(self);
  (void)stacked;
  return Common::Error();
}

uint64_t EndOf(const StorageExtent& e) {
  return e.length == StorageExtent::kToEnd || e.length > UINT64_MAX - e.offset ? UINT64_MAX : e.offset + e.length;
}

}  // namespace

Common::Error ResolveStorage(const std::string& path, std::vector<StorageExtent>& out, const std::string& sys_root) {
  out.clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Common::Error();
  if (S_ISREG(st.st_mode)) {
    StorageExtent e;
    e.kind = StorageExtent::Kind::kFile;
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.length = StorageExtent::kToEnd;
    e.path = path;
    out.push_back(e);
    return Common::Error();
  }
  // FIFOs, character devices, directories and sockets hold no volume data;
  // the callers refuse them when they open them.
  if (!S_ISBLK(st.st_mode)) return Common::Error();
  return ResolveDevice(major(st.st_rdev), minor(st.st_rdev), 0, StorageExtent::kToEnd, true, 0, sys_root, out);
}

bool StorageOverlaps(const std::vector<StorageExtent>& a, const std::vector<StorageExtent>& b) {
  for (const StorageExtent& x : a) {
    for (const StorageExtent& y : b) {
      if (x.kind != y.kind || x.device != y.device || x.inode != y.inode) continue;
      if (!x.exact || !y.exact) return true;
      if (x.offset < EndOf(y) && y.offset < EndOf(x)) return true;
    }
  }
  return false;
}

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
