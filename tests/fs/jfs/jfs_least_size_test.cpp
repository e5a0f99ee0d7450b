// The minimal size orvik info reports for JFS volumes of mkfs.jfs and of orvik format: a copy to exactly that size and a shrink in place to it are accepted and check clean; one block less is refused with source and destination unchanged.
#include "fs/jfs/jfs_least_size.h"
#include "fs/jfs/jfs_processor.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::RunTool;

// The "minimal size: N sectors" line of orvik info, 0 when not known.
uint64_t ReportedMinimalSectors(const std::string& image) {
  const std::string out = orvik_test::RunToolOk({jfs_test::Orvik(), "info", image});
  const size_t at = out.find("minimal size: ");
  if (at == std::string::npos) return 0;
  return std::strtoull(out.c_str() + at + 14, nullptr, 10);
}

struct LeastCase {
  const char* name;
  bool by_library;
  uint64_t bytes;
  uint32_t block_size;  // orvik format's --block-size (mkfs.jfs: 4096)
};

const LeastCase kCases[] = {
    {"mkfs.jfs at 16 MiB, already its least size", false, 16ull << 20, 4096},
    {"mkfs.jfs 64 MiB", false, 64ull << 20, 4096},
    {"mkfs.jfs 2 GiB: a larger block map and log", false, 2ull << 30, 4096},
    {"orvik format 64 MiB", true, 64ull << 20, 4096},
    {"orvik format 64 MiB of 1 KiB blocks", true, 64ull << 20, 1024},
    {"orvik format 48 MiB of 512-byte blocks", true, 48ull << 20, 512},
};

TEST(JfsLeastSize, TheReportedMinimumIsAcceptedAndOneBlockLessRefused) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("source.img"), target = dir.Join("target.img");
  for (const LeastCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.by_library) {
      orvik_test::MakeImage(source, c.bytes);
      orvik_test::RunToolOk({jfs_test::Orvik(), "format", "jfs", source, "--block-size", std::to_string(c.block_size)});
    } else {
      jfs_test::MakeJfs(source, c.bytes, "LEAST");
    }
    const uint64_t minimal = ReportedMinimalSectors(source);
    ASSERT_NE(minimal, 0u);
    const uint64_t spb = c.block_size / 512;
    EXPECT_EQ(minimal % spb, 0u);
    EXPECT_LE(minimal * 512, c.bytes);
    EXPECT_GE(minimal * 512, uint64_t{16} << 20);
    const std::string source_md5 = Md5OfFile(source);
    const std::string shrunk = dir.Join("shrunk.img");
    const auto shrink = [&](uint64_t sectors) {
      orvik_test::RunToolOk({"cp", "--sparse=always", source, shrunk});
      return RunTool({jfs_test::Orvik(), "resize", shrunk, "--size", std::to_string(sectors)});
    };

    // One block less: the copy or the shrink in place refuses, and what it
    // refused is left as it was.
    orvik_test::MakeImage(target, (minimal - spb) * 512);
    const std::string empty_md5 = Md5OfFile(target);
    const bool copy_refused = RunTool({jfs_test::Orvik(), "copy", source, target}).status != 0;
    if (copy_refused) EXPECT_EQ(Md5OfFile(target), empty_md5);
    EXPECT_EQ(Md5OfFile(source), source_md5);
    bool shrink_refused = true;  // a volume at its least size has no shrink to refuse
    if (minimal * 512 < c.bytes) {
      shrink_refused = shrink(minimal - spb).status != 0;
      if (shrink_refused) EXPECT_EQ(Md5OfFile(shrunk), source_md5) << "the refused shrink wrote";
    }
    EXPECT_TRUE(copy_refused || shrink_refused);

    // Exactly the minimum: accepted by both, clean, and the copy itself at
    // its least size.
    orvik_test::MakeImage(target, minimal * 512);
    const orvik_test::ToolResult r = RunTool({jfs_test::Orvik(), "copy", source, target});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Md5OfFile(source), source_md5);
    EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", target}).status, 0);
    EXPECT_EQ(RunTool({jfs_test::Orvik(), "check", target}).status, 0);
    EXPECT_EQ(jfs_test::TuneLabel(target), jfs_test::TuneLabel(source));
    EXPECT_EQ(ReportedMinimalSectors(target), minimal);
    if (minimal * 512 < c.bytes) {
      const orvik_test::ToolResult s = shrink(minimal);
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(RunTool({"fsck.jfs", "-n", "-f", shrunk}).status, 0);
      EXPECT_EQ(ReportedMinimalSectors(shrunk), minimal);
    }
  }
}

// The probe of the search plans a copy and writes nothing: a size the
// search accepted and the size a block below it, asked of the processor.
TEST(JfsLeastSize, TheSearchEndsBetweenARefusedAndAnAcceptedSize) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string source = dir.Join("source.img");
  jfs_test::MakeJfs(source, 96 << 20);
  const std::string md5 = Md5OfFile(source);
  jfs_test::Checked checked(source);
  ASSERT_NE(checked.jfs, nullptr);
  resizer::JFSProcessor& jfs = *checked.jfs;
  const std::optional<uint32_t> least = resizer::jfs::LeastSizeBlocks(jfs);
  ASSERT_TRUE(least.has_value());
  const uint32_t spb = jfs.geometry().sectors_per_block;
  const auto fits = [&](uint64_t sectors) {
    return resizer::jfs::CopyFits(jfs, sectors) && resizer::jfs::ShrinkFits(jfs, sectors);
  };
  EXPECT_TRUE(fits(uint64_t{*least} * spb));
  EXPECT_FALSE(fits(uint64_t{*least - 1} * spb));
  // Part of a block more gives the same layout as the whole block below.
  EXPECT_FALSE(fits(uint64_t{*least} * spb - 1));
  EXPECT_GE(uint64_t{*least}, resizer::jfs::LeastPayloadBlocks(jfs));
  EXPECT_EQ(Md5OfFile(source), md5);
}

}  // namespace
