// orvik replay: an Ext3 journal written by debugfs is committed home like e2fsck's replay; volumes without a journal are refused unchanged.
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvik_test::ReadBytes;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

TEST(OrvikReplay, Ext3JournalIsCommittedLikeE2fsck) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), data = dir.Join("d");
  orvik_test::MakeImage(image, 16 << 20);
  ASSERT_EQ(RunTool({"mkfs.ext3", "-q", "-F", "-b", "1024", image}).status, 0);
  const std::vector<uint8_t> bytes = orvik_test::RandomBytes(2048, 7);
  orvik_test::WriteFile(data, bytes);
  RunToolOk({"debugfs", "-w", "-f", "-", image}, "jo\njw -b 5000,5001 " + data + "\njc\n");
  ASSERT_NE(RunToolOk({"dumpe2fs", "-h", image}).find("needs_recovery"), std::string::npos);
  const orvik_test::ToolResult r = RunTool({Orvik(), "replay", image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RunToolOk({"dumpe2fs", "-h", image}).find("needs_recovery"), std::string::npos);
  EXPECT_EQ(ReadBytes(image, 5000 * 1024, 2048), bytes);
  EXPECT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
}

TEST(OrvikReplay, VolumesWithoutAJournalAreRefusedUnchanged) {
  ScratchDir dir;
  const std::string fat = dir.Join("f.img"), raw = dir.Join("r.img");
  orvik_test::MakeImage(fat, 16 << 20);
  ASSERT_EQ(RunTool({"mkfs.vfat", fat}).status, 0);
  orvik_test::MakeImage(raw, 1 << 20);
  for (const std::string& image : {fat, raw}) {
    const std::string before = RunToolOk({"sha256sum", image}).substr(0, 64);
    const orvik_test::ToolResult r = RunTool({Orvik(), "replay", image});
    EXPECT_NE(r.status, 0) << image;
    EXPECT_NE(r.err.find("keeps no journal to replay"), std::string::npos) << r.err;
    EXPECT_EQ(RunToolOk({"sha256sum", image}).substr(0, 64), before);
  }
  EXPECT_NE(RunTool({Orvik(), "replay"}).status, 0);
}

}  // namespace
