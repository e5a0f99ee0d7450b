// FAT12/16/32 and NTFS volumes with 4096-byte sectors in image files: every verb counts in the sector size the volume records.
#include "family_volumes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orvik_test::RunOrvik;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using orvik_test::ToolResult;

struct LargeSectorCase {
  const char* family;      // as Family::name: "fat12", "fat16", "fat32", "ntfs"
  uint64_t sectors;        // 4096-byte sectors of the image
  uint64_t shrunk;         // 4096-byte sectors after the shrink
};

const LargeSectorCase kCases[] = {
    {"fat12", 2048, 1536},
    {"fat16", 16384, 14336},
    {"fat32", 76800, 71680},
    {"ntfs", 16384, 12288},
};

TEST(LargeSectorImageTest, FourKiBSectorVolumesPassEveryVerbWithThePeerCheckerCleanAfterEveryWrite) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  for (const LargeSectorCase& c : kCases) {
    SCOPED_TRACE(c.family);
    const orvik_test::Family family{c.family, c.sectors * 8, c.shrunk * 8};
    const std::string image = dir.Join("volume.img"), copy = dir.Join("copy.img"), out = dir.Join("image.img");
    const std::string judged = dir.Join("judged.img");
    orvik_test::MakeVolume(family, image, tree, 4096);
    const std::string kind = std::string(c.family) == "ntfs" ? "ntfs" : std::string(c.family) == "fat32" ? "fat32" : "vfat";
    const ToolResult detect = RunOrvik({"detect", image});
    EXPECT_EQ(detect.status, 0) << detect.err;
    EXPECT_NE(detect.out.find(kind), std::string::npos) << detect.out;
    const ToolResult check = RunOrvik({"check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const ToolResult info = RunOrvik({"info", image});
    EXPECT_NE(info.out.find("sector size: 4096"), std::string::npos) << info.out;
    const ToolResult listing = RunOrvik({"list", image});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("big.bin"), std::string::npos) << listing.out;
    EXPECT_EQ(RunOrvik({"bitmap", image, "--out", dir.Join("bitmap.bin")}).status, 0);
    // The image, a copy into a blank file, and a shrink in place: each a
    // sound volume holding the same files.
    const ToolResult imaged = RunOrvik({"image", image, out});
    EXPECT_EQ(imaged.status, 0) << imaged.err;
    ToolResult peer = orvik_test::CheckWithPeer(family, out);
    EXPECT_EQ(peer.status, 0) << peer.out << peer.err;
    EXPECT_EQ(RunOrvik({"list", out}).out, listing.out);
    orvik_test::MakeImage(copy, c.sectors * 4096);
    const ToolResult copied = RunOrvik({"copy", image, copy});
    EXPECT_EQ(copied.status, 0) << copied.err;
    peer = orvik_test::CheckWithPeer(family, copy);
    EXPECT_EQ(peer.status, 0) << peer.out << peer.err;
    EXPECT_EQ(RunOrvik({"list", copy}).out, listing.out);
    const ToolResult resized = RunOrvik({"resize", image, "--size", std::to_string(c.shrunk)});
    EXPECT_EQ(resized.status, 0) << resized.err;
    peer = orvik_test::CheckWithPeer(family, image, c.shrunk * 8, judged);
    EXPECT_EQ(peer.status, 0) << peer.out << peer.err;
    EXPECT_EQ(RunOrvik({"list", image}).out, listing.out);
    // --sector-size names the size the volume records as well.
    EXPECT_EQ(RunOrvik({"check", image, "--sector-size", "4096"}).status, 0);
  }
}

// A volume placed inside a larger image, its --start and --size counted in
// the 4096-byte sectors --sector-size gives: every verb that reads it finds
// it there (check and replay once took the place in 512-byte sectors).
TEST(LargeSectorImageTest, APlacedVolumeIsFoundWhereTheSectorSizeOptionCountsItsPlace) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const uint64_t start = 63, sectors = 16384;  // 4096-byte sectors
  for (const char* name : {"ext4", "ntfs"}) {
    SCOPED_TRACE(name);
    const orvik_test::Family family{name, sectors * 8, sectors * 8};
    const std::string volume = dir.Join("volume.img"), outer = dir.Join("outer.img");
    if (std::string(name) == "ext4") {
      // Blocks no smaller than the sectors they are counted in.
      ::unlink(volume.c_str());
      orvik_test::MakeImage(volume, sectors * 4096);
      RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file",
                 "-d", tree, volume});
    } else {
      orvik_test::MakeVolume(family, volume, tree, 4096);
    }
    ::unlink(outer.c_str());
    orvik_test::MakeImage(outer, (start + sectors + 37) * 4096);
    RunToolOk({"dd", "if=" + volume, "of=" + outer, "bs=4096", "seek=" + std::to_string(start), "conv=notrunc,sparse",
               "status=none"});
    const std::vector<std::string> place = {"--sector-size", "4096", "--start", std::to_string(start), "--size",
                                            std::to_string(sectors)};
    std::vector<std::vector<std::string>> runs = {{"detect"}, {"info"}, {"list"}, {"check"}};
    if (std::string(name) == "ext4") runs.push_back({"replay"});
    for (std::vector<std::string> run : runs) {
      SCOPED_TRACE(run[0]);
      run.push_back(outer);
      run.insert(run.end(), place.begin(), place.end());
      const ToolResult r = RunOrvik(run);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (run[0] == "check") {
        EXPECT_EQ(r.out.compare(0, 7, "clean: "), 0) << r.out;
      }
      if (run[0] == "list") {
        EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;
      }
    }
  }
}

// A copy whose new size needs larger clusters says so wherever --to places
// the destination: the written volume is read back in the sector size the
// copy counted it in (the source's), not in the one the start of the
// destination file records (once 512 for a place past zeros, so the note
// was lost).
TEST(LargeSectorImageTest, ACopyNotesItsClusterChangeWhereverToPlacesTheDestination) {
  ScratchDir dir;
  const std::string source = dir.Join("source.img"), copy = dir.Join("copy.img");
  orvik_test::MakeImage(source, 16384 * 4096);
  RunToolOk({"mkfs.fat", "-F", "16", "-s", "1", "-S", "4096", source});
  for (const char* to : {"0", "10"}) {
    SCOPED_TRACE(to);
    ::unlink(copy.c_str());
    const ToolResult r = RunOrvik({"copy", source, copy, "--to", to, "--to-size", "131072"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cluster size: 4096 -> 8192 bytes"), std::string::npos) << r.out;
    const ToolResult info = RunOrvik({"info", copy, "--sector-size", "4096", "--start", to});
    EXPECT_NE(info.out.find("block size: 8192 bytes"), std::string::npos) << info.out << info.err;
  }
}

TEST(LargeSectorImageTest, SectorSizeOptionIsCheckedOnEveryVerb) {
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"hashes", "x.img", "--sector-size", "3"},
        {"check", "x.img", "--sector-size", "1000"},
        {"copy", "x.img", "y.img", "--sector-size", "131072"},
        {"label", "x.img", "L", "--sector-size", "0"}}) {
    SCOPED_TRACE(run[0]);
    const ToolResult r = RunOrvik(run);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--sector-size"), std::string::npos) << r.err;
  }
}

}  // namespace
