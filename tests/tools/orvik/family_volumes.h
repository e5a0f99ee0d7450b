// Small populated ext4, FAT32 and NTFS image files for the driver tests, with their peer checkers and label readers.
#pragma once

#include "orvik_runner.h"
#include "support/scratch.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace orvik_test {

// One family as these tests make and judge it.
struct Family {
  const char* name;          // "ext4", "fat32", "ntfs"
  uint64_t sectors;          // the image's 512-byte sectors
  uint64_t shrunk;           // a size a shrink in place reaches
};

inline const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"ext4", 131072, 98304},
      {"fat32", 131072, 110000},
      {"ntfs", 131072, 100000},
  };
  return families;
}

// A folder of files the volumes are filled from (fixed contents).
inline std::string MakeTree(const ScratchDir& dir) {
  const std::string tree = dir.Join("tree");
  mkdir(tree.c_str(), 0755);
  MakeRandomImage(tree + "/big.bin", 3 << 20, 5);
  MakeRandomImage(tree + "/small.bin", 5000, 6);
  return tree;
}

// Makes `image` a volume of `family` labelled "OLD" holding the tree's files
// (sector size `sector` for FAT and NTFS).
inline void MakeVolume(const Family& family, const std::string& image, const std::string& tree,
                       unsigned sector = 512) {
  const std::string name = family.name;
  ::unlink(image.c_str());
  MakeImage(image, family.sectors * 512);
  const std::vector<std::string> files = {tree + "/big.bin", tree + "/small.bin"};
  if (name == "ext4") {
    RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-L", "OLD", "-O",
               "^metadata_csum,^metadata_csum_seed,^orphan_file", "-d", tree, image});
  } else if (name.compare(0, 3, "fat") == 0) {
    RunToolOk({"mkfs.fat", "-F", name.substr(3), "-S", std::to_string(sector), "-n", "OLD", image});
    std::vector<std::string> argv = {"mcopy", "-i", image};
    argv.insert(argv.end(), files.begin(), files.end());
    argv.push_back("::/");
    RunToolOk(argv);
  } else {
    RunToolOk({"mkntfs", "-q", "-F", "-f", "-s", std::to_string(sector), "-L", "OLD", image});
    for (const std::string& f : files) RunToolOk({"ntfscp", "-f", image, f, f.substr(f.rfind('/') + 1)});
  }
}

// The peer checker of the family, read-only: its result.
inline ToolResult CheckWithPeer(const Family& family, const std::string& image) {
  const std::string name = family.name;
  if (name == "ext4") return RunTool({"e2fsck", "-fn", image});
  if (name.compare(0, 3, "fat") == 0) return RunTool({"fsck.fat", "-n", image});
  return RunTool({"ntfsfix", "-n", image});
}

// The peer checker on a volume of `sectors` 512-byte sectors at the start of
// `image` (NTFS keeps its last boot sector copy at the volume's end, so a
// volume shrunk inside a larger file is judged on a file of its own size).
inline ToolResult CheckWithPeer(const Family& family, const std::string& image, uint64_t sectors,
                                const std::string& scratch) {
  if (std::string(family.name) != "ntfs") return CheckWithPeer(family, image);
  RunToolOk({"cp", "--sparse=always", image, scratch});
  RunToolOk({"truncate", "-s", std::to_string(sectors * 512), scratch});
  return CheckWithPeer(family, scratch);
}

// The label as the family's own tool reads it.
inline std::string PeerLabel(const Family& family, const std::string& image) {
  const std::string name = family.name;
  ToolResult r = name == "ext4" ? RunTool({"e2label", image})
                 : name.compare(0, 3, "fat") == 0 ? RunTool({"fatlabel", image})
                                                  : RunTool({"ntfslabel", image});
  std::string label = r.out.substr(0, r.out.find('\n'));
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

// Runs the built orvik with `args`.
inline ToolResult RunOrvik(const std::vector<std::string>& args) {
  std::vector<std::string> argv{OrvikPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

}  // namespace orvik_test
