// The FAT variants' rules against volumes mkfs.fat made: the label, dirty-flag and backup boot sector places that
// fsck.fat reads, the entry width at the FAT12/FAT16 boundary and the first clusters of directory entries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/common/byte_order.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_variant.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::ScratchDir;
using resizer::FatVariant;

std::vector<uint8_t> ReadSector0(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> s(512);
  in.read(reinterpret_cast<char*>(s.data()), 512);
  return s;
}

void WriteSector0(const std::string& image, const std::vector<uint8_t>& s) {
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char*>(s.data()), 512);
}

struct VariantCase {
  const char* name;
  bool fat32;
  std::vector<std::string> mkfs;
  uint64_t kib;
};

TEST(FatVariant, PlacesAgreeWithMkfsAndFsck) {
  const VariantCase cases[] = {
      {"fat12", false, {"-F", "12", "-n", "VARIANTLBL"}, 4096},
      {"fat16", false, {"-F", "16", "-n", "VARIANTLBL"}, 32768},
      {"fat32", true, {"-F", "32", "-n", "VARIANTLBL"}, 65536},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string image = dir.Join("v.img");
    fat_test::MakeVolume(image, c.kib, c.mkfs, "");
    fat_test::OpenVolume v = fat_test::Open(image, 512, c.fat32);
    const FatVariant& variant = v.processor->variant();
    EXPECT_EQ(&variant, c.fat32 ? &resizer::Fat32Variant() : &resizer::Fat16Variant());
    EXPECT_EQ(variant.fat32(), c.fat32);
    EXPECT_EQ(variant.type_id(), v.processor->GetFSType());
    std::vector<uint8_t> s = ReadSector0(image);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + variant.LabelOffset(), 11), "VARIANTLBL ");
    const uint32_t reserved = Common::Le16(s.data() + 14);
    EXPECT_EQ(variant.BackupBootSector(reserved), c.fat32 ? Common::Le16(s.data() + 50) : 0u);
    // The width the cluster count gives is the one mkfs.fat named in the
    // file-system type field (offset 54, FAT32: 82).
    v.processor->ReadSuperblock();
    const std::string type(reinterpret_cast<const char*>(s.data()) + (c.fat32 ? 82 : 54), 8);
    EXPECT_EQ("FAT" + std::to_string(variant.EntryBits(v.processor->block_count())) + "   ", type);
    // The dirty bit set where fsck.fat looks for it, and only that bit.
    const std::vector<uint8_t> before = s;
    variant.SetDirtyFlag(s.data());
    size_t changed = 0;
    for (size_t i = 0; i < s.size(); ++i) changed += s[i] != before[i];
    EXPECT_EQ(changed, 1u);
    WriteSector0(image, s);
    const orvik_test::ToolResult fsck = RunTool({"fsck.fat", "-n", image});
    EXPECT_NE((fsck.out + fsck.err).find("Dirty bit is set"), std::string::npos) << fsck.out << fsck.err;
  }
}

TEST(FatVariant, EntryWidthsAndFirstClusters) {
  const FatVariant& fixed = resizer::Fat16Variant();
  const FatVariant& clustered = resizer::Fat32Variant();
  EXPECT_EQ(fixed.EntryBits(resizer::fat::kFat12ClusterLimit - 1), 12u);
  EXPECT_EQ(fixed.EntryBits(resizer::fat::kFat12ClusterLimit), 16u);
  EXPECT_EQ(clustered.EntryBits(10), 32u);
  // A file entry naming cluster 0x10005 (high word 1, low word 5), and a
  // directory entry naming cluster 0 (the root).
  uint8_t file[32] = {};
  resizer::fat::MutableDirEntryView(file).set_first_cluster(0x10005);
  uint8_t dir[32] = {};
  dir[11] = resizer::fat::kAttrDirectory;
  struct {
    const FatVariant* variant;
    const uint8_t* entry;
    uint32_t clusters;
    int32_t expected;
  } const rows[] = {
      {&fixed, file, 100, 3},                              // the high word is not FAT12/FAT16's
      {&fixed, file, 3, resizer::fat::kInvalidCluster},    // beyond the clusters
      {&clustered, file, 0x20000, 0x10003},
      {&clustered, file, 0x10003, resizer::fat::kInvalidCluster},
      {&fixed, dir, 100, resizer::fat::kEntryRootCluster},  // the fixed root's code, whatever is asked
      {&clustered, dir, 100, 7},                            // the root code handed in
  };
  for (const auto& r : rows) EXPECT_EQ(r.variant->FirstCluster(r.entry, r.clusters, 7), r.expected);
}

}  // namespace
