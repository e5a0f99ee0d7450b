// The engine on real images and loop devices: detection against blkid, swap format accepted by swapon, raw copies checked with cmp.
#include <orvik/engine.h>

#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using orvik_test::HaveTool;
using orvik_test::LoopDevice;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string BlkidType(const std::string& path) {
  return Trim(RunTool({"blkid", "-p", "-o", "value", "-s", "TYPE", path}).out);
}

TEST(ImagesTest, DetectionAgreesWithBlkid) {
  ScratchDir dir;
  const std::string blank = dir.Join("blank.img"), swap1 = dir.Join("swap.img"), gfs2 = dir.Join("gfs2.img");
  orvik_test::MakeImage(blank, 8 << 20);
  EXPECT_EQ(orvik::GuessFSFromSuperBlock(blank.c_str()), nullptr);
  EXPECT_EQ(orvik::GuessFSFromSuperBlock(dir.Join("missing").c_str()), nullptr);
  orvik::VolumeSummary s;
  ASSERT_EQ(orvik::DetectVolume({blank, 0, 0, 0}, s).GetCode(), 0);
  EXPECT_EQ(s.type, resizer::kFSNone);

  orvik_test::MakeImage(swap1, 16 << 20);
  RunToolOk({"mkswap", "-L", "sw", swap1});
  EXPECT_EQ(orvik::GuessFSFromSuperBlock(swap1.c_str()), nullptr);  // swap has no name
  ASSERT_EQ(orvik::DetectVolume({swap1, 0, 0, 0}, s).GetCode(), 0);
  EXPECT_EQ(s.type, resizer::kFSLinuxSwap);
  EXPECT_EQ(s.label, "sw");
  EXPECT_EQ(s.blocks, 4096u);
  EXPECT_EQ(BlkidType(swap1), "swap");

  // An old-style area: pages 1 to 99 usable.
  const std::string old_swap = dir.Join("old.img");
  orvik_test::MakeOldStyleSwapImage(old_swap, 100);
  ASSERT_EQ(orvik::DetectVolume({old_swap, 0, 0, 0}, s).GetCode(), 0);
  EXPECT_EQ(s.type, resizer::kFSLinuxSwap);
  EXPECT_EQ(s.blocks, 100u);
  EXPECT_EQ(s.free_blocks, 99u);
  EXPECT_EQ(BlkidType(old_swap), "swap");

  if (!HaveTool("mkfs.gfs2")) GTEST_SKIP() << "mkfs.gfs2 missing";
  orvik_test::MakeImage(gfs2, 64 << 20);
  RunToolOk({"mkfs.gfs2", "-O", "-p", "lock_nolock", "-j", "1", gfs2});
  const char* name = orvik::GuessFSFromSuperBlock(gfs2.c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "gfs2");
  EXPECT_EQ(BlkidType(gfs2), name);
}

TEST(ImagesTest, DeviceWith4096ByteSectorsIsMeasuredInItsOwnSectors) {
  // The size request counts 512-byte units whatever the logical sector size;
  // taken as a count of 4096-byte sectors it would make the device 8 times
  // larger than it is, and reads near its "end" would run past the device.
  ScratchDir dir;
  const std::string blank = dir.Join("blank.img"), gfs2 = dir.Join("gfs2.img");
  orvik_test::MakeImage(blank, 8 << 20);
  LoopDevice::Options big;
  big.sector_size = 4096;
  {
    LoopDevice loop(blank, big);
    ASSERT_TRUE(loop.ok());
    orvik::VolumeSummary s;
    ASSERT_EQ(orvik::DetectVolume({loop.path(), 0, 0, 0}, s).GetCode(), 0);
    EXPECT_EQ(s.type, resizer::kFSNone);
    EXPECT_EQ(s.sector_size, 4096u);
    EXPECT_EQ(s.fs_size, 2048u);
    EXPECT_EQ(orvik::GuessFSFromSuperBlock(loop.path().c_str()), nullptr);
  }
  if (!HaveTool("mkfs.gfs2")) GTEST_SKIP() << "mkfs.gfs2 missing";
  orvik_test::MakeImage(gfs2, 64 << 20);
  LoopDevice loop(gfs2, big);
  ASSERT_TRUE(loop.ok());
  RunToolOk({"mkfs.gfs2", "-O", "-p", "lock_nolock", "-j", "1", loop.path()});
  const char* name = orvik::GuessFSFromSuperBlock(loop.path().c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "gfs2");
  EXPECT_EQ(BlkidType(loop.path()), name);
}

TEST(ImagesTest, SwapFormatOnALoopDeviceIsAcceptedBySwaponAndKeepsItsUuidOnRelabel) {
  ScratchDir dir;
  const std::string image = dir.Join("swap.img");
  orvik_test::MakeRandomImage(image, 32 << 20, 5);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  ASSERT_EQ(orvik::FormatVolume(15, {loop.path(), 0, 0, 0}, "orvikswap", {}).GetCode(), 0);
  EXPECT_EQ(Trim(RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", loop.path()}).out), "orvikswap");
  const std::string uuid = Trim(RunTool({"blkid", "-p", "-o", "value", "-s", "UUID", loop.path()}).out);
  EXPECT_EQ(uuid.size(), 36u);
  ASSERT_EQ(orvik::SetVolumeLabel({loop.path(), 0, 0, 0}, "second").GetCode(), 0);
  EXPECT_EQ(Trim(RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", loop.path()}).out), "second");
  EXPECT_EQ(Trim(RunTool({"blkid", "-p", "-o", "value", "-s", "UUID", loop.path()}).out), uuid);
  orvik_test::ToolResult on = RunTool({"swapon", loop.path()});
  if (on.status == 0) {
    RunToolOk({"swapoff", loop.path()});
  } else {
    // Some sandboxes forbid swapon altogether; the header must still be one swapon would take.
    EXPECT_NE(on.err.find("Operation not permitted"), std::string::npos) << on.err;
  }
}

TEST(ImagesTest, RawCopiesAreByteIdentical) {
  ScratchDir dir;
  const std::string a = dir.Join("a.img"), b = dir.Join("b.img"), ref = dir.Join("ref.img");
  orvik_test::MakeRandomImage(a, 64 << 20, 11);
  orvik_test::MakeImage(b, 64 << 20);
  {
    LoopDevice la(a), lb(b);
    ASSERT_TRUE(la.ok() && lb.ok());
    ASSERT_EQ(orvik::CopyVolume({la.path(), 0, 0, 0}, {lb.path(), 0, 0, 0}, {}).GetCode(), 0);
    EXPECT_EQ(RunTool({"cmp", la.path(), lb.path()}).status, 0);
  }
  // An overlapping move up by 1 MiB on one device equals dd's result.
  RunToolOk({"cp", a, ref});
  RunToolOk({"dd", "if=" + a, "of=" + ref, "bs=1M", "seek=1", "count=32", "conv=notrunc", "status=none"});
  {
    LoopDevice la(a);
    ASSERT_TRUE(la.ok());
    ASSERT_EQ(orvik::CopyVolume({la.path(), 0, 65536, 0}, {la.path(), 2048, 65536, 0}, {}).GetCode(), 0);
  }
  EXPECT_EQ(RunTool({"cmp", a, ref}).status, 0);
}

TEST(ImagesTest, MoveThroughAnotherNameOfTheSameFileIsRefused) {
  // A move is done only when both sides name the same path; through a link
  // the copy would overwrite its own source without anyone saying so.
  ScratchDir dir;
  const std::string a = dir.Join("a.img"), ref = dir.Join("ref.img"), link = dir.Join("link.img");
  orvik_test::MakeRandomImage(a, 16 << 20, 21);
  RunToolOk({"cp", a, ref});
  RunToolOk({"ln", "-s", a, link});
  EXPECT_EQ(orvik::CopyVolume({a, 0, 16384, 0}, {link, 8192, 16384, 0}, {}).GetCode(), resizer::kWriteErrorCode);
  EXPECT_EQ(RunTool({"cmp", a, ref}).status, 0);
  // Through the same name it is the move it asks for: up by 4 MiB.
  RunToolOk({"dd", "if=" + a, "of=" + ref, "bs=1M", "seek=4", "count=8", "conv=notrunc", "status=none"});
  ASSERT_EQ(orvik::CopyVolume({a, 0, 16384, 0}, {a, 8192, 16384, 0}, {}).GetCode(), 0);
  EXPECT_EQ(RunTool({"cmp", a, ref}).status, 0);
}

TEST(ImagesTest, CopyFrom512To4096ByteSectorsPadsWithZeros) {
  ScratchDir dir;
  const std::string a = dir.Join("a.img"), b = dir.Join("b.img");
  orvik_test::MakeRandomImage(a, (4 << 20) + 1536, 3);  // not a whole number of 4096-byte sectors
  orvik_test::MakeRandomImage(b, 8 << 20, 4);
  LoopDevice::Options big;
  big.sector_size = 4096;
  LoopDevice lb(b, big);
  ASSERT_TRUE(lb.ok());
  ASSERT_EQ(orvik::CopyVolume({a, 0, 0, 0}, {lb.path(), 0, 0, 0}, {}).GetCode(), 0);
  lb.Detach();
  EXPECT_EQ(orvik_test::ReadBytes(b, 0, (4 << 20) + 1536), orvik_test::ReadBytes(a, 0, (4 << 20) + 1536));
  EXPECT_EQ(orvik_test::ReadBytes(b, (4 << 20) + 1536, 4096 - 1536), std::vector<uint8_t>(4096 - 1536, 0));
}

}  // namespace
