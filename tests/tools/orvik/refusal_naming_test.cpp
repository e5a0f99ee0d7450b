// orvik's refusals of volumes whose signature is found: they name the variant that refused and the field that made it refuse.
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// Each volume is made by its tool (HFS+ by orvik's own format) and one field
// of its first sector of metadata is damaged so that its processor refuses.
TEST(OrvikRefusalNaming, ARefusalNamesTheVariantAndTheField) {
  orvik_test::ScratchDir dir;
  const struct {
    std::string name;
    std::vector<std::string> make;  // the volume's path is appended
    uint64_t bytes;
    uint64_t offset;  // of the damaged bytes
    std::vector<uint8_t> bytes_written;
    std::string names;  // the refusal names this variant ...
    std::string not_named;  // ... and not this one
    std::string reason;     // the field, its value and the rule
  } cases[] = {
      // Three sectors per cluster.
      {"fat12", {"mkfs.fat", "-F", "12"}, 4 << 20, 13, {3}, "the vfat volume was refused", "fat32",
       "sectors per cluster 3 is not a power of two from 1 to 128"},
      {"fat16", {"mkfs.fat", "-F", "16"}, 16 << 20, 13, {3}, "the vfat volume was refused", "fat32",
       "sectors per cluster 3 is not a power of two"},
      // 600 root entries: not a multiple of the 16 entries of a sector.
      {"fat16-root", {"mkfs.fat", "-F", "16"}, 16 << 20, 17, {0x58, 0x02}, "the vfat volume was refused", "fat32",
       "root entries 600 is not a non-zero multiple of 16"},
      {"fat32", {"mkfs.fat", "-F", "32"}, 40 << 20, 13, {3}, "the fat32 processor refused", "the vfat volume",
       "sectors per cluster 3"},
      // Root cluster 0.
      {"fat32-root", {"mkfs.fat", "-F", "32"}, 40 << 20, 44, {0, 0, 0, 0}, "the fat32 processor refused", "the vfat volume",
       "root cluster 0 is not 2 to "},
      // A block size of 3 bytes in the volume header.
      {"hfsplus", {Orvik(), "format", "hfsplus"}, 32 << 20, 0x428, {0, 0, 0, 3}, "the hfsplus volume was refused",
       "hfsx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join(c.name + ".img");
    orvik_test::MakeImage(image, c.bytes);
    std::vector<std::string> make = c.make;
    make.push_back(image);
    RunToolOk(make);
    orvik_test::WriteBytes(image, c.offset, c.bytes_written);
    const orvik_test::ToolResult r = RunTool({Orvik(), "check", image});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find(": error 0x")).find(c.not_named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
