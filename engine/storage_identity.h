// Where a block device lies on its whole disk, read from the kernel's device tree: disk number, partition start and size.
#pragma once

#include <orvik/error.h>

#include <cstdint>
#include <string>
#include <vector>

namespace resizer {

// A block device's place: the whole disk it belongs to and, for a partition,
// its start and size on that disk in 512-byte units (the device tree's unit,
// whatever the disk's sector size).
struct BlockPlacement {
  uint32_t disk_major = 0;
  uint32_t disk_minor = 0;
  bool partition = false;
  uint64_t start = 0;  // 512-byte units; 0 for a whole disk
  uint64_t size = 0;   // 512-byte units; for a whole disk unused
};

// Reads the place of block device `major`:`minor` from `sys_root`/dev/block.
// `known` is false when the tree has no entry for the device (no device tree
// mounted, say): nothing can be said then. An entry whose values make no
// sense (garbage numbers, a partition whose parent is no disk) is an error.
Common::Error ResolveBlockPlacement(uint32_t major, uint32_t minor, BlockPlacement& out, bool& known,
                                    const std::string& sys_root = "/sys");

// True when `a` and `b` are two different block devices on one whole disk
// (a partition and its disk, or two partitions of it); their places are
// filled in. False with an empty error for anything else (regular files,
// one node, unrelated devices, devices the tree does not know).
Common::Error OnOneWholeDisk(const std::string& a, const std::string& b, BlockPlacement& pa, BlockPlacement& pb,
                             bool& shared, const std::string& sys_root = "/sys");

// A block node for device `major`:`minor`: the name the device tree gives in
// its uevent (DEVNAME) under `dev_root`, else one found scanning `dev_root`;
// every candidate is checked to be a block node of that number. "" when none.
std::string FindBlockNode(uint32_t major, uint32_t minor, const std::string& sys_root = "/sys",
                          const std::string& dev_root = "/dev");

// An area of a whole disk in the disk's own sectors.
struct DiskArea {
  uint64_t start = 0;
  uint64_t size = 0;
};

// The area `placement` covers on a disk of `sector_count` sectors of
// `sector_size` bytes: a whole disk covers all of it; a partition's start
// must be a whole number of sectors inside the disk, and its size is cut at
// the disk's end (a stale table may reach beyond it). Invalid partition size
// otherwise.
Common::Error AreaOnDisk(const BlockPlacement& placement, uint32_t sector_size, uint64_t sector_count,
                         DiskArea& out);

// One stretch of storage that a path reaches: bytes of a regular file, or
// bytes of a whole disk (a block device that is no partition, no loop device
// and no stacked device with components).
struct StorageExtent {
  enum class Kind { kFile, kDisk };
  Kind kind = Kind::kFile;
  uint64_t device = 0;  // a file's st_dev; a whole disk's device number
  uint64_t inode = 0;   // a file's st_ino; 0 for a disk
  uint64_t offset = 0;  // bytes from the object's start
  uint64_t length = 0;  // bytes; kToEnd when the stretch runs to the object's end
  // False for a component of a stacked device (device-mapper, MD): the
  // device's data lies somewhere on the component, where is not known.
  bool exact = true;
  std::string path;     // a name of the object: the file, or the disk's node ("" when none)

  static constexpr uint64_t kToEnd = UINT64_MAX;
};

// The storage `path` reaches, followed through the kernel's device tree
// under `sys_root`: a regular file is itself; a partition is a stretch of
// its disk; a loop device is the stretch of its backing file (or device)
// that `loop/offset` and `loop/sizelimit` give; a device with components
// (`slaves`: device-mapper, MD) is every component, inexact. Nesting is
// followed up to a fixed depth. `out` is empty when the path does not exist
// or is neither a regular file nor a block device (no storage of a volume).
Common::Error ResolveStorage(const std::string& path, std::vector<StorageExtent>& out,
                             const std::string& sys_root = "/sys");

// True when some stretch of `a` and some stretch of `b` share bytes (or may
// share them, for an inexact stretch on the same object).
bool StorageOverlaps(const std::vector<StorageExtent>& a, const std::vector<StorageExtent>& b);

}  // namespace resizer
