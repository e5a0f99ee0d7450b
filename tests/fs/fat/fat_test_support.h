// Helpers of the FAT tests: images made by mkfs.fat and filled by mcopy, and processors opened on them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_disk.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "support/image_files.h"
#include "support/placed_volume.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"

namespace fat_test {

using orvik_test::RunToolOk;

// A processor of type 12 or 13 placed on an image file (read-only unless
// `writable`), on [start, start + sectors) (`sectors` 0: to the end).
using OpenVolume = orvik_test::PlacedVolume<resizer::FATProcessor>;

inline OpenVolume Open(const std::string& image, uint32_t sector_size, bool fat32, bool writable = false,
                       uint64_t start = 0, uint64_t sectors = 0) {
  std::unique_ptr<resizer::FATProcessor> p;
  if (fat32)
    p = std::make_unique<resizer::FAT32Processor>();
  else
    p = std::make_unique<resizer::FAT16Processor>();
  return orvik_test::PlaceOnImage(image, sector_size, writable, std::move(p), start, sectors);
}

// A source tree with long names, nested folders, empty files, files of
// exactly one and two clusters of `cluster_bytes`, the swap files and a
// one-sector BOOTSECT.DOS.
inline void MakeTree(const std::string& root, uint32_t cluster_bytes, uint32_t sector_size) {
  RunToolOk({"mkdir", "-p", root + "/Docs/Deep Folder/leaf", root + "/empty dir"});
  orvik_test::WriteSeededFile(root + "/README.TXT", 100, 1);
  orvik_test::WriteSeededFile(root + "/Docs/A long file name.text", 5000, 2);
  orvik_test::WriteSeededFile(root + "/Docs/one.bin", cluster_bytes, 3);
  orvik_test::WriteSeededFile(root + "/Docs/two.bin", 2 * cluster_bytes, 4);
  orvik_test::WriteSeededFile(root + "/Docs/Deep Folder/leaf/nested.dat", 70000, 5);
  orvik_test::WriteSeededFile(root + "/Docs/Deep Folder/empty.txt", 0, 6);
  orvik_test::WriteSeededFile(root + "/PAGEFILE.SYS", 3 * cluster_bytes, 7);
  orvik_test::WriteSeededFile(root + "/WIN386.SWP", 2 * cluster_bytes + 1, 8);
  orvik_test::WriteSeededFile(root + "/BOOTSECT.DOS", sector_size, 9);
  for (int i = 0; i < 40; ++i)
    orvik_test::WriteSeededFile(root + "/Docs/f" + std::to_string(i) + ".txt", 10 + i * 37, 10 + i);
}

// mkfs.fat with `options`, then mcopy -s -m of every top entry of `tree`.
inline void MakeVolume(const std::string& image, uint64_t kib, const std::vector<std::string>& options,
                       const std::string& tree) {
  std::remove(image.c_str());
  std::vector<std::string> argv = {"mkfs.fat", "-C", "-i", "12345678"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  argv.push_back(std::to_string(kib));
  RunToolOk(argv);
  if (tree.empty()) return;
  std::vector<std::string> copy = {"mcopy", "-s", "-m", "-i", image};
  for (const char* name : {"README.TXT", "Docs", "empty dir", "PAGEFILE.SYS", "WIN386.SWP", "BOOTSECT.DOS"})
    copy.push_back(tree + "/" + name);
  copy.push_back("::/");
  RunToolOk(copy);
}

// The figures of fsck.fat -n -v: "N files, U/T clusters".
struct FsckFigures {
  uint64_t files = 0;
  uint64_t used = 0;
  uint64_t total = 0;
  uint32_t fat_bits = 0;
};

inline FsckFigures Fsck(const std::string& image) {
  FsckFigures f;
  const orvik_test::ToolResult r = orvik_test::RunTool({"fsck.fat", "-n", "-v", image});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const size_t at = r.out.rfind(" files, ");
  if (at != std::string::npos) {
    const size_t line = r.out.rfind('\n', at);
    const std::string tail = r.out.substr(line + 1);
    const size_t colon = tail.find(": ");
    unsigned long long files = 0, used = 0, total = 0;
    if (std::sscanf(tail.c_str() + colon + 2, "%llu files, %llu/%llu clusters", &files, &used, &total) == 3) {
      f.files = files;
      f.used = used;
      f.total = total;
    }
  }
  const size_t bits = r.out.find(" bit entries");
  if (bits != std::string::npos) f.fat_bits = static_cast<uint32_t>(std::atoi(r.out.c_str() + bits - 2));
  return f;
}

// Kind and contents of every path below `root` (the parts a FAT volume keeps
// that mcopy shows).
inline std::map<std::string, std::string> Manifest(const std::string& root) {
  return orvik_test::TreeLines(root, orvik_test::kManifestKind | orvik_test::kManifestContents);
}

// The volume `sectors` long at sector `start` of `image` as a file of its own.
inline std::string Extract(const std::string& image, uint64_t start, uint64_t sectors, const std::string& out) {
  if (start == 0 && sectors == 0) return image;
  RunToolOk({"dd", "if=" + image, "of=" + out, "bs=512", "skip=" + std::to_string(start),
             "count=" + std::to_string(sectors), std::string("status=none")});
  return out;
}

// Every file of the volume copied out by mcopy into `folder` (emptied first).
inline std::map<std::string, std::string> VolumeManifest(const std::string& image, const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  RunToolOk({"mcopy", "-s", "-n", "-i", image, "::/", folder + "/"});
  return Manifest(folder);
}

}  // namespace fat_test
