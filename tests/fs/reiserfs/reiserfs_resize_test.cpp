// ReiserFS resize and copy on mkreiserfs volumes: shrunk, grown, moved inside one image and copied to other images, each clean under reiserfsck and orvik check; a destination too small refused before any write; the boot area copied along.
#include "engine/engine_errors.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "tests/fs/reiserfs/reiserfs_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using reiserfs_test::ExpectCheckClean;
using reiserfs_test::MakeReiserfs;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// A missing name gives the largest uint64_t, which equals none of the expected counts, so the
// comparison fails without a throw. std::stoull skips blanks after the name and stops at the first
// character that is no digit; a name with no number behind it throws.
uint64_t NumberAfter(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(text.substr(at + name.size()));
}

// The tool prints 64 hex digits before the file name; cutting there keeps the path out of the
// comparison.
std::string Sha256(const std::string& image) { return RunToolOk({"sha256sum", image}).substr(0, 64); }

struct ResizeCase {
  const char* name;
  std::vector<std::string> mkfs;
  // The orvik command on the source image `s` (a copy writes `d`); the checked image.
  std::function<std::vector<std::string>(const std::string& s, const std::string& d)> command;
  bool result_is_destination;
  // Counted in the volume's own blocks. 90000 sectors are 11250 blocks of 4 KiB, yet 11248 is
  // expected, since each count in the table is a multiple of eight blocks. Likewise 70000 sectors
  // make 8750 and give 8744, while 40000 sectors make exactly 20000 blocks of 1 KiB.
  uint64_t result_blocks;
};

TEST(ReiserfsResize, VolumesAreShrunkGrownMovedAndCopiedClean) {
  orvik_test::ScratchDir dir;
  constexpr uint64_t kSectors = (uint64_t{64} << 20) / 512;
  const ResizeCase kCases[] = {
      {"shrunk in place", {}, [](auto& s, auto&) { return std::vector<std::string>{Orvik(), "resize", s, "--size", "90000"}; },
       false, 11248},
      {"grown in place", {}, [](auto& s, auto&) {
         // Runs while the command is being built, so the file is already 262144 sectors long when
         // orvik starts; the volume in it still covers the first 131072.
         RunToolOk({"truncate", "-s", std::to_string(2 * kSectors * 512), s});
         return std::vector<std::string>{Orvik(), "resize", s, "--size", std::to_string(2 * kSectors)};
       }, false, 32768},
      {"1 KiB blocks shrunk", {"-b", "1024"},
       [](auto& s, auto&) { return std::vector<std::string>{Orvik(), "resize", s, "--size", "40000"}; }, false, 20000},
      {"3.5 layout shrunk in place", {"--format", "3.5"},
       [](auto& s, auto&) { return std::vector<std::string>{Orvik(), "resize", s, "--size", "90000"}; }, false, 11248},
      {"3.5 layout copied to a larger image", {"--format", "3.5"},
       [](auto& s, auto& d) {
         return std::vector<std::string>{Orvik(), "copy", s, d, "--to-size", std::to_string(kSectors * 3 / 2)};
       }, true, 24576},
      {"copied to a smaller image", {},
       [](auto& s, auto& d) { return std::vector<std::string>{Orvik(), "copy", s, d, "--to-size", "70000"}; }, true,
       8744},
  };
  for (const ResizeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string s = dir.Join("s.img"), d = dir.Join("d.img");
    // The cases share both file names; without the removal an image left by an earlier case could
    // pass for this one's result.
    std::remove(s.c_str());
    std::remove(d.c_str());
    MakeReiserfs(s, kSectors * 512, c.mkfs);
    RunToolOk(c.command(s, d));
    const std::string& result = c.result_is_destination ? d : s;
    ExpectCheckClean(result);
    EXPECT_EQ(RunTool({Orvik(), "check", result}).status, 0);
    EXPECT_EQ(NumberAfter(RunToolOk({Orvik(), "info", result}), "blocks: "), c.result_blocks);
  }
}

TEST(ReiserfsResize, AMoveInsideOneImageKeepsTheBootAreaAndATooSmallDestinationIsRefused) {
  orvik_test::ScratchDir dir;
  const std::string s = dir.Join("s.img");
  constexpr uint64_t kSectors = (uint64_t{64} << 20) / 512;
  MakeReiserfs(s, kSectors * 512, {});
  // F15: the boot area travels with the volume.
  const std::vector<uint8_t> mark(4096, 0xB5);
  // The two marks fill the first and the last 4 KiB of the 64 KiB ahead of the superblock, so
  // losing either end shows.
  orvik_test::WriteBytes(s, 0, mark);
  orvik_test::WriteBytes(s, 60 * 1024, mark);
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(s, 0, 65536);
  // Room for a shift of 2048 sectors, or 1 MiB: the source spans 0 to 64 MiB and the target 1 to
  // 65 MiB, so 63 MiB of them overlap.
  RunToolOk({"truncate", "-s", std::to_string(kSectors * 512 + (1 << 20)), s});
  RunToolOk({Orvik(), "copy", s, s, "--to", "2048", "--to-size", std::to_string(kSectors)});
  EXPECT_TRUE(orvik_test::ReadBytes(s, uint64_t{2048} * 512, 65536) == boot);
  EXPECT_EQ(RunTool({Orvik(), "check", s, "--start", "2048"}).status, 0);
  const std::string moved = dir.Join("moved.img");
  // Cuts the moved volume out so that it starts at byte 0 of its own image, because the check
  // below is given no start offset.
  RunToolOk({"dd", "if=" + s, "of=" + moved, "bs=512", "skip=2048", "conv=sparse", "status=none"});
  ExpectCheckClean(moved);

  // Below the metadata and the used blocks: refused with the figures, nothing written.
  const std::string before = Sha256(moved);
  // 60000 sectors are 7500 blocks of 4 KiB, fewer than the 8211 that lie ahead of the root leaf on
  // a volume of this size.
  const orvik_test::ToolResult r = RunTool({Orvik(), "resize", moved, "--size", "60000"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("0x70008"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("used blocks take"), std::string::npos) << r.err;
  EXPECT_EQ(Sha256(moved), before);
}

}  // namespace
