// Helpers of the FAT writer tests: volumes formatted by the library in image files, processors opened for writing,
// small seeded trees.
#pragma once

#include <orvik/error.h>

#include <string>

#include "engine/partition_information.h"
#include "foundation/common/byte_order.h"
#include "tests/fs/fat/fat_test_support.h"

namespace fat_test {

// A processor of type 12 or 13 on an image file opened for writing, placed
// at `start` for `sectors` sectors (0: to the file's end).
inline OpenVolume OpenWritable(const std::string& image, uint32_t sector_size, bool fat32, uint64_t start = 0,
                               uint64_t sectors = 0) {
  return Open(image, sector_size, fat32, true, start, sectors);
}

// What a format left: the error (empty on success) and the layout.
struct Formatted {
  std::string error;
  int code = 0;
  uint32_t clusters = 0;
  uint32_t sectors_per_cluster = 0;
  uint64_t data_start = 0;
  uint64_t sectors_written = 0;
  uint64_t counted_sectors = 0;
};

// Makes a sparse image of `bytes` and formats all of it with `p`.
inline Formatted FormatImage(const std::string& image, uint64_t bytes, uint32_t sector_size, bool fat32,
                             const resizer::VolumeParameters& p) {
  std::remove(image.c_str());
  orvik_test::MakeImage(image, bytes);
  OpenVolume v = OpenWritable(image, sector_size, fat32);
  Formatted f;
  try {
    v.processor->CalculateParameters(&p, nullptr);
    v.processor->Format();
  } catch (const Common::Error& e) {
    f.code = e.GetCode();
    f.error = "error " + std::to_string(e.GetCode());
  }
  f.clusters = v.processor->block_count();
  f.sectors_per_cluster = v.processor->sectors_per_block();
  f.data_start = v.processor->geometry().data_start;
  f.sectors_written = v.processor->sectors_written();
  f.counted_sectors = v.processor->counted_sectors();
  return f;
}

// A seeded tree: A/ with a long-named file, a nested folder and files of
// one and two clusters, and b.bin; `small` keeps it under 100 KiB.
inline void MakeSmallTree(const std::string& root, uint32_t cluster_bytes, bool small) {
  orvik_test::RunToolOk({"mkdir", "-p", root + "/A/Nested folder"});
  orvik_test::WriteSeededFile(root + "/A/A long file name.txt", 1000, 21);
  orvik_test::WriteSeededFile(root + "/A/Nested folder/one.dat", small ? 700 : cluster_bytes, 22);
  orvik_test::WriteSeededFile(root + "/A/two.dat", small ? 3000 : 2 * cluster_bytes + 17, 23);
  orvik_test::WriteSeededFile(root + "/b.bin", small ? 20000 : 300000, 24);
}

}  // namespace fat_test
