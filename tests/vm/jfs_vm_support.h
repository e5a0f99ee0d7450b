// Helpers of the JFS virtual-machine tests: a guest job on an image (tests/vm/jfs_guest.sh) with its manifest, an image's sha256 and the fsck.jfs verdict.
#pragma once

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

inline std::string Sha(const std::string& path) { return orvik_test::RunToolOk({"sha256sum", path}).substr(0, 64); }

inline bool FsckClean(const std::string& image) {
  return orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status == 0;
}

}  // namespace jfs_vm_test
