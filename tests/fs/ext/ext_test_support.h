// Helpers of the ext processor tests: fixtures made by mke2fs and debugfs, processors opened on image files (generic helpers: tests/support/).
#pragma once

#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "support/image_files.h"
#include "support/placed_volume.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ext_test {

// Options that keep every ext4 fixture readable by the Ext4 processor.
inline const char* kExt4Features = "^metadata_csum,^metadata_csum_seed,^orphan_file";

// mke2fs with fixed parameters (no configuration file influence beyond the
// options given), on a fresh sparse image of `bytes`.
inline void MakeExt(const std::string& image, uint64_t bytes, const std::vector<std::string>& options) {
  orvik_test::MakeImage(image, bytes);
  std::vector<std::string> argv = {"mke2fs", "-q", "-F", "-E", "lazy_itable_init=0,root_owner=0:0",
                                   "-U", "2b6b4b9e-6f0c-4c7e-9d1a-0a1b2c3d4e5f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  orvik_test::RunToolOk(argv);
}

// debugfs -w with commands given on standard input.
inline std::string Debugfs(const std::string& image, const std::string& commands) {
  return orvik_test::RunToolOk({"debugfs", "-w", "-f", "-", image}, commands);
}

// The "Name: value" lines of dumpe2fs -h.
inline std::map<std::string, std::string> DumpHeader(const std::string& image) {
  std::map<std::string, std::string> fields;
  const std::string out = orvik_test::RunTool({"dumpe2fs", "-h", image}).out;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      fields[line.substr(0, colon)] = line.substr(v);
    }
    pos = end + 1;
  }
  return fields;
}

// A processor of `type` placed on the whole image (512-byte sectors).
using Opened = orvik_test::PlacedVolume<resizer::FSProcessor>;

inline Opened Place(const std::string& image, uint32_t type, bool writable = false) {
  return orvik_test::PlaceOnImage(image, 512, writable, resizer::CreateProcessor(type));
}

inline std::vector<uint8_t> Block(const std::string& image, uint32_t block, uint32_t block_size) {
  return orvik_test::ReadBytes(image, uint64_t{block} * block_size, block_size);
}

// The file-system block that holds journal block `n` (the journal is inode 8).
inline uint32_t JournalBlock(const std::string& image, uint32_t n) {
  const std::string out = orvik_test::RunTool({"debugfs", "-R", "bmap <8> " + std::to_string(n), image}).out;
  return static_cast<uint32_t>(std::stoul(out));
}

}  // namespace ext_test
