// The orvik engine commands, run as the built program: their output lines and exit statuses.
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::ScratchDir;

// The orvik program lies beside the test programs.
std::string Orvik() { return orvik_test::BuildPath("orvik"); }

TEST(OrvikFsCommandsTest, DetectInfoCheckFormatAndErrors) {
  ScratchDir dir;
  const std::string blank = dir.Join("blank.img"), swap = dir.Join("swap.img");
  orvik_test::MakeImage(blank, 4 << 20);
  orvik_test::MakeImage(swap, 4 << 20);
  orvik_test::RunToolOk({"mkswap", "-L", "cli", swap});
  // An old-style swap area: pages 1 to 99 usable.
  const std::string old_swap = dir.Join("old.img");
  orvik_test::MakeOldStyleSwapImage(old_swap, 100);
  const bool have_gfs2 = orvik_test::HaveTool("mkfs.gfs2");
  const std::string gfs2 = dir.Join("gfs2.img");
  if (have_gfs2) {
    orvik_test::MakeImage(gfs2, 64 << 20);
    orvik_test::RunToolOk({"mkfs.gfs2", "-O", "-p", "lock_nolock", "-j", "1", gfs2});
  }
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output (prefix)
  } cases[] = {
      {{"detect", blank}, 0, "0 none\n"},
      {{"detect", swap}, 0, "15 swap\n"},
      {{"detect", swap, "--start", "8"}, 0, "0 none\n"},
      {{"detect", old_swap}, 0, "15 swap\n"},
      {{"info", old_swap}, 0,
       "type: 15 swap\nsector size: 512 bytes\nblock size: 4096 bytes\nsize: 800 sectors\nblocks: 100 blocks\n"},
      {{"check", swap}, 0, "clean: 15 swap\n"},
      {{"info", swap}, 0,
       "type: 15 swap\nsector size: 512 bytes\nblock size: 4096 bytes\nsize: 8192 sectors\nblocks: 1024 blocks\n"
       "used blocks: 1 blocks\n"},
      {{"bitmap", swap}, 0, "blocks: 1 used: 1 block size: 4096 bytes\n0\n"},
      {{"detect", dir.Join("missing.img")}, 1, ""},
      {{"detect", blank, "--start", "x"}, 2, ""},
      {{"format", "nosuchfs", blank}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Orvik()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    orvik_test::ToolResult r = RunTool(argv);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
  }
  if (have_gfs2) {
    orvik_test::ToolResult r = RunTool({Orvik(), "detect", gfs2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "16 gfs2\nchecks: superblock\n");
  }
  // A failure names its code and the catalogue's text.
  orvik_test::ToolResult missing = RunTool({Orvik(), "check", dir.Join("missing.img")});
  EXPECT_NE(missing.err.find("error 0x70003: Read error"), std::string::npos) << missing.err;

  ASSERT_EQ(RunTool({Orvik(), "format", "swap", blank, "--label", "made"}).status, 0);
  EXPECT_EQ(RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", blank}).out, "made\n");
  const std::string image = dir.Join("image.img");
  ASSERT_EQ(RunTool({Orvik(), "image", swap, image}).status, 0);
  EXPECT_EQ(RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", image}).out, "cli\n");
}

TEST(OrvikFsCommandsTest, CopyOfAPartitionUpIntoItsOwnDiskIsRefusedButTheSameMoveOnTheDiskEqualsDd) {
  // Partition 1 (8 MiB at 1 MiB) moved up by 4 MiB: through the partition
  // and the disk (two names of the bytes) it is refused; on the disk alone
  // it is the move asked for.
  ScratchDir dir;
  const std::string image = dir.Join("disk.img"), original = dir.Join("original.img"), ref = dir.Join("ref.img");
  orvik_test::MakeRandomImage(image, 32 << 20, 7);
  orvik_test::RunToolOk({"sfdisk", "--quiet", image}, "label: dos\n2048,16384,L\n");
  orvik_test::RunToolOk({"cp", image, original});
  orvik_test::RunToolOk({"cp", image, ref});
  orvik_test::RunToolOk({"dd", "if=" + original, "of=" + ref, "bs=512", "skip=2048", "seek=10240", "count=16384",
                         "conv=notrunc", "status=none"});
  {
    orvik_test::LoopDevice::Options options;
    options.partitions = true;
    orvik_test::LoopDevice loop(image, options);
    ASSERT_TRUE(loop.ok());
    // Some kernels attach without reading the table: add the partition by hand.
    if (access(loop.Partition(1).c_str(), F_OK) != 0) RunTool({"partx", "-a", loop.path()});
    for (int i = 0; i < 100 && access(loop.Partition(1).c_str(), F_OK) != 0; ++i) usleep(50000);
    ASSERT_EQ(access(loop.Partition(1).c_str(), F_OK), 0);
    // Written data reaches the device at once, as in a long copy, so a copy
    // that read through the partition while writing through the disk would
    // read what it had already overwritten.
    std::atomic<bool> done{false};
    const int disk_fd = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(disk_fd, 0);
    std::thread flusher([&] {
      while (!done) fdatasync(disk_fd);
    });
    orvik_test::ToolResult refused =
        RunTool({Orvik(), "copy", loop.Partition(1), loop.path(), "--to", "10240", "--size", "16384"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("shares storage with the source"), std::string::npos) << refused.err;
    EXPECT_EQ(orvik_test::Md5OfFile(image), orvik_test::Md5OfFile(original));
    orvik_test::ToolResult r = RunTool(
        {Orvik(), "copy", loop.path(), loop.path(), "--start", "2048", "--to", "10240", "--size", "16384"});
    done = true;
    flusher.join();
    close(disk_fd);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(orvik_test::Md5OfFile(image), orvik_test::Md5OfFile(ref));
}

}  // namespace
