// Helpers of the JFS virtual-machine tests: guest jobs on images (tests/vm/jfs_guest.sh) with their manifests, an image's sha256, the fsck.jfs verdict, the reported minimal size and the root inode.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/scratch.h"

namespace jfs_vm_test {

inline const std::string& Guest() {
  static const std::string path = std::string(ORVIK_SOURCE_DIR) + "/tests/vm/jfs_guest.sh";
  return path;
}

inline std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// Runs one guest job on `image` and reads its manifest; false (the case to
// be skipped) when there is no virtual machine.
inline bool GuestJob(const orvik_test::ScratchDir& work, const std::string& image, const std::string& job,
                     std::vector<std::string>& manifest) {
  const orvik_test::ToolResult r = orvik_test::RunTool({"bash", Guest(), work.path(), image, job});
  if (r.status == 77) return false;
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(work.Join("manifest.txt"));
  manifest.clear();
  for (std::string line; std::getline(in, line);) manifest.push_back(line);
  return true;
}

// Runs one guest job over several images in one boot (`images[0]` the one
// the job works on) and reads the full manifest of each; false (the case to
// be skipped) when there is no virtual machine.
inline bool GuestJobs(const orvik_test::ScratchDir& work, const std::vector<std::string>& images, const std::string& job,
                      std::vector<std::vector<std::string>>& manifests) {
  std::vector<std::string> argv = {"bash", Guest(), work.path(), images.at(0), job};
  argv.insert(argv.end(), images.begin() + 1, images.end());
  const orvik_test::ToolResult r = orvik_test::RunTool(argv);
  if (r.status == 77) return false;
  EXPECT_EQ(r.status, 0) << r.err;
  manifests.assign(images.size(), {});
  for (size_t n = 0; n < images.size(); ++n) {
    std::ifstream in(work.Join("manifest-" + std::to_string(n) + ".txt"));
    for (std::string line; std::getline(in, line);) manifests[n].push_back(line);
  }
  return true;
}

// The "minimal size: N sectors" of orvik info; 0 when not known.
inline uint64_t MinimalSectors(const std::string& image) {
  const std::string out = orvik_test::RunToolOk({orvik_test::BuildPath("orvik"), "info", image});
  const size_t at = out.find("minimal size: ");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 14, nullptr, 10);
}

// The fileset's inode 2 as jfs_debugfs shows it: "number mode links", the
// mode in octal as it prints it.
inline std::string RootInode(const std::string& image) {
  const std::string out = orvik_test::RunTool({"jfs_debugfs", image}, "i 2\nx\nquit\n").out;
  const auto field = [&](const std::string& name) {
    const size_t at = out.find(name);
    if (at == std::string::npos) return std::string("?");
    size_t v = at + name.size();
    while (v < out.size() && (out[v] == ' ' || out[v] == '\t' || out[v] == '\n')) ++v;
    size_t end = v;
    while (end < out.size() && out[end] != ' ' && out[end] != '\t' && out[end] != '\n') ++end;
    return out.substr(v, end - v);
  };
  return field("di_number:") + " " + field("di_mode:") + " " + field("di_nlink:");
}

// What jfs_debugfs shows of the fileset's IAGs: the inodes in use in the
// IAGs whose allocation group starts at or after block `from`, and how many
// allocation groups hold inode extents.
struct InodePlaces {
  uint64_t inodes_from = 0;
  uint32_t groups = 0;
};
inline InodePlaces InodesByGroup(const std::string& image, uint64_t from, uint32_t iags) {
  std::string commands;
  for (uint32_t k = 0; k < iags; ++k) commands += "ia " + std::to_string(k) + "\nx\n";
  const std::string out = orvik_test::RunTool({"jfs_debugfs", image}, commands + "quit\n").out;
  const auto number = [&](size_t from_at, const std::string& name, size_t end, int base) -> std::optional<uint64_t> {
    const size_t at = out.find(name, from_at);
    if (at == std::string::npos || at >= end) return std::nullopt;
    return std::strtoull(out.c_str() + at + name.size(), nullptr, base);
  };
  InodePlaces places;
  std::set<uint64_t> groups;
  for (size_t at = out.find("IAG "); at != std::string::npos;) {
    const size_t next = out.find("IAG ", at + 4), end = next == std::string::npos ? out.size() : next;
    const std::optional<uint64_t> start = number(at, "agstart:", end, 10), free = number(at, "nfreeinos:", end, 10);
    uint64_t extents = 0;
    for (int w = 0; w < 4; ++w) {
      const std::optional<uint64_t> map = number(at, "extsmap[" + std::to_string(w) + "]:", end, 16);
      if (map) extents += static_cast<uint64_t>(__builtin_popcountll(*map));
    }
    if (start && free && extents != 0) {
      groups.insert(*start);
      if (*start >= from) places.inodes_from += extents * 32 - *free;
    }
    at = next;
  }
  places.groups = static_cast<uint32_t>(groups.size());
  return places;
}

inline std::string Sha(const std::string& path) { return orvik_test::RunToolOk({"sha256sum", path}).substr(0, 64); }

inline bool FsckClean(const std::string& image) {
  return orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status == 0;
}

}  // namespace jfs_vm_test
