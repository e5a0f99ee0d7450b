// ReiserFS format: new volumes at 600 blocks, 40 MiB, 1 GiB, with 1 KiB blocks and as small as possible, each clean under reiserfsck and orvik check, with the layout debugreiserfs shows; a partition too small is refused before any write.
#include "fs/reiserfs/reiserfs_processor.h"

#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "tests/fs/reiserfs/reiserfs_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using reiserfs_test::ExpectCheckClean;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

uint64_t NumberAfter(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(text.substr(at + name.size()));
}

struct FormatCase {
  const char* name;
  uint64_t bytes;
  std::vector<std::string> options;
  uint64_t block_size, block_count, root, journal_with_header;
};

TEST(ReiserfsFormat, NewVolumesAreCleanWithTheLayoutTheToolsShow) {
  orvik_test::ScratchDir dir;
  const FormatCase kCases[] = {
      // Too small for a standard journal of 4 KiB blocks: 512-byte blocks,
      // whose journal ends on bitmap block 1, the root just after it.
      {"600 blocks of 4 KiB", 600 * 4096, {}, 512, 4800, 4097, 3966},
      {"40 MiB", 40 << 20, {}, 4096, 10240, 8211, 8193},
      {"1 GiB", 1 << 30, {"--label", "new"}, 4096, 262144, 8211, 8193},
      {"40 MiB of 1 KiB blocks", 40 << 20, {"--block-size", "1024"}, 1024, 40960, 8193, 8126},
      {"a size that is not a multiple of 8 blocks", (40 << 20) + 5 * 4096, {}, 4096, 10240, 8211, 8193},
  };
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("f.img");
    std::remove(image.c_str());
    orvik_test::MakeImage(image, c.bytes);
    std::vector<std::string> argv = {Orvik(), "format", "reiserfs", image};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunToolOk(argv);
    ExpectCheckClean(image);
    EXPECT_EQ(RunTool({Orvik(), "check", image}).status, 0);
    const std::string d = RunTool({"debugreiserfs", image}).out;
    EXPECT_EQ(NumberAfter(d, "Blocksize: "), c.block_size) << d;
    EXPECT_EQ(NumberAfter(d, "Count of blocks on the device: "), c.block_count) << d;
    EXPECT_EQ(NumberAfter(d, "Root block: "), c.root) << d;
    EXPECT_EQ(NumberAfter(d, "\tSize "), c.journal_with_header) << d;
    const std::string info = RunToolOk({Orvik(), "info", image});
    EXPECT_EQ(NumberAfter(info, "free blocks: "),
              NumberAfter(d, "used [journal, bitmaps, data, reserved] blocks): "));
    EXPECT_EQ(NumberAfter(info, "directories: "), 1u);
    if (c.options.size() == 2 && c.options[0] == "--label") {
      EXPECT_NE(d.find("LABEL: new"), std::string::npos) << d;
    }
  }
}

TEST(ReiserfsFormat, TheSmallestVolumeHoldsOnlyItsMetadataAndRoot) {
  orvik_test::MemoryDisk disk(512, uint64_t{64} << 11);
  resizer::ReiserFSProcessor p;
  reiserfs_test::FormatSmallest(disk, p);
  resizer::PartitionInformation info;
  p.GetPartitionInformation(info);
  EXPECT_EQ(info.free_blocks, 0u);
  EXPECT_EQ(p.geometry().block_size, 512u);
  EXPECT_EQ(disk.sectors_written(), info.block_count);
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("m.img");
  disk.bytes().resize(uint64_t{info.block_count} * 512);
  orvik_test::WriteFile(image, disk.bytes());
  ExpectCheckClean(image);
  EXPECT_EQ(RunTool({Orvik(), "check", image}).status, 0);
}

TEST(ReiserfsFormat, APartitionTooSmallIsRefusedBeforeAnyWrite) {
  for (uint64_t sectors : {uint64_t{128}, uint64_t{4000}}) {
    SCOPED_TRACE(sectors);
    orvik_test::MemoryDisk disk(512, sectors);
    resizer::ReiserFSProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    resizer::VolumeParameters parameters;
    EXPECT_EQ(orvik_test::CodeOf([&] { p.CalculateParameters(&parameters, nullptr); }),
              resizer::kFormatImpossibleCode);
    EXPECT_EQ(disk.sectors_written(), 0u);
  }
  // A label longer than the superblock's field is refused, never cut.
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("l.img");
  orvik_test::MakeImage(image, 40 << 20);
  const orvik_test::ToolResult r = RunTool({Orvik(), "format", "reiserfs", image, "--label", "seventeen-bytes-x"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("16 bytes"), std::string::npos) << r.err;
  EXPECT_TRUE(orvik_test::ReadBytes(image, 0, 40 << 20) == std::vector<uint8_t>(40 << 20, 0));
}

}  // namespace
