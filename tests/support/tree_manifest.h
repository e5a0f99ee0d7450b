// The one manifest of the family tests: what a copy must keep of every path below a root, and its lines for comparing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

namespace orvik_test {

// One path of a manifest, as lstat and the extended-attribute calls give it
// (links are not followed).
struct ManifestEntry {
  char kind = '?';    // 'f' file, 'd' directory, 'l' symbolic link, 'c'/'b' device, 'p' FIFO, 's' socket
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t uid = 0, gid = 0;
  uint64_t links = 0;  // st_nlink
  uint64_t size = 0;
  timespec atime{}, mtime{}, ctime{};
  std::string xattrs;      // "name=value;" for every extended attribute, sorted by name
  std::string contents;    // files: the MD5 of the bytes; links: the target; devices: "major,minor"
  std::string first_path;  // files: the first path, in walk order, of the same inode (hard links)
};

// Every path below `root` (not `root` itself), by its path from `root`
// ("/a/b"), walked in name order. A path that cannot be read fails the test.
using TreeManifest = std::map<std::string, ManifestEntry>;
TreeManifest TakeTreeManifest(const std::string& root);

// The parts of an entry a comparison looks at. A family's test compares what
// the family keeps: FAT the kinds and contents, ext every part.
enum ManifestField : uint32_t {
  kManifestKind = 1u << 0,
  kManifestContents = 1u << 1,  // with the link target and the device numbers
  kManifestMode = 1u << 2,
  kManifestOwner = 1u << 3,
  kManifestLinks = 1u << 4,
  kManifestSize = 1u << 5,
  kManifestTimes = 1u << 6,  // access, modification and change times to the nanosecond
  kManifestXattrs = 1u << 7,
  kManifestHardLinks = 1u << 8,  // which path of the inode came first
  kManifestEverything = (1u << 9) - 1,
};

// One line per path of the kinds in `kinds`, holding the parts in `fields`:
// two manifests compared through their lines agree exactly on those parts.
std::map<std::string, std::string> ManifestLines(const TreeManifest& manifest, uint32_t fields,
                                                 const std::string& kinds = "fdlcbps");
// The same straight from a tree.
std::map<std::string, std::string> TreeLines(const std::string& root, uint32_t fields,
                                             const std::string& kinds = "fdlcbps");

}  // namespace orvik_test
