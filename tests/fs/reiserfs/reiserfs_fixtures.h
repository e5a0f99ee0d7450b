// What the ReiserFS tests share: volumes made by mkreiserfs, the smallest volume of our format, a processor placed on a volume's bytes in memory, little-endian edits and the peer checker.
#pragma once

#include "fs/reiserfs/reiserfs_processor.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace reiserfs_test {

// mkreiserfs -q -f on a fresh sparse image, with the given extra options.
inline void MakeReiserfs(const std::string& image, uint64_t bytes, const std::vector<std::string>& options) {
  orvik_test::MakeImage(image, bytes);
  std::vector<std::string> argv = {"mkreiserfs", "-q", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  orvik_test::RunToolOk(argv);
}

inline void ExpectCheckClean(const std::string& image) {
  const orvik_test::ToolResult r = orvik_test::RunTool({"reiserfsck", "--check", "--yes", image});
  EXPECT_EQ(r.status, 0) << image << "\n" << r.out << r.err;
}

// The volume's bytes, a processor placed on them.
struct Placed {
  explicit Placed(std::vector<uint8_t> bytes) : disk(512, std::move(bytes)) {
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  }
  orvik_test::MemoryDisk disk;
  resizer::ReiserFSProcessor p;
};

// The smallest volume the format makes (only its metadata and root) on `disk`, by `p`.
inline void FormatSmallest(orvik_test::MemoryDisk& disk, resizer::ReiserFSProcessor& p) {
  p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  resizer::VolumeParameters parameters;
  parameters.smallest = true;
  p.CalculateParameters(&parameters, nullptr);
  p.Format();
}

inline void Put16(std::vector<uint8_t>& b, uint64_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
inline void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
inline void SetBit(std::vector<uint8_t>& b, uint64_t bitmap_at, uint32_t bit, bool value) {
  if (value)
    b[bitmap_at + bit / 8] |= 1u << (bit % 8);
  else
    b[bitmap_at + bit / 8] &= ~(1u << (bit % 8));
}

}  // namespace reiserfs_test
