// Helpers of the NTFS processor tests: fixtures made by mkntfs and filled through an ntfs-3g mount, processors opened on image files, tool output parsing.
#pragma once

#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "fs/ntfs/ntfs_processor.h"
#include "support/image_files.h"
#include "support/placed_volume.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ntfs_test {

// mkntfs with pinned options on a fresh sparse image of `bytes`.
inline void MakeNtfs(const std::string& image, uint64_t bytes, uint32_t sector, uint32_t cluster,
                     const std::string& label = "Fixture") {
  orvik_test::MakeImage(image, bytes);
  orvik_test::RunToolOk({"mkntfs", "-q", "-F", "-f", "-T", "-s", std::to_string(sector), "-c", std::to_string(cluster),
                         "-L", label, image});
}

inline bool HaveFuse() { return access("/dev/fuse", R_OK | W_OK) == 0 && orvik_test::HaveTool("ntfs-3g"); }

// Fills a mounted volume: `files` small files in two directories, a hard
// link, an alternate data stream, a sparse file and, with `fragment`, four
// files grown in turns one cluster at a time (so that they fragment and,
// with small clusters, need attribute lists).
inline void Populate(const std::string& root, uint32_t files, uint32_t cluster, bool fragment) {
  mkdir((root + "/d1").c_str(), 0755);
  mkdir((root + "/d1/d2").c_str(), 0755);
  for (uint32_t i = 0; i < files; ++i)
    orvik_test::WriteSeededFile(root + (i % 2 ? "/d1/f" : "/d1/d2/g") + std::to_string(i), 100 + (i * 37) % 5000, i);
  ASSERT_EQ(link((root + "/d1/f1").c_str(), (root + "/d1/link1").c_str()), 0);
  std::ofstream(root + "/d1/f3:stream") << "alternate stream";
  {
    std::ofstream sparse(root + "/sparse", std::ios::binary);
    sparse.seekp(20 * 1024 * 1024 / 4);
    sparse << "end";
  }
  if (fragment) {
    std::vector<std::unique_ptr<std::ofstream>> out;
    for (int k = 0; k < 4; ++k)
      out.emplace_back(new std::ofstream(root + "/frag" + std::to_string(k), std::ios::binary));
    std::string block(cluster, 'x');
    for (int round = 0; round < 300; ++round)
      for (auto& f : out) {
        f->write(block.data(), block.size());
        f->flush();
      }
  }
}

// A processor of type 10 placed on the whole image with `sector` bytes per sector.
using Opened = orvik_test::PlacedVolume<resizer::NTFSProcessor>;

inline Opened Place(const std::string& image, uint32_t sector = 512, bool writable = false) {
  return orvik_test::PlaceOnImage(image, sector, writable, std::make_unique<resizer::NTFSProcessor>());
}

// The code an operation raised (0 when it returned).
using orvik_test::CodeOf;

// The bytes of an attribute a lookup found, null when it found none.
inline uint8_t* AttrBytes(const std::optional<resizer::ntfs::MutableAttributeView>& found) {
  return found ? found->data() : nullptr;
}

// The number after `key` on the first line that holds it, or -1.
inline long long NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  size_t p = at + key.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == ':')) ++p;
  return std::strtoll(text.c_str() + p, nullptr, 0);
}

// ntfsls -R: entries (files and directories below the root) and directories.
struct Listing {
  uint64_t entries = 0;
  uint64_t directories = 0;
};
inline Listing CountListing(const std::string& image) {
  Listing l;
  const std::string out = orvik_test::RunTool({"ntfsls", "-R", "-f", "-F", image}).out;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.back() == ':' || line == "./" || line == "../") continue;
    ++l.entries;
    if (line.back() == '/') ++l.directories;
  }
  return l;
}

}  // namespace ntfs_test

// Skips a test that needs mkntfs and an ntfs-3g FUSE mount when either is absent.
#define SKIP_WITHOUT_NTFS_TOOLS()                                                              \
  do {                                                                                         \
    if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";  \
    if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount"; \
  } while (0)

