// Helpers of the JFS virtual-machine tests: guest jobs on images (tests/vm/jfs_guest.sh) with their manifests, an image's sha256, the fsck.jfs verdict, the reported minimal size and the root inode.
#pragma once

#include <cstdlib>
#include <fstream>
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

inline std::string Sha(const std::string& path) { return orvik_test::RunToolOk({"sha256sum", path}).substr(0, 64); }

inline bool FsckClean(const std::string& image) {
  return orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status == 0;
}

}  // namespace jfs_vm_test
