// HFS+ tests: what sleuthkit reads of a volume in an image (at byte 0 or at a start sector): the regular files' inode numbers by name, fsstat's name and block range, and every file of a manifest read back equal.
#pragma once

#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace hfsplus_test {

using Manifest = std::map<std::string, std::vector<uint8_t>>;

// A sleuthkit command line over the HFS+ volume at sector `start` of the image.
inline std::vector<std::string> SleuthkitCommand(const char* tool, const std::string& image, uint64_t start,
                                                 std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {tool, "-f", "hfs"};
  if (start != 0) argv.insert(argv.end(), {"-o", std::to_string(start)});
  argv.push_back(image);
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// The regular files' inode numbers by path, from fls's listing.
inline std::map<std::string, std::string> ListedInodes(const std::string& image, uint64_t start = 0) {
  std::map<std::string, std::string> out;
  std::vector<std::string> argv = SleuthkitCommand("fls", image, start);
  argv.insert(argv.begin() + 1, "-r");
  std::istringstream lines(orvik_test::RunToolOk(argv));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 4, "r/r ") != 0) continue;
    const size_t colon = line.find(':'), tab = line.find('\t');
    if (colon == std::string::npos || tab == std::string::npos) continue;
    out[line.substr(tab + 1)] = line.substr(4, colon - 4);
  }
  return out;
}

// fsstat names the volume `label` over blocks 0 to `blocks` - 1.
inline void ExpectFsstatNames(const std::string& image, uint64_t start, const std::string& label, uint64_t blocks) {
  const std::string fsstat = orvik_test::RunToolOk(SleuthkitCommand("fsstat", image, start));
  EXPECT_NE(fsstat.find("Volume Name: " + label + "\n"), std::string::npos) << fsstat;
  EXPECT_NE(fsstat.find("Block Range: 0 - " + std::to_string(blocks - 1) + "\n"), std::string::npos) << fsstat;
}

// Every file of the manifest listed and read by icat equal to its bytes.
inline void ExpectFilesReadBack(const std::string& image, uint64_t start, const Manifest& files) {
  const std::map<std::string, std::string> inodes = ListedInodes(image, start);
  for (const auto& [name, data] : files) {
    const auto at = inodes.find(name);
    ASSERT_NE(at, inodes.end()) << name;
    const auto r = orvik_test::RunTool(SleuthkitCommand("icat", image, start, {at->second}));
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_TRUE(r.out.size() == data.size() &&
                (data.empty() || std::memcmp(r.out.data(), data.data(), data.size()) == 0))
        << name;
  }
}

}  // namespace hfsplus_test
