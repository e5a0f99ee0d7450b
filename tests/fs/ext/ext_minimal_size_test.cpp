// The reported minimal size of Ext volumes written by the kernel and by mke2fs: a resize to it succeeds (e2fsck clean, every file kept), one block less is refused, and it stays within resize2fs -P plus one group.
#include "ext_test_support.h"
#include "support/tree_manifest.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// Each case formats an image and fills it either through a loop mount or with mke2fs -d, then
// reads the reported minimal size from CheckVolume. Two separate copies of that image are then
// resized, one to a block below the figure and one to the figure itself, so the first attempt
// cannot influence the second. Sizes from the engine count 512-byte sectors, while dumpe2fs and
// resize2fs count blocks, so the test converts between them through the block size. A manifest of
// the mounted tree, taken before and after, shows whether the files survived.
enum class Writer { kKernel, kMke2fs };

// many_small is read just on the kMke2fs path; a kKernel case gets FillTree's tree whatever the
// flag says.
struct MinimalCase {
  const char* name;
  std::vector<std::string> mkfs;
  uint64_t bytes;
  Writer writer;
  // The tree: FillTree's, or FillManySmall's (inode tables that fill most
  // of each group's room, so the last group's table bounds the minimum).
  bool many_small = false;
};

std::string Name(const ::testing::TestParamInfo<MinimalCase>& info) { return info.param.name; }

// Top-level directories with a few files each: the kernel spreads such
// directories (and their inodes) over the groups, so the highest inode in
// use lies in a late group.
void FillTree(const std::string& root) {
  // 480 files with lengths spread below 30,000 bytes: d = 0, f = 0 gives an empty file, and d = 1,
  // f = 1 gives 8532 bytes. The seed d * 8 + f differs for each file, so contents that were
  // swapped between files can show up in the manifest.
  for (uint32_t d = 0; d < 60; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (uint32_t f = 0; f < 8; ++f)
      orvik_test::WriteSeededFile(dir + "/f" + std::to_string(f), (d * 7919 + f * 613) % 30000, d * 8 + f);
  }
}

// 20,000 files of 1-200 bytes in 100 directories.
void FillManySmall(const std::string& root) {
  // The leading 1 keeps every file non-empty: d = 1, f = 0 gives 1 + 7919 % 200 = 120 bytes.
  for (uint32_t d = 0; d < 100; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (uint32_t f = 0; f < 200; ++f)
      orvik_test::WriteSeededFile(dir + "/f" + std::to_string(f), 1 + (d * 7919 + f * 613) % 200, d * 200 + f);
  }
}

// Maps each path to its manifest line, or returns an empty map when the loop device or the mount
// fails, which is why the caller asserts that the first result is not empty. Both the device and
// the mount are read-only, so taking a manifest leaves the image as it was.
std::map<std::string, std::string> Manifest(const std::string& image, const std::string& mount_point) {
  orvik_test::LoopDevice::Options options;
  options.read_only = true;
  orvik_test::LoopDevice loop(image, options);
  EXPECT_TRUE(loop.ok());
  if (!loop.ok()) return {};
  // The result is ignored because the directory may exist already: the kernel path makes it before
  // mounting, and a second manifest uses the same mount point.
  mkdir(mount_point.c_str(), 0700);
  // Declared after the loop device, so it is destroyed before the device it sits on.
  orvik_test::Mount mount(loop.path(), mount_point, "", "ro");
  EXPECT_TRUE(mount.ok());
  if (!mount.ok()) return {};
  auto out = orvik_test::TreeLines(mount_point, orvik_test::kManifestEverything & ~orvik_test::kManifestKind);
  out.erase("/lost+found");
  return out;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExtMinimalSizeTest : public ::testing::TestWithParam<MinimalCase> {};

TEST_P(ExtMinimalSizeTest, ReportedMinimumIsTheLeastAResizeAccepts) {
  const MinimalCase c = GetParam();
  ScratchDir dir;
  const std::string made = dir.Join("made.img"), mnt = dir.Join("mnt");
  std::vector<std::string> mkfs = c.mkfs;
  // The tree has to be complete before MakeExt runs, since -d copies it in while formatting.
  if (c.writer == Writer::kMke2fs) {
    ASSERT_EQ(mkdir(dir.Join("tree").c_str(), 0755), 0);
    if (c.many_small)
      FillManySmall(dir.Join("tree"));
    else
      FillTree(dir.Join("tree"));
    mkfs.insert(mkfs.end(), {"-d", dir.Join("tree")});
  }
  ext_test::MakeExt(made, c.bytes, mkfs);
  // The loop device and mount live in this block alone, so both are gone before e2fsck and
  // CheckVolume open the image.
  if (c.writer == Writer::kKernel) {
    orvik_test::LoopDevice loop(made);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    orvik_test::Mount mount(loop.path(), mnt);
    ASSERT_TRUE(mount.ok());
    FillTree(mnt);
  }
  ASSERT_EQ(RunTool({"e2fsck", "-fn", made}).status, 0);
  const auto before = Manifest(made, mnt);
  ASSERT_FALSE(before.empty());

  orvik::VolumeSummary summary;
  ASSERT_EQ(orvik::CheckVolume({made}, summary).GetCode(), 0);
  const uint64_t minimal = summary.minimal_size;
  ASSERT_GT(minimal, 0u);
  const auto header = ext_test::DumpHeader(made);
  // Sectors per block: 2 for 1 KiB blocks, 8 for 4 KiB blocks.
  const uint64_t spb = std::stoull(header.at("Block size")) / 512;
  const uint64_t per_group = std::stoull(header.at("Blocks per group"));
  const std::string estimate = RunToolOk({"resize2fs", "-P", made});
  const size_t at = estimate.find("filesystem: ");
  ASSERT_NE(at, std::string::npos) << estimate;
  // The search text is 12 characters long, so at + 12 is the first digit; stoull stops at the end
  // of the number.
  const uint64_t peer = std::stoull(estimate.substr(at + 12));
  // The allowance of one group is 8192 * 2 = 16,384 sectors with 1 KiB blocks and 8192 blocks per
  // group.
  EXPECT_LE(minimal, (peer + per_group) * spb) << "resize2fs -P: " << peer << " blocks";
  EXPECT_EQ(minimal % spb, 0u);

  // A block less is refused before anything is written.
  const std::string refused = dir.Join("refused.img");
  RunToolOk({"cp", "--sparse=always", made, refused});
  EXPECT_NE(orvik::ResizeVolume({refused}, minimal - spb, {}).GetCode(), 0);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole images.
  EXPECT_TRUE(Contents(refused) == Contents(made));

  // The minimum itself is reached.
  const std::string shrunk = dir.Join("shrunk.img");
  RunToolOk({"cp", "--sparse=always", made, shrunk});
  const Common::Error e = orvik::ResizeVolume({shrunk}, minimal, {});
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
  // Cutting the file at the new end makes e2fsck and the manifest below fail if anything still in
  // use was left past it.
  ASSERT_EQ(truncate(shrunk.c_str(), static_cast<off_t>(minimal * 512)), 0);
  const orvik_test::ToolResult fsck = RunTool({"e2fsck", "-fn", shrunk});
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_EQ(std::stoull(ext_test::DumpHeader(shrunk).at("Block count")) * spb, minimal);
  EXPECT_TRUE(Manifest(shrunk, mnt) == before);
}

// 1 KiB blocks give many groups (256 MiB makes 32 groups of 8192 blocks), 4 KiB blocks few (1 GiB
// makes 8 of 32,768). The trailing true in the last case sets many_small.
INSTANTIATE_TEST_SUITE_P(
    Volumes, ExtMinimalSizeTest,
    ::testing::Values(
        MinimalCase{"Ext2KernelSmallGroups", {"-t", "ext2", "-b", "1024"}, 256ull << 20, Writer::kKernel},
        MinimalCase{"Ext3KernelSmallGroups", {"-t", "ext3", "-b", "1024"}, 256ull << 20, Writer::kKernel},
        MinimalCase{"Ext4KernelFlexOfFour",
                    {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "1024", "-G", "4"}, 256ull << 20,
                    Writer::kKernel},
        MinimalCase{"Ext4Kernel4KiB", {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "4096"}, 1ull << 30,
                    Writer::kKernel},
        MinimalCase{"Ext2Mke2fs", {"-t", "ext2", "-b", "1024"}, 128ull << 20, Writer::kMke2fs},
        MinimalCase{"Ext4Mke2fs", {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "4096"}, 512ull << 20,
                    Writer::kMke2fs},
        MinimalCase{"Ext2Mke2fsManySmallFiles", {"-t", "ext2", "-b", "1024"}, 128ull << 20, Writer::kMke2fs, true}),
    Name);

}  // namespace
