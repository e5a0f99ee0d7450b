// JFS copies of volumes the Debian kernel filled in a virtual machine: copied larger, to the same size, smaller, to 16 MiB and to the reported minimal size, each checks clean with fsck.jfs, keeps the boot area and lists the same manifest in the guest; a destination too small is refused and left as it was. The 2 GiB acceptance volume of 10,000 files and more is copied smaller, larger and to its minimum, and grown by orvik and by the kernel; the kernel-grown twin is checked, imaged and copied.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/scratch.h"
#include "tests/vm/jfs_vm_support.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

using jfs_vm_test::FsckClean;
using jfs_vm_test::GuestJob;
using jfs_vm_test::GuestJobs;
using jfs_vm_test::MinimalSectors;
using jfs_vm_test::RootInode;
using jfs_vm_test::Orvik;
using jfs_vm_test::Sha;

// orvik copy of `source` onto a fresh image `target` of `bytes`: done, the
// source unchanged (`source_sha`), and clean for fsck.jfs and our check.
void ExpectCleanCopy(const std::string& source, const std::string& source_sha, const std::string& target,
                     uint64_t bytes) {
  orvik_test::MakeImage(target, bytes);
  const orvik_test::ToolResult r = RunTool({Orvik(), "copy", source, target});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sha(source), source_sha);
  EXPECT_TRUE(FsckClean(target));
  EXPECT_EQ(RunTool({Orvik(), "check", target}).status, 0);
}

// One block below the reported minimal size: a copy of `source` to it or a
// shrink in place to it (of a copy of the source) refuses with "Resize
// canceled: try JFS defragfs tool first", and what refused is left as it was.
void ExpectOneBlockBelowRefused(const ScratchDir& dir, const std::string& source, const std::string& source_sha,
                                uint64_t minimal) {
  const std::string below = dir.Join("below.img"), shrunk = dir.Join("shrunk.img");
  orvik_test::MakeImage(below, (minimal - 8) * 512);
  const std::string below_sha = Sha(below);
  const orvik_test::ToolResult copy = RunTool({Orvik(), "copy", source, below});
  if (copy.status != 0) {
    EXPECT_NE(copy.err.find("Resize canceled: try JFS defragfs tool first"), std::string::npos) << copy.err;
    EXPECT_EQ(Sha(below), below_sha);
  }
  RunToolOk({"cp", "--sparse=always", source, shrunk});
  const orvik_test::ToolResult shrink = RunTool({Orvik(), "resize", shrunk, "--size", std::to_string(minimal - 8)});
  if (shrink.status != 0) {
    EXPECT_EQ(Sha(shrunk), source_sha);
  }
  EXPECT_EQ(Sha(source), source_sha);
  EXPECT_TRUE(copy.status != 0 || shrink.status != 0) << "both accepted one block below the minimal size";
}

// The free blocks of orvik info, and those fsck.jfs counts (its kilobytes
// available, in 4 KiB blocks).
uint64_t FreeBlocks(const std::string& image) {
  const std::string out = RunToolOk({Orvik(), "info", image});
  const size_t at = out.find("free blocks: ");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 13, nullptr, 10);
}
uint64_t FsckFreeBlocks(const std::string& image) {
  const std::string out = RunTool({"fsck.jfs", "-n", "-f", "-v", image}).out;
  const size_t at = out.find(" kilobytes are available");
  if (at == std::string::npos) return 0;
  const size_t line = out.rfind('\n', at);
  return std::strtoull(out.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10) / 4;
}

class JfsVmCopy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "boots virtual machines of its own";
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  ScratchDir dir_;
};

// The kernel fills a volume made by mkfs.jfs (false) or by orvik format
// (true): a directory of 4,200 entries, a fragmented file, hard links, a
// symlink whose target lives in a block, xattrs inline, in an extent, on an
// empty file and on a directory. Each copy is clean and reads back alike: the
// guest lists the source and every copy in one boot.
TEST_P(JfsVmCopy, CopiesOfAFilledVolumeCheckCleanAndReadBackAlike) {
  const std::string source = dir_.Join("filled.img");
  orvik_test::MakeImage(source, 256 << 20);
  if (GetParam())
    RunToolOk({Orvik(), "format", "jfs", source});
  else
    RunToolOk({"mkfs.jfs", "-q", source});
  std::vector<std::string> filled;
  if (!GuestJob(dir_, source, "fill", filled)) GTEST_SKIP() << "no virtual machine";
  ASSERT_GT(filled.size(), 4200u);
  ASSERT_TRUE(FsckClean(source));
  // A boot area the copy keeps.
  orvik_test::WriteBytes(source, 1024, {'B', 'O', 'O', 'T', '-', 'J', 'F', 'S'});
  const std::string source_sha = Sha(source);
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(source, 0, 32768);
  const uint64_t minimal = MinimalSectors(source);
  ASSERT_NE(minimal, 0u);

  const struct {
    const char* name;
    uint64_t bytes;
  } cases[] = {{"larger, with more IAGs than the root maps", 1ull << 30},
               {"the same size", 256ull << 20},
               {"smaller", 40ull << 20},
               {"16 MiB", 16ull << 20},
               {"the reported minimal size", minimal * 512}};
  std::vector<std::string> images = {source};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.Join("copy-" + std::to_string(images.size()) + ".img");
    ASSERT_NO_FATAL_FAILURE(ExpectCleanCopy(source, source_sha, target, c.bytes));
    EXPECT_EQ(orvik_test::ReadBytes(target, 0, 32768), boot);
    images.push_back(target);
  }

  // Smaller than what the volume holds: refused before any write; and one
  // block below the minimal size.
  const std::string tiny = dir_.Join("tiny.img");
  orvik_test::MakeImage(tiny, 12 << 20);
  const std::string tiny_sha = Sha(tiny);
  EXPECT_NE(RunTool({Orvik(), "copy", source, tiny}).status, 0);
  EXPECT_EQ(Sha(tiny), tiny_sha);
  EXPECT_EQ(Sha(source), source_sha);
  ExpectOneBlockBelowRefused(dir_, source, source_sha, minimal);

  std::vector<std::vector<std::string>> listed;
  ASSERT_TRUE(GuestJobs(dir_, images, "manifests", listed));
  // The source's full manifest holds the fill's, then every path's stat.
  ASSERT_GE(listed[0].size(), filled.size());
  EXPECT_TRUE(std::equal(filled.begin(), filled.end(), listed[0].begin()));
  for (size_t n = 1; n < images.size(); ++n) {
    SCOPED_TRACE(cases[n - 1].name);
    EXPECT_EQ(listed[n], listed[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, JfsVmCopy, ::testing::Values(false, true));

class JfsVmAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "boots virtual machines of its own";
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  ScratchDir dir_;
};

size_t LinesWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The acceptance volume: 2 GiB of mkfs.jfs that the kernel fills with
// 10,000 files and more (jfs_guest.sh accept). Copies smaller, larger and to
// the reported minimal size, shrinks in place to it and to 60 %, moves
// within one image either way, and a twin grown in place by orvik against
// one grown by the kernel, all read back in one second boot: each checks clean, keeps
// the root at inode 2 and lists the source's manifest (contents, mode,
// owner, links, times, symlink targets, xattrs). A copy succeeds only when
// the sectors it announced are the sectors it wrote.
TEST_F(JfsVmAcceptance, TwoGiBVolumeCopiesShrinksMovesAndGrowsLikeTheKernel) {
  const std::string source = dir_.Join("accept.img");
  orvik_test::MakeImage(source, 2ull << 30);
  RunToolOk({"mkfs.jfs", "-q", source});
  std::vector<std::vector<std::string>> filled;
  if (!GuestJobs(dir_, {source}, "accept", filled)) GTEST_SKIP() << "no virtual machine";
  const std::vector<std::string> manifest = filled[0];
  EXPECT_GT(LinesWith(manifest, "stat 81"), 10000u);        // regular files
  EXPECT_GT(LinesWith(manifest, " ./big/f"), 3 * 4096u);     // md5, size and stat of each entry
  EXPECT_EQ(LinesWith(manifest, "link ./longest_link -> mmm"), 1u);
  EXPECT_GE(LinesWith(manifest, "xattr user.n"), 40u);
  ASSERT_TRUE(FsckClean(source));
  ASSERT_EQ(RunTool({Orvik(), "check", source}).status, 0);
  const std::string source_sha = Sha(source);
  const std::string root = RootInode(source);
  EXPECT_EQ(root.substr(0, 2), "2 ");
  const uint64_t minimal = MinimalSectors(source);
  ASSERT_NE(minimal, 0u);
  EXPECT_GT(minimal * 512, uint64_t{88} << 20);  // the large files alone
  EXPECT_LT(minimal * 512, (2ull << 30) * 6 / 10);
  // Inodes past the minimal size, which the shrink to it moves, and inode
  // extents in many allocation groups.
  const jfs_vm_test::InodePlaces places = jfs_vm_test::InodesByGroup(source, minimal / 8, 128);
  EXPECT_GE(places.inodes_from, 33u);
  EXPECT_GE(places.groups, 2u);

  const struct {
    const char* name;
    uint64_t bytes;
  } cases[] = {{"60 %", (2ull << 30) * 6 / 10 / 4096 * 4096}, {"larger: 3 GiB", 3ull << 30},
               {"the reported minimal size", minimal * 512}};
  std::vector<std::string> images;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.Join("copy-" + std::to_string(images.size()) + ".img");
    ASSERT_NO_FATAL_FAILURE(ExpectCleanCopy(source, source_sha, target, c.bytes));
    EXPECT_EQ(RootInode(target), root);
    images.push_back(target);
  }
  // In place: shrinks to the minimal size and to 60 %, and moves within one
  // image over the volume's own sectors by whole blocks and by part of a
  // block either way; each
  // placement is then read as a file of its own bytes.
  constexpr uint64_t kVolume = 2ull << 30, kMiB = 1 << 20;
  const struct {
    const char* name;
    uint64_t image_bytes, from, to, new_bytes;
  } in_place[] = {{"shrink in place to the minimal size", kVolume, 0, 0, minimal * 512},
                  {"shrink in place to 60 %", kVolume, 0, 0, kVolume * 6 / 10 / 4096 * 4096},
                  {"moved forward by 2,049 blocks", kVolume + 16 * kMiB, 0, 2049 * 4096, kVolume},
                  {"moved backward by 1,000 blocks", kVolume + 16 * kMiB, 1000 * 4096, 0, kVolume},
                  {"moved forward by part of a block (3 sectors)", kVolume + 16 * kMiB, 0, 3 * 512, kVolume},
                  {"moved backward by 2,001 sectors", kVolume + 16 * kMiB, 2001 * 512, 0, kVolume}};
  for (const auto& c : in_place) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_.Join("in-place.img"), placed = dir_.Join("placed-" + std::to_string(images.size()) + ".img");
    orvik_test::MakeImage(image, c.image_bytes);
    RunToolOk({"dd", "if=" + source, "of=" + image, "bs=1M", "seek=" + std::to_string(c.from), "oflag=seek_bytes",
               "conv=notrunc,sparse", "status=none"});
    const orvik_test::ToolResult r =
        c.from == c.to ? RunTool({Orvik(), "resize", image, "--size", std::to_string(c.new_bytes / 512)})
                       : RunTool({Orvik(), "copy", image, image, "--start", std::to_string(c.from / 512), "--size",
                                  std::to_string(kVolume / 512), "--to", std::to_string(c.to / 512), "--to-size",
                                  std::to_string(c.new_bytes / 512)});
    ASSERT_EQ(r.status, 0) << r.err;
    RunToolOk({"dd", "if=" + image, "of=" + placed, "bs=1M", "skip=" + std::to_string(c.to), "count=" + std::to_string(c.new_bytes),
               "iflag=skip_bytes,count_bytes", "conv=sparse", "status=none"});
    EXPECT_TRUE(FsckClean(placed));
    EXPECT_EQ(RunTool({Orvik(), "check", placed}).status, 0);
    EXPECT_EQ(RootInode(placed), root);
    images.push_back(placed);
  }
  ExpectOneBlockBelowRefused(dir_, source, source_sha, minimal);

  // Twins: one grown by the kernel on a 4 GiB device, one by orvik in place
  // to 4 GiB.
  const std::string kernel_twin = dir_.Join("kernel-twin.img"), orvik_twin = dir_.Join("orvik-twin.img");
  for (const std::string& twin : {kernel_twin, orvik_twin}) {
    RunToolOk({"cp", "--sparse=always", source, twin});
    RunToolOk({"truncate", "-s", "4G", twin});
  }
  {
    const orvik_test::ToolResult r = RunTool({Orvik(), "resize", orvik_twin, "--size", std::to_string((4ull << 30) / 512)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FsckClean(orvik_twin));
  }

  std::vector<std::string> all = {kernel_twin, source, orvik_twin};
  all.insert(all.end(), images.begin(), images.end());
  std::vector<std::vector<std::string>> listed;
  ASSERT_TRUE(GuestJobs(dir_, all, "grow", listed));
  EXPECT_EQ(listed[1], manifest) << "the source, read again";
  for (size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE(all[n]);
    EXPECT_EQ(listed[n], manifest);
    EXPECT_TRUE(FsckClean(all[n]));
  }
  EXPECT_EQ(RunTool({Orvik(), "check", orvik_twin}).status, 0);
  // The kernel's grow puts its new block-map pages past the old aggregate:
  // our check reads them there and counts fsck.jfs's free blocks, and an
  // image of the grown twin and a copy of it to another size check clean
  // and list the source's manifest (one more boot).
  {
    const orvik_test::ToolResult check = RunTool({Orvik(), "check", kernel_twin});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(FreeBlocks(kernel_twin), FsckFreeBlocks(kernel_twin));
    EXPECT_NE(FreeBlocks(kernel_twin), 0u);
    const std::string imaged = dir_.Join("kernel-twin-image.img"), copied = dir_.Join("kernel-twin-copy.img");
    orvik_test::MakeImage(imaged, 4ull << 30);
    RunToolOk({Orvik(), "image", kernel_twin, imaged});
    EXPECT_TRUE(FsckClean(imaged));
    EXPECT_EQ(RunTool({Orvik(), "check", imaged}).status, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanCopy(kernel_twin, Sha(kernel_twin), copied, 3ull << 30));
    std::vector<std::vector<std::string>> again;
    ASSERT_TRUE(GuestJobs(dir_, {imaged, copied}, "manifests", again));
    EXPECT_EQ(again[0], manifest) << "the kernel-grown twin's image";
    EXPECT_EQ(again[1], manifest) << "the kernel-grown twin copied to 3 GiB";
    EXPECT_EQ(RootInode(copied), root);
  }
  EXPECT_EQ(RootInode(kernel_twin), root);
  EXPECT_EQ(RootInode(orvik_twin), root);
  // Both grew past the source's size (s_size, in sectors).
  const auto size_of = [](const std::string& image) {
    const std::string out = RunTool({"jfs_debugfs", image}, "su\nx\nquit\n").out;
    const size_t at = out.find("s_size:");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 7, nullptr, 0);
  };
  EXPECT_GT(size_of(kernel_twin), size_of(source) * 3 / 2);
  EXPECT_GT(size_of(orvik_twin), size_of(source) * 3 / 2);
}

}  // namespace
