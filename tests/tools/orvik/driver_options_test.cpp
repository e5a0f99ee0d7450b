// The orvik driver's own options: help, sizes of 0, a new destination file, and error texts that name the path and the cause.
#include "family_volumes.h"
#include "fs/fat/fat_boot_templates.h"
#include "support/image_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using orvik_test::RunOrvik;
using orvik_test::ScratchDir;
using orvik_test::ToolResult;

TEST(DriverOptionsTest, HelpPrintsTheUsageOnStandardOutput) {
  for (const std::vector<std::string>& run : {std::vector<std::string>{"--help"}, {"help"}, {"-h"}}) {
    const ToolResult r = RunOrvik(run);
    EXPECT_EQ(r.status, 0) << run[0];
    EXPECT_NE(r.out.find("usage: orvik COMMAND"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resize IMAGE|DEVICE"), std::string::npos) << r.out;
  }
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"copy", "--help"}, {"help", "copy"}, {"copy", "a", "b", "--help"}}) {
    const ToolResult r = RunOrvik(run);
    EXPECT_EQ(r.status, 0) << run[0];
    EXPECT_EQ(r.out.rfind("usage: orvik copy SRC DST", 0), 0u) << r.out;
  }
  EXPECT_EQ(RunOrvik({"help", "no-such-verb"}).status, 2);
}

TEST(DriverOptionsTest, ASizeOfZeroIsAUsageError) {
  ScratchDir dir;
  const std::string image = dir.Join("a.img");
  orvik_test::MakeImage(image, 1 << 20);
  const std::string md5 = orvik_test::Md5OfFile(image);
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"resize", image, "--size", "0"},
        {"copy", image, dir.Join("b.img"), "--to-size", "0"},
        {"copy", image, dir.Join("b.img"), "--cluster-size", "0"},
        {"format", "ext4", image, "--bytes-per-inode", "0"},
        {"check", image, "--size", "0"}}) {
    SCOPED_TRACE(run[0] + " " + run[run.size() - 2]);
    const ToolResult r = RunOrvik(run);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(run[run.size() - 2] + " 0 is no size"), std::string::npos) << r.err;
  }
  EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
}

TEST(DriverOptionsTest, CopyAndMergeOntoAPathThatDoesNotExistMakeASparseFileOrAskForTheSize) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const orvik_test::Family& fat = orvik_test::Families()[1];
  const std::string image = dir.Join("fat.img"), fresh = dir.Join("fresh.img");
  orvik_test::MakeVolume(fat, image, tree);
  const std::string listing = RunOrvik({"list", image}).out;
  ToolResult r = RunOrvik({"copy", image, fresh});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give --to-size"), std::string::npos) << r.err;
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);
  r = RunOrvik({"copy", image, fresh, "--to-size", std::to_string(fat.sectors)});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), fat.sectors * 512);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size));  // sparse
  EXPECT_EQ(orvik_test::CheckWithPeer(fat, fresh).status, 0);
  EXPECT_EQ(RunOrvik({"list", fresh}).out, listing);
  // A run that fails leaves no file behind.
  const std::string small = dir.Join("small.img");
  r = RunOrvik({"copy", image, small, "--to-size", "64"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(access(small.c_str(), F_OK), 0);
  const std::string merged = dir.Join("merged.img");
  r = RunOrvik({"merge", image, fresh, merged, "--folder", "second"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give --to-size"), std::string::npos) << r.err;
  r = RunOrvik({"merge", image, fresh, merged, "--folder", "second", "--to-size", std::to_string(fat.sectors * 2)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(orvik_test::CheckWithPeer(fat, merged).status, 0);
}

TEST(DriverOptionsTest, CopyExtTypeDropsOrAddsTheJournal) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const orvik_test::Family ext{"ext4", 131072, 98304};
  struct Case {
    const char* from;
    const char* to;
    bool done;  // false: refused, the destination left as it was
  };
  const Case cases[] = {{"ext3", "ext2", true}, {"ext2", "ext3", true}, {"ext3", "ext4", false}, {"ext4", "ext2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const std::string image = dir.Join("src.img"), copy = dir.Join("dst.img");
    orvik_test::MakeImage(image, ext.sectors * 512);
    orvik_test::RunToolOk({"mke2fs", "-q", "-F", "-t", c.from, "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file",
                           "-d", tree, image});
    orvik_test::MakeImage(copy, ext.sectors * 512);
    const std::string blank = orvik_test::Md5OfFile(copy);
    const ToolResult r = RunOrvik({"copy", image, copy, "--ext-type", c.to});
    if (!c.done) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("only between ext2 and ext3"), std::string::npos) << r.err;
      EXPECT_EQ(orvik_test::Md5OfFile(copy), blank);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(orvik_test::CheckWithPeer(ext, copy).status, 0);
    const ToolResult features = orvik_test::RunTool({"dumpe2fs", "-h", copy});
    EXPECT_EQ(features.out.find("has_journal") != std::string::npos, std::string(c.to) == "ext3") << features.out;
    EXPECT_EQ(RunOrvik({"list", copy}).out, RunOrvik({"list", image}).out);
  }
  EXPECT_EQ(RunOrvik({"copy", "a.img", "b.img", "--ext-type", "xfs"}).status, 2);
}

TEST(DriverOptionsTest, CopyFileTypeSwitchesTheFeatureWithEveryEntryKept) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const orvik_test::Family ext{"ext4", 131072, 98304};
  for (const char* wanted : {"on", "off"}) {
    SCOPED_TRACE(wanted);
    const bool on = std::string(wanted) == "on";
    const std::string image = dir.Join("src.img"), copy = dir.Join("dst.img");
    orvik_test::MakeImage(image, ext.sectors * 512);
    orvik_test::RunToolOk({"mke2fs", "-q", "-F", "-t", "ext2", "-O", on ? "^filetype" : "filetype", "-d", tree, image});
    orvik_test::MakeImage(copy, ext.sectors * 512);
    const ToolResult r = RunOrvik({"copy", image, copy, "--file-type", wanted});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(orvik_test::CheckWithPeer(ext, copy).status, 0);
    const ToolResult features = orvik_test::RunTool({"dumpe2fs", "-h", copy});
    EXPECT_EQ(features.out.find("filetype") != std::string::npos, on) << features.out;
    EXPECT_EQ(RunOrvik({"list", copy}).out, RunOrvik({"list", image}).out);
  }
  EXPECT_EQ(RunOrvik({"copy", "a.img", "b.img", "--file-type", "maybe"}).status, 2);
}

// The used count `orvik bitmap` prints ("blocks: N used: M ...").
uint64_t BitmapUsed(const std::vector<std::string>& run) {
  const ToolResult r = RunOrvik(run);
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find(" used: ");
  return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 7));
}

TEST(DriverOptionsTest, BitmapWithoutSwapFilesFreesTheirBlocksOnFatAndNtfsOnly) {
  ScratchDir dir;
  const std::string swap = dir.Join("swap"), kept = dir.Join("kept");
  orvik_test::WriteSeededFile(swap, 1 << 20, 11);
  orvik_test::WriteSeededFile(kept, 300000, 12);
  struct Case {
    const char* family;
    uint64_t block_bytes;  // of the printed bitmap
  };
  for (const Case c : {Case{"fat16", 2048}, Case{"ntfs", 4096}}) {
    SCOPED_TRACE(c.family);
    const std::string image = dir.Join(std::string(c.family) + ".img");
    orvik_test::MakeImage(image, 32 << 20);
    if (std::string(c.family) == "fat16") {
      orvik_test::RunToolOk({"mkfs.fat", "-F", "16", "-s", "4", image});
      orvik_test::RunToolOk({"mcopy", "-i", image, swap, "::/PAGEFILE.SYS"});
      orvik_test::RunToolOk({"mcopy", "-i", image, kept, "::/KEPT.BIN"});
    } else {
      if (!orvik_test::HaveTool("mkntfs") || !orvik_test::HaveTool("ntfscp")) continue;
      orvik_test::RunToolOk({"mkntfs", "-q", "-F", "-f", "-c", "4096", image});
      orvik_test::RunToolOk({"ntfscp", "-f", image, swap, "pagefile.sys"});
      orvik_test::RunToolOk({"ntfscp", "-f", image, kept, "kept.bin"});
    }
    const std::string md5 = orvik_test::Md5OfFile(image);
    const uint64_t all = BitmapUsed({"bitmap", image});
    const uint64_t without = BitmapUsed({"bitmap", image, "--no-swap-files"});
    EXPECT_EQ(all - without, (uint64_t{1} << 20) / c.block_bytes) << "exactly the swap file's blocks are freed";
    EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
  }
  // A family without swap files refuses the switch and says why.
  const std::string ext = dir.Join("ext.img");
  orvik_test::MakeImage(ext, 16 << 20);
  orvik_test::RunToolOk({"mke2fs", "-q", "-F", "-t", "ext2", ext});
  const ToolResult r = RunOrvik({"bitmap", ext, "--no-swap-files"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("keeps no swap files (only HFS+, NTFS and FAT volumes leave them out)"), std::string::npos) << r.err;
}

TEST(DriverOptionsTest, FormatBootCodeWritesEachStoredKind) {
  ScratchDir dir;
  const std::string image = dir.Join("fat.img");
  for (const char* type : {"fat16", "fat32"}) {
    const bool fat32 = std::string(type) == "fat32";
    for (uint32_t kind = 0; kind <= 8; ++kind) {
      SCOPED_TRACE(std::string(type) + " boot code " + std::to_string(kind));
      orvik_test::MakeImage(image, (fat32 ? 96 : 32) << 20);
      const ToolResult r = RunOrvik({"format", type, image, "--boot-code", std::to_string(kind)});
      ASSERT_EQ(r.status, 0) << r.err;
      const ToolResult fsck = orvik_test::RunTool({"fsck.fat", "-n", image});
      EXPECT_EQ(fsck.status, 0) << fsck.out;
      std::string sector(512, '\0');
      std::ifstream(image, std::ios::binary).read(&sector[0], 512);
      // The kind read back from sector 0 is the one asked for (0: the
      // non-system sector, found as no loader).
      EXPECT_EQ(resizer::fat::DetectBootCodeKind(fat32 ? resizer::fat::BootTemplateSet::Fat32
                                                       : resizer::fat::BootTemplateSet::Fat16,
                                                 reinterpret_cast<const uint8_t*>(sector.data())),
                kind);
      EXPECT_EQ(static_cast<uint8_t>(sector[510]), 0x55);
      EXPECT_EQ(static_cast<uint8_t>(sector[511]), 0xAA);
    }
  }
  // Out of range, or on a family without boot code: refused, nothing written.
  orvik_test::MakeImage(image, 32 << 20);
  const std::string blank = orvik_test::Md5OfFile(image);
  EXPECT_EQ(RunOrvik({"format", "fat16", image, "--boot-code", "9"}).status, 2);
  const ToolResult ext = RunOrvik({"format", "ext2", image, "--boot-code", "1"});
  EXPECT_EQ(ext.status, 1);
  EXPECT_NE(ext.err.find("boot code is written only on FAT volumes"), std::string::npos) << ext.err;
  EXPECT_EQ(orvik_test::Md5OfFile(image), blank);
}

// An image file serves no snapshot: the snapshot check says so and checks nothing.
TEST(DriverOptionsTest, CheckThroughASnapshotOfStorageWithoutOneIsNotChecked) {
  ScratchDir dir;
  const std::string image = dir.Join("fat.img");
  orvik_test::MakeImage(image, 16 << 20);
  orvik_test::RunToolOk({"mkfs.fat", "-F", "16", image});
  const std::string md5 = orvik_test::Md5OfFile(image);
  const ToolResult r = RunOrvik({"check", image, "--snapshot"});
  EXPECT_EQ(r.status, 8) << r.out;
  EXPECT_EQ(r.out.find("clean"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(image + " serves no snapshot"), std::string::npos) << r.err;
  EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
  EXPECT_EQ(RunOrvik({"check", image}).status, 0);
}

TEST(DriverOptionsTest, ErrorsNameThePathAndTheCause) {
  ScratchDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ToolResult r = RunOrvik({"list", fifo});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fifo), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is a FIFO, neither a regular file nor a block device"), std::string::npos) << r.err;
  const std::string tree = orvik_test::MakeTree(dir);
  const std::string image = dir.Join("fat.img");
  orvik_test::MakeVolume(orvik_test::Families()[1], image, tree);
  r = RunOrvik({"hashes", image, "--out", dir.Join("no/such/folder/state")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write the hash state " + dir.Join("no/such/folder/state") + ": No such file"),
            std::string::npos)
      << r.err;
  const std::string garbage = dir.Join("garbage.state");
  orvik_test::MakeRandomImage(garbage, 100, 1);
  r = RunOrvik({"hashes", image, "--previous", garbage});
  EXPECT_NE(r.err.find("not a hash state"), std::string::npos) << r.err;
}

}  // namespace
