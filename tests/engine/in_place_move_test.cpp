// In-place moves up by a few blocks of volumes larger than one transfer batch equal copies to another disk:
// unformatted space through the orvik program, a no-resize family through the engine's copy entry point.
#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "engine/noresize_processor.h"
#include "foundation/common/byte_order.h"
#include "support/build_paths.h"
#include "support/scratch.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

constexpr uint64_t kStart = 2048;  // sectors of 512 bytes
constexpr uint64_t kShift = 24;    // three 4 KiB blocks
constexpr uint64_t kImageBytes = 16 << 20;
// A volume of 3,000 blocks of 4 KiB: about three batches either way (the raw
// copy carries 4 MiB at a time, the block copy 1,023 blocks).
constexpr uint32_t kBlocks = 3000;
constexpr uint64_t kVolumeSectors = uint64_t{kBlocks} * 8;

TEST(InPlaceMove, UnformattedSpaceMovedUpPastOneBatchEqualsACopyToAnotherDisk) {
  ScratchDir dir;
  const std::string image = dir.Join("disk.img"), other = dir.Join("other.img");
  orvik_test::MakeRandomImage(image, kImageBytes, 51);
  orvik_test::RunToolOk({"cp", image, other});
  const std::string orvik = orvik_test::BuildPath("orvik"), start = std::to_string(kStart),
                    size = std::to_string(kVolumeSectors), to = std::to_string(kStart + kShift);
  ASSERT_EQ(RunTool({orvik, "detect", image, "--start", start, "--size", size}).out.rfind("0 none\n", 0), 0u);
  const orvik_test::ToolResult copy = RunTool({orvik, "copy", image, other, "--start", start, "--size", size, "--to", to});
  ASSERT_EQ(copy.status, 0) << copy.err;
  const orvik_test::ToolResult move = RunTool({orvik, "copy", image, image, "--start", start, "--size", size, "--to", to});
  ASSERT_EQ(move.status, 0) << move.err;
  EXPECT_EQ(orvik_test::Md5OfFile(image), orvik_test::Md5OfFile(other));
}

// A family that cannot resize: blocks of 4 KiB, a header in block 0 ("NORESIZE"
// and the block count), every block used but those whose number is 3 modulo 7.
class StripedVolume final : public NoResizeFSProcessor {
 public:
  static constexpr uint32_t kType = kFSUnused14;
  uint32_t GetFSType() const override { return kType; }
  void ReadSuperblock() override {
    if (sector_size_ != 512) throw InvalidFileSystem(1, 0x3100FF10);
    AlignedBuffer header(512, 512);
    ReadSectors(0, 1, header.Get());
    if (std::memcmp(header.Get(), "NORESIZE", 8) != 0) throw InvalidFileSystem(2, 0x3100FF10);
    sectors_per_block_ = 8;
    block_count_ = Common::Le32(header.Get() + 8);
    fs_size_ = uint64_t{block_count_} * sectors_per_block_;
    if (block_count_ == 0 || fs_size_ > partition_size_) throw InvalidFileSystem(3, 0x3100FF10);
  }
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void GetBitmap(Bitmap& bitmap) override {
    bitmap.Reset(block_count_);
    for (uint32_t b = 0; b < block_count_; ++b) bitmap.Set(b, b % 7 != 3);
  }
};

FSProcessor* MakeStriped() { return new StripedVolume(); }

class InPlaceMoveOfANoResizeFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    table_[StripedVolume::kType] = &MakeStriped;
    FSTypeRegistry::Instance().OverrideForTesting(table_);
  }
  void TearDown() override { FSTypeRegistry::Instance().OverrideForTesting(nullptr); }
  ProcessorFactory table_[kFSTypeCount] = {};
};

TEST_F(InPlaceMoveOfANoResizeFamily, MovedUpPastOneBatchEqualsACopyToAnotherDisk) {
  ScratchDir dir;
  const std::string image = dir.Join("disk.img"), other = dir.Join("other.img");
  orvik_test::MakeRandomImage(image, kImageBytes, 52);
  std::vector<uint8_t> header(512, 0);
  std::memcpy(header.data(), "NORESIZE", 8);
  Common::PutLe32(header.data() + 8, kBlocks);
  orvik_test::WriteBytes(image, kStart * 512, header);
  orvik_test::RunToolOk({"cp", image, other});
  const orvik::VolumeLocation from{image, kStart, kVolumeSectors, 0};
  orvik::VolumeSummary summary;
  ASSERT_EQ(orvik::DetectVolume(from, summary).GetCode(), 0);
  ASSERT_EQ(summary.type, StripedVolume::kType);
  ASSERT_EQ(orvik::CopyVolume(from, {other, kStart + kShift, kVolumeSectors, 0}, {}).GetCode(), 0);
  ASSERT_EQ(orvik::CopyVolume(from, {image, kStart + kShift, kVolumeSectors, 0}, {}).GetCode(), 0);
  EXPECT_EQ(orvik_test::Md5OfFile(image), orvik_test::Md5OfFile(other));
  // The free blocks were not copied: the destination's block 3 keeps what was there.
  const std::vector<uint8_t> original = orvik_test::ReadBytes(other, (kStart + 6 * 8) * 512, 4096);
  EXPECT_EQ(orvik_test::ReadBytes(image, (kStart + kShift + 3 * 8) * 512, 4096), original);
}

}  // namespace
