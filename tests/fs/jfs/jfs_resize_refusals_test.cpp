// JFS resizes and copies the driver refuses before any write: filled mkfs.jfs volumes with one fault each, put through orvik resize in place, orvik copy over the volume's own sectors and to another image; the message names the fault and neither image's sha256 changes.
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_resize_fill_support.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolume = 128 * kMiB;

std::string Sha256(const std::string& path) {
  const orvik_test::ToolResult r = RunTool({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// The block maps of the filled volume written again with `change` made to
// its used blocks: a block marked that nothing owns, or a block some file
// owns left free.
void RewriteBlockMap(const std::string& image, const std::function<void(Bitmap&, uint32_t blocks)>& change) {
  jfs_test::FreshVolume v = jfs_test::ReadFresh(image);
  change(v.used, v.g.blocks);
  const uint32_t inodes = v.c.used_inodes.CountSet(0, v.c.used_inodes.End());
  jfs_test::WriteMaps(image, v, {{0, v.first_extent}}, inodes);
}

struct FaultCase {
  const char* name;
  std::function<void(const std::string&)> damage;
  const char* message;  // what standard error says
};

TEST(JfsResizeRefusals, FaultsFoundBeforeAnyWriteLeaveBothImagesUnchanged) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string volume = dir.Join("volume.img"), image = dir.Join("disk.img"), other = dir.Join("other.img");
  jfs_test::MakeJfs(volume, kVolume, "REFUSE");
  uint32_t first_data = 0, blocks = 0;
  {
    jfs_test::Checked c(volume);
    first_data = c.jfs->geometry().first_data_block;
    blocks = c.jfs->geometry().blocks;
  }
  const std::vector<jfs_test::FileSpec> files = jfs_test::SpreadFiles(first_data, blocks);
  jfs_test::AddFiles(volume, files, jfs_test::SpreadTreePage(first_data), 45);
  ASSERT_EQ(RunTool({"fsck.jfs", "-n", "-f", volume}).status, 0);
  const uint32_t end_block = files[2].extents[0].block;  // "end": moved by every shrink
  const FaultCase faults[] = {
      {"a block past the shrink's end marked in use that nothing owns",
       [&](const std::string& v) { RewriteBlockMap(v, [](Bitmap& used, uint32_t b) { used.Set(b - 30); }); },
       "BlockBitmap formed by check differs from original"},
      {"a moved file block the block map calls free",
       [&](const std::string& v) { RewriteBlockMap(v, [&](Bitmap& used, uint32_t) { used.Set(end_block, false); }); },
       "BlockBitmap formed by check differs from original"},
  };
  const std::string sectors = std::to_string(kVolume / 512), shrunk = std::to_string(kVolume * 6 / 10 / 512);
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } runs[] = {
      {"shrink in place to 60 %", {jfs_test::Orvik(), "resize", image, "--size", shrunk}},
      {"moved forward by 8 MiB and 3 sectors, shrunk to 60 %",
       {jfs_test::Orvik(), "copy", image, image, "--size", sectors, "--to", std::to_string(8 * kMiB / 512 + 3),
        "--to-size", shrunk}},
      {"copied to another image of 60 %", {jfs_test::Orvik(), "copy", image, other}},
  };
  for (const FaultCase& f : faults) {
    SCOPED_TRACE(f.name);
    for (const auto& run : runs) {
      SCOPED_TRACE(run.name);
      orvik_test::MakeImage(image, 2 * kVolume);
      orvik_test::WriteBytes(image, 0, orvik_test::ReadBytes(volume, 0, kVolume));
      f.damage(image);
      orvik_test::MakeImage(other, kVolume * 6 / 10);
      const std::string image_sha = Sha256(image), other_sha = Sha256(other);
      const orvik_test::ToolResult r = RunTool(run.argv);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
      EXPECT_EQ(Sha256(image), image_sha);
      EXPECT_EQ(Sha256(other), other_sha);
    }
  }
}

}  // namespace
