// The orvik driver run as a careless or hostile user runs it: sources given as outputs, FIFOs, damaged volumes, full standard output, block-device outputs and bad options; the exit status, the message and the source's checksum.
#include "orvik_runner.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::OrvikPath;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// Runs orvik under a time limit, so a call that blocks fails (status 124) instead of hanging the suite.
orvik_test::ToolResult Orvik(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"timeout", "60", OrvikPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

void PutBytes(const std::string& path, uint64_t offset, size_t count, uint8_t value) {
  orvik_test::WriteBytes(path, offset, std::vector<uint8_t>(count, value));
}

class OrvikSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.Join("src.img");
    orvik_test::MakeImage(src_, 4 << 20);
    RunToolOk({"mkswap", "-L", "src", src_});
    // An existing output with data of its own: a refused run must leave it.
    out_ = dir_.Join("out.img");
    orvik_test::MakeRandomImage(out_, 1 << 20, 5);
    ASSERT_EQ(symlink(src_.c_str(), dir_.Join("link.img").c_str()), 0);
    ASSERT_EQ(link(src_.c_str(), dir_.Join("hard.img").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.Join("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir_.Join("folder").c_str(), 0755), 0);
    orvik_test::MakeImage(dir_.Join("small.img"), 511);
    orvik_test::MakeImage(dir_.Join("blank.img"), 4 << 20);
    // Ext2 with 1 KiB blocks: the superblock at byte 1024, descriptors in block 2.
    for (const char* name : {"badsb.img", "baddesc.img"}) {
      orvik_test::MakeImage(dir_.Join(name), 8 << 20);
      RunToolOk({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-E", "root_owner=0:0", dir_.Join(name)});
    }
    // s_inodes_count (superblock offset 0) no longer matches the groups.
    orvik_test::WriteBytes(dir_.Join("badsb.img"), 1024, {1, 0, 0, 0});
    PutBytes(dir_.Join("baddesc.img"), 2048, 1024, 0xFF);
    // Ext4 as Debian makes it by default: metadata_csum, which is refused.
    orvik_test::MakeImage(dir_.Join("csum.img"), 8 << 20);
    RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "metadata_csum", dir_.Join("csum.img")});
  }

  std::string J(const char* name) const { return dir_.Join(name); }

  ScratchDir dir_;
  std::string src_, out_;
};

TEST_F(OrvikSafetyTest, RefusalsNameTheCauseAndLeaveEveryInputAsItWas) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // each must appear in standard error
    std::string out;               // expected at the start of standard output
  } cases[] = {
      // The source as the output, directly or through links.
      {{"image", src_, src_}, 1, {"is the source", src_}, ""},
      {{"image", src_, J("link.img")}, 1, {"is the source"}, ""},
      {{"image", src_, J("hard.img")}, 1, {"is the source"}, ""},
      {{"bitmap", src_, "--out", src_}, 1, {"is the source"}, ""},
      {{"bitmap", J("link.img"), "--out", J("hard.img")}, 1, {"is the source"}, ""},
      // FIFOs and other non-volumes, refused without blocking.
      {{"detect", J("fifo")}, 1, {"is a FIFO", J("fifo")}, ""},
      {{"check", J("fifo")}, 8, {"is a FIFO"}, ""},
      {{"image", src_, J("fifo")}, 1, {"is a FIFO"}, ""},
      {{"image", J("fifo"), out_}, 1, {"is a FIFO"}, ""},
      {{"copy", J("fifo"), J("blank.img")}, 1, {"is a FIFO"}, ""},
      {{"copy", src_, J("fifo")}, 1, {"is a FIFO"}, ""},
      {{"bitmap", src_, "--out", J("fifo")}, 1, {"not a regular file"}, ""},
      {{"image", src_, "/dev/null"}, 1, {"is a character device", "/dev/null"}, ""},
      {{"image", src_, J("folder")}, 1, {"is a directory"}, ""},
      {{"detect", J("small.img")}, 1, {"Invalid partition size", "holds 511 bytes"}, ""},
      {{"detect", J("missing.img")}, 1, {"Read error", "missing.img", "No such file or directory"}, ""},
      {{"detect", src_, "--start", "9000"}, 1, {"Invalid partition size", "do not fit"}, ""},
      // A refused source never reaches its output.
      {{"image", J("csum.img"), out_}, 1, {"Unsupported file system version"}, ""},
      // Failures are never reported as success: a check that could not be
      // made exits 8, one that found damage 4 (fsck's statuses).
      {{"check", J("badsb.img")}, 8, {"found the signature of ext2/ext3/ext4", "Invalid format"}, ""},
      {{"check", J("blank.img")}, 8, {"no file system found"}, ""},
      {{"check", J("csum.img")}, 8, {"the ext4 volume", "Unsupported file system version"}, ""},
      {{"check", J("baddesc.img")}, 4, {}, "damaged: 6 ext2\ndamage: error 0x70011"},
      // The descriptors are read before any figure is printed: damaged ones refuse the volume.
      {{"info", J("baddesc.img")}, 1, {"the ext2 volume is damaged or refused", "group descriptor is corrupted"}, ""},
      {{"info", J("csum.img")}, 1, {"the ext4 volume", "Unsupported file system version"}, ""},
      {{"detect", J("badsb.img")}, 0, {"signature of ext2/ext3/ext4", "refused"}, "0 none\nchecks: superblock\n"},
      // A resize reads the allocation structures first: damaged descriptors refuse it before any write.
      {{"resize", J("baddesc.img"), "--size", "8000"}, 1, {"resize", "group descriptor is corrupted"}, ""},
      {{"device", "/nonexistent"}, 1, {"/nonexistent", "No such file or directory"}, ""},
      {{"device", src_}, 1, {"is not a block device"}, ""},
      // Numbers are decimal only; options once each; no extra words.
      {{"detect", src_, "--start", "010"}, 2, {"decimal"}, ""},
      {{"detect", src_, "--start", "+5"}, 2, {"decimal"}, ""},
      {{"detect", src_, "--start", " 5"}, 2, {"decimal"}, ""},
      {{"detect", src_, "--start", "0x10"}, 2, {"decimal"}, ""},
      {{"detect", src_, "--start", "-1"}, 2, {"decimal"}, ""},
      {{"detect", src_, "--start", "18446744073709551616"}, 2, {"decimal"}, ""},
      {{"detect", src_, "--start", "1", "--start", "2"}, 2, {"--start given twice"}, ""},
      {{"detect", src_, "extra"}, 2, {"unexpected argument extra"}, ""},
      {{"detect", src_, "--start"}, 2, {"needs a value"}, ""},
      {{"image", src_}, 2, {"missing argument"}, ""},
      {{"copy", src_, J("blank.img"), "--from", "1"}, 2, {"unknown option --from"}, ""},
      {{"read-sectors", src_, "010", "1"}, 2, {"decimal"}, ""},
      {{"message", "0135"}, 2, {"decimal"}, ""},
      {{"nosuchverb"}, 2, {"unknown command nosuchverb"}, ""},
      {{"label", src_, "new", "extra"}, 2, {"unexpected argument extra"}, ""},
      {{"label", J("fifo"), "new"}, 1, {"is a FIFO"}, ""},
  };
  const std::vector<std::string> kept{src_, out_, J("badsb.img"), J("baddesc.img"), J("csum.img"), J("blank.img")};
  std::vector<std::string> sums;
  for (const std::string& path : kept) sums.push_back(Md5OfFile(path));
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("orvik" + line);
    const orvik_test::ToolResult r = Orvik(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& text : c.err) EXPECT_NE(r.err.find(text), std::string::npos) << text << " in " << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("clean"), std::string::npos);
    }
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Md5OfFile(kept[i]), sums[i]) << kept[i];
  }
  // info prints no figure of a volume whose descriptors it could not read.
  const orvik_test::ToolResult info = Orvik({"info", J("baddesc.img")});
  EXPECT_EQ(info.out.find("blocks"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("checks:"), std::string::npos) << info.out;
  EXPECT_EQ(RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", src_}).out, "src\n");
}

TEST_F(OrvikSafetyTest, AnUnwritableStandardOutputIsAFailure) {
  const std::vector<std::vector<std::string>> runs = {
      {"bitmap", src_}, {"info", src_}, {"detect", src_}, {"message", "135"}, {"version"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{OrvikPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    orvik_test::Spawned run(argv, "/dev/full", J("err.txt"));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(orvik_test::ReadWholeFile(J("err.txt")).find("cannot write standard output: No space left on device"),
              std::string::npos);
  }
  EXPECT_EQ(Md5OfFile(src_), Md5OfFile(J("hard.img")));
}

TEST_F(OrvikSafetyTest, ImageOntoABlockDeviceWritesThroughWithoutTruncating) {
  const std::string backing = J("device.img");
  orvik_test::MakeRandomImage(backing, 8 << 20, 9);
  const std::vector<uint8_t> tail_before = orvik_test::ReadBytes(backing, 4 << 20, 4 << 20);
  {
    orvik_test::LoopDevice loop(backing);
    ASSERT_TRUE(loop.ok());
    const orvik_test::ToolResult r = Orvik({"image", src_, loop.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Too small a device is refused before anything is written.
    const std::string tiny_file = J("tiny.img");
    orvik_test::MakeRandomImage(tiny_file, 1 << 20, 10);
    const std::string tiny_sum = Md5OfFile(tiny_file);
    orvik_test::LoopDevice tiny(tiny_file);
    ASSERT_TRUE(tiny.ok());
    const orvik_test::ToolResult small = Orvik({"image", src_, tiny.path()});
    EXPECT_EQ(small.status, 1);
    EXPECT_NE(small.err.find("the image needs 4194304"), std::string::npos) << small.err;
    tiny.Detach();
    EXPECT_EQ(Md5OfFile(tiny_file), tiny_sum);
  }
  struct stat st;
  ASSERT_EQ(stat(backing.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 << 20);
  // The swap area's used page (the header) is on the device; the rest of the device is as it was.
  EXPECT_EQ(orvik_test::ReadBytes(backing, 0, 4096), orvik_test::ReadBytes(src_, 0, 4096));
  EXPECT_EQ(orvik_test::ReadBytes(backing, 4 << 20, 4 << 20), tail_before);
}

TEST_F(OrvikSafetyTest, DeviceGeometryFollowsTheSize) {
  // 64 MiB: 131072 sectors, 8 cylinders of 255 heads and 63 sectors.
  const std::string backing = J("geometry.img");
  orvik_test::MakeImage(backing, 64 << 20);
  orvik_test::LoopDevice loop(backing);
  ASSERT_TRUE(loop.ok());
  const orvik_test::ToolResult r = Orvik({"device", loop.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sectors:      131072\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("geometry:     63 sectors/track, 255 heads, 8 cylinders\n"), std::string::npos) << r.out;
}

TEST_F(OrvikSafetyTest, RawImageLeavesZeroBlocksAsHoles) {
  // Unformatted space: 16 MiB of zeros with two stretches of data.
  const std::string raw = J("raw.img"), image = J("raw-image.img");
  orvik_test::MakeImage(raw, 16 << 20);
  orvik_test::WriteBytes(raw, 3 << 20, std::vector<uint8_t>(10000, 0x5A));
  orvik_test::WriteBytes(raw, (12 << 20) + 512, std::vector<uint8_t>(512, 0xA5));
  const std::string sum = Md5OfFile(raw);
  const orvik_test::ToolResult r = Orvik({"image", raw, image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Md5OfFile(image), sum);
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16 << 20);
  EXPECT_LE(uint64_t(st.st_blocks) * 512, 64u << 10) << "zero blocks were written";
  // An existing longer output is cut to the volume's size.
  orvik_test::MakeRandomImage(image, 20 << 20, 3);
  ASSERT_EQ(Orvik({"image", raw, image}).status, 0);
  EXPECT_EQ(Md5OfFile(image), sum);
}

TEST_F(OrvikSafetyTest, UsageListsEveryOptionOfEachCommand) {
  const orvik_test::ToolResult r = Orvik({});
  EXPECT_EQ(r.status, 2);
  for (const char* text : {"copy SRC DST [--start SECTOR] [--size SECTORS] [--to SECTOR] [--to-size SECTORS]",
                           "detect IMAGE|DEVICE [--start SECTOR] [--size SECTORS]",
                           "bitmap IMAGE|DEVICE [--out FILE] [--start SECTOR] [--size SECTORS]",
                           "image IMAGE|DEVICE OUT [--start SECTOR] [--size SECTORS]",
                           "resize IMAGE|DEVICE --size SECTORS [--start SECTOR]",
                           "format TYPE IMAGE|DEVICE [--label LABEL] [--block-size BYTES] [--bytes-per-inode BYTES] "
                           "[--start SECTOR] [--size SECTORS]",
                           "label IMAGE|DEVICE NEW-LABEL [--start SECTOR] [--size SECTORS]"})
    EXPECT_NE(r.err.find(text), std::string::npos) << text << " in\n" << r.err;
  // A raw move within one file gives the source's size: sectors 0-99 up by 50.
  const std::string raw = J("move.img");
  orvik_test::MakeRandomImage(raw, 1 << 20, 12);
  std::vector<uint8_t> expected = orvik_test::ReadBytes(raw, 0, 1 << 20);
  std::copy_backward(expected.begin(), expected.begin() + 100 * 512, expected.begin() + 150 * 512);
  const orvik_test::ToolResult move = Orvik({"copy", raw, raw, "--size", "100", "--to", "50"});
  ASSERT_EQ(move.status, 0) << move.err;
  EXPECT_EQ(orvik_test::ReadBytes(raw, 0, 1 << 20), expected);
}

}  // namespace
