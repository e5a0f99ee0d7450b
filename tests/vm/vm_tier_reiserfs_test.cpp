// ReiserFS volumes made by mkreiserfs and by orvik format, filled by the virtual machine's kernel: checked and counted, shrunk, grown, moved and copied by orvik, each result clean under reiserfsck and read back in the virtual machine with every file equal; a crashed volume imaged through its journal.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/image_files.h"
#include "tests/fs/reiserfs/reiserfs_fixtures.h"
#include "support/scratch.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using orvik_vm_test::InsideTheVm;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

uint64_t NumberAfter(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(text.substr(at + name.size()));
}

// What the guest printed per disk: its manifest lines and its census.
struct Guest {
  std::map<std::string, std::vector<std::string>> manifests;
  std::map<std::string, std::vector<uint64_t>> census;  // files (inodes), directories, symbolic links
};

// Runs the guest script in `mode` over `images` (vda, vdb ... in order).
// Returns false (the case skips) when no virtual machine can be had.
bool RunGuest(const ScratchDir& dir, const std::string& mode, const std::vector<std::string>& images, Guest& guest) {
  std::vector<std::string> argv = {"bash", std::string(ORVIK_SOURCE_DIR) + "/tests/vm/reiserfs_vm.sh",
                                   dir.Join("vm-" + mode), mode};
  argv.insert(argv.end(), images.begin(), images.end());
  const orvik_test::ToolResult r = RunTool(argv);
  if (r.status == 77) return false;
  const std::string console = RunTool({"cat", dir.Join("vm-" + mode + "/console.log")}).out;
  EXPECT_EQ(r.status, 0) << r.err << console;
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A kernel message may precede the guest's words on a line.
    const size_t at = line.find(" vd");
    if (at == std::string::npos || at == 0 || (line[at - 1] != 'M' && line[at - 1] != 'C')) continue;
    std::istringstream words(line.substr(at - 1));
    std::string tag, disk;
    words >> tag >> disk;
    if (tag == "M") {
      std::string rest;
      std::getline(words, rest);
      guest.manifests[disk].push_back(rest);
    } else if (tag == "C") {
      uint64_t n;
      while (words >> n) guest.census[disk].push_back(n);
    }
  }
  return true;
}

std::string Disk(size_t i) { return std::string("vd") + static_cast<char>('a' + i); }

void ExpectClean(const std::string& image) {
  const orvik_test::ToolResult r = RunTool({"reiserfsck", "--check", "--yes", image});
  EXPECT_EQ(r.status, 0) << image << "\n" << r.out << r.err;
  EXPECT_EQ(RunTool({Orvik(), "check", image}).status, 0) << image;
}

void Copy(const std::string& from, const std::string& to) { RunToolOk({"cp", "--sparse=always", from, to}); }

// The bytes [sector, sector + count) of an image as an image of their own.
void Extract(const std::string& from, uint64_t sector, uint64_t count, const std::string& to) {
  RunToolOk({"dd", "if=" + from, "of=" + to, "bs=512", "skip=" + std::to_string(sector),
             "count=" + std::to_string(count), "conv=sparse", "status=none"});
}

std::string Sha256(const std::string& image) { return RunToolOk({"sha256sum", image}).substr(0, 64); }

TEST(ReiserfsVm, FilledVolumesAreResizedMovedAndCopiedWithEveryFileKept) {
  if (InsideTheVm()) GTEST_SKIP() << "runs on the host";
  ScratchDir dir;
  const std::string s4k = dir.Join("s4k.img"), s1k = dir.Join("s1k.img");
  for (const auto& [image, bytes, options] :
       {std::make_tuple(s4k, uint64_t{128} << 20, std::vector<std::string>{}),
        std::make_tuple(s1k, uint64_t{64} << 20, std::vector<std::string>{"-b", "1024"})}) {
    orvik_test::MakeImage(image, bytes);
    std::vector<std::string> argv = {"mkreiserfs", "-q", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    RunToolOk(argv);
  }
  // Volumes orvik formats, which the kernel must mount and fill alike.
  const std::string f4k = dir.Join("f4k.img"), f1k = dir.Join("f1k.img");
  orvik_test::MakeImage(f4k, uint64_t{96} << 20);
  RunToolOk({Orvik(), "format", "reiserfs", f4k, "--label", "formatted"});
  orvik_test::MakeImage(f1k, uint64_t{48} << 20);
  RunToolOk({Orvik(), "format", "reiserfs", f1k, "--block-size", "1024"});
  const std::string f1g = dir.Join("f1g.img");
  orvik_test::MakeImage(f1g, uint64_t{1} << 30);
  RunToolOk({Orvik(), "format", "reiserfs", f1g});
  Guest filled;
  if (!RunGuest(dir, "fill", {s4k, s1k, f4k, f1k, f1g}, filled)) GTEST_SKIP() << "no virtual machine";
  const std::vector<std::string> formatted = {f4k, f1k, f1g};
  for (size_t i = 2; i < 2 + formatted.size(); ++i) {
    SCOPED_TRACE(formatted[i - 2]);
    ExpectClean(formatted[i - 2]);
    EXPECT_EQ(filled.manifests[Disk(i)], filled.manifests[Disk(0)]);
    EXPECT_EQ(filled.census[Disk(i)], filled.census[Disk(0)]);
  }
  // The manifest carries owners and modes.
  const std::vector<std::string>& m = filled.manifests[Disk(0)];
  const auto has = [&m](const char* path, const char* owner_and_mode) {
    return std::any_of(m.begin(), m.end(), [&](const std::string& l) {
      return l.find(path) != std::string::npos && l.find(owner_and_mode) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("/size_3000 ", " 644 1000 100"));
  EXPECT_TRUE(has("/size_1 ", " 4755 0 0"));
  const std::vector<std::string> sources = {s4k, s1k};
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    ASSERT_GT(filled.manifests[Disk(i)].size(), 300u);
    ASSERT_EQ(filled.census[Disk(i)].size(), 3u);
    ExpectClean(sources[i]);
    const std::string info = RunToolOk({Orvik(), "info", sources[i]});
    EXPECT_EQ(NumberAfter(info, "files: "), filled.census[Disk(i)][0]) << info;
    // The kernel's hidden private directory is a directory of the tree too.
    EXPECT_EQ(NumberAfter(info, "directories: "), filled.census[Disk(i)][1] + 1) << info;
    const std::string d = RunTool({"debugreiserfs", sources[i]}).out;
    EXPECT_EQ(NumberAfter(info, "free blocks: "), NumberAfter(d, "used [journal, bitmaps, data, reserved] blocks): "));
  }

  // Each result: the image the VM reads back, and the source whose files it must hold.
  struct Result {
    std::string name, image;
    size_t source;
  };
  std::vector<Result> results;
  const auto minimal_of = [](const std::string& image) {
    return NumberAfter(RunToolOk({Orvik(), "info", image}), "minimal size: ");
  };
  const uint64_t sectors4k = (uint64_t{128} << 20) / 512, sectors1k = (uint64_t{64} << 20) / 512;
  {
    const std::string r = dir.Join("shrink60.img");
    Copy(s4k, r);
    RunToolOk({Orvik(), "resize", r, "--size", std::to_string(sectors4k * 6 / 10)});
    results.push_back({"shrunk in place to 60 %", r, 0});
  }
  for (size_t s = 0; s < sources.size(); ++s) {
    const std::string r = dir.Join("minimum" + std::to_string(s) + ".img");
    Copy(sources[s], r);
    const uint64_t minimum = minimal_of(r);
    // F16: the shrink to the minimum moves the blocks above the new end.
    RunToolOk({Orvik(), "resize", r, "--size", std::to_string(minimum)});
    EXPECT_EQ(NumberAfter(RunToolOk({Orvik(), "info", r}), "\nsize: "), minimum);
    results.push_back({"shrunk in place to the minimum", r, s});
  }
  {
    const std::string r = dir.Join("grow.img");
    Copy(s1k, r);
    RunToolOk({"truncate", "-s", std::to_string(2 * (sectors1k * 512)), r});
    RunToolOk({Orvik(), "resize", r, "--size", std::to_string(2 * sectors1k)});
    results.push_back({"grown in place to twice its size", r, 1});
  }
  {
    // Up by 2 MiB inside one image, then back down to its start.
    const std::string up = dir.Join("up.img"), up_volume = dir.Join("up-volume.img");
    Copy(s4k, up);
    RunToolOk({"truncate", "-s", std::to_string(sectors4k * 512 + (2 << 20)), up});
    RunToolOk({Orvik(), "copy", up, up, "--to", "4096", "--to-size", std::to_string(sectors4k)});
    Extract(up, 4096, sectors4k, up_volume);
    results.push_back({"moved up by 2 MiB inside one image", up_volume, 0});
    const std::string down = dir.Join("down.img");
    Copy(up, down);
    RunToolOk({Orvik(), "copy", down, down, "--start", "4096", "--size", std::to_string(sectors4k), "--to", "0",
               "--to-size", std::to_string(sectors4k * 8 / 10)});
    results.push_back({"moved down to the image's start, shrunk to 80 %", down, 0});
  }
  {
    // Resized where the volume lies 1 MiB into its image, as a partition
    // would: shrunk to 60 % and to the minimum, and grown to twice its size.
    const uint64_t at = 2048;
    const auto placed = [&](const std::string& from, const std::string& name) {
      const std::string image = dir.Join(name + ".img");
      RunToolOk({"dd", "if=" + from, "of=" + image, "bs=512", "seek=" + std::to_string(at), "conv=sparse",
                 "status=none"});
      return image;
    };
    const std::string shrunk = placed(s4k, "placed60");
    RunToolOk({Orvik(), "resize", shrunk, "--start", std::to_string(at), "--size", std::to_string(sectors4k * 6 / 10)});
    const std::string minimum = placed(s1k, "placedmin");
    const uint64_t least =
        NumberAfter(RunToolOk({Orvik(), "info", minimum, "--start", std::to_string(at)}), "minimal size: ");
    RunToolOk({Orvik(), "resize", minimum, "--start", std::to_string(at), "--size", std::to_string(least)});
    const std::string grown = placed(s1k, "placedgrow");
    RunToolOk({"truncate", "-s", std::to_string((at + 2 * sectors1k) * 512), grown});
    RunToolOk({Orvik(), "resize", grown, "--start", std::to_string(at), "--size", std::to_string(2 * sectors1k)});
    for (const auto& [image, sectors, source, name] :
         {std::make_tuple(shrunk, sectors4k * 6 / 10, size_t{0}, "shrunk to 60 % 1 MiB into its image"),
          std::make_tuple(minimum, least, size_t{1}, "shrunk to the minimum 1 MiB into its image"),
          std::make_tuple(grown, 2 * sectors1k, size_t{1}, "grown to twice its size 1 MiB into its image")}) {
      const std::string volume = image + ".volume";
      Extract(image, at, sectors, volume);
      EXPECT_TRUE(orvik_test::ReadBytes(image, 0, at * 512) == std::vector<uint8_t>(at * 512, 0)) << name;
      results.push_back({name, volume, source});
    }
  }
  {
    const std::string r = dir.Join("smaller.img");
    RunToolOk({Orvik(), "copy", s4k, r, "--to-size", std::to_string(sectors4k * 6 / 10)});
    results.push_back({"copied to a smaller image", r, 0});
  }
  {
    // F15: a boot area marked in the source's first 64 KiB is copied along.
    const std::string marked = dir.Join("marked.img"), r = dir.Join("larger.img");
    Copy(s4k, marked);
    const std::vector<uint8_t> mark(4096, 0xB5);
    orvik_test::WriteBytes(marked, 0, mark);
    orvik_test::WriteBytes(marked, 60 * 1024, mark);
    RunToolOk({Orvik(), "copy", marked, r, "--to-size", std::to_string(sectors4k * 2)});
    EXPECT_TRUE(orvik_test::ReadBytes(r, 0, 65536) == orvik_test::ReadBytes(marked, 0, 65536));
    results.push_back({"copied to a larger image with its boot area", r, 0});
  }
  {
    // A destination too small is refused before any write.
    const std::string r = dir.Join("refused.img");
    Copy(s4k, r);
    const std::string before = Sha256(r);
    const orvik_test::ToolResult refused =
        RunTool({Orvik(), "resize", r, "--size", std::to_string(minimal_of(r) - 64)});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("0x70008"), std::string::npos) << refused.err;
    EXPECT_EQ(Sha256(r), before);
  }

  std::vector<std::string> images;
  for (const Result& r : results) {
    SCOPED_TRACE(r.name);
    ExpectClean(r.image);
    images.push_back(r.image);
  }
  // The smallest format (600 blocks of 4 KiB, made of 512-byte blocks) mounts, empty.
  const std::string tiny = dir.Join("tiny.img");
  orvik_test::MakeImage(tiny, 600 * 4096);
  RunToolOk({Orvik(), "format", "reiserfs", tiny});
  images.push_back(tiny);
  // The smallest volume the format makes (only its metadata and root) mounts, empty.
  const std::string smallest = dir.Join("smallest.img");
  {
    orvik_test::MemoryDisk disk(512, uint64_t{64} << 11);
    resizer::ReiserFSProcessor p;
    reiserfs_test::FormatSmallest(disk, p);
    disk.bytes().resize(uint64_t{p.geometry().block_count} * p.geometry().block_size);
    orvik_test::WriteFile(smallest, disk.bytes());
  }
  ExpectClean(smallest);
  images.push_back(smallest);
  Guest read;
  ASSERT_TRUE(RunGuest(dir, "read", images, read));
  EXPECT_EQ(read.census[Disk(results.size())], (std::vector<uint64_t>{0, 1, 0}));
  EXPECT_EQ(read.census[Disk(results.size() + 1)], (std::vector<uint64_t>{0, 1, 0}));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].name);
    EXPECT_EQ(read.manifests[Disk(i)], filled.manifests[Disk(results[i].source)]);
    EXPECT_EQ(read.census[Disk(i)], filled.census[Disk(results[i].source)]);
  }
}

// A volume whose machine was reset after its writes: read through the
// journal's committed transactions it checks clean and images into a clean
// volume holding what the peer's replay gives, its own bytes untouched; a
// copy elsewhere refuses it, orvik replay and a resize in place write the
// journal home first.
TEST(ReiserfsVm, ACrashedVolumeIsImagedThroughItsJournal) {
  if (InsideTheVm()) GTEST_SKIP() << "runs on the host";
  ScratchDir dir;
  const std::string crashed = dir.Join("crashed.img");
  orvik_test::MakeImage(crashed, uint64_t{128} << 20);
  RunToolOk({"mkreiserfs", "-q", "-f", crashed});
  Guest none;
  if (!RunGuest(dir, "crash", {crashed}, none)) GTEST_SKIP() << "no virtual machine";
  const std::string before = Sha256(crashed);
  ASSERT_EQ(RunTool({Orvik(), "check", crashed}).status, 0);
  const std::string image = dir.Join("image.img"), twin = dir.Join("twin.img");
  RunToolOk({Orvik(), "image", crashed, image});
  EXPECT_EQ(Sha256(crashed), before);
  // A copy elsewhere never writes its source: it reads it through the journal.
  const std::string elsewhere = dir.Join("elsewhere.img");
  RunToolOk({Orvik(), "copy", crashed, elsewhere, "--to-size", "200000"});
  EXPECT_EQ(Sha256(crashed), before);
  ExpectClean(elsewhere);
  // orvik replay writes the journal home, leaving nothing for the peer to replay.
  const std::string replayed = dir.Join("replayed.img"), resized = dir.Join("resized.img");
  Copy(crashed, replayed);
  RunToolOk({Orvik(), "replay", replayed});
  const orvik_test::ToolResult after = RunTool({"reiserfsck", "--check", "--yes", replayed});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ((after.out + after.err).find("Trans replayed"), std::string::npos) << after.out << after.err;
  // A resize in place writes the journal home before it moves anything.
  Copy(crashed, resized);
  RunToolOk({Orvik(), "resize", resized, "--size", "200000"});
  ExpectClean(resized);
  // The peer's oracle: a twin on which reiserfsck replays the journal.
  Copy(crashed, twin);
  const orvik_test::ToolResult replay = RunTool({"reiserfsck", "--check", "--yes", twin});
  ASSERT_NE((replay.out + replay.err).find("Trans replayed"), std::string::npos)
      << "the crash left no transaction to replay";
  ExpectClean(image);
  ExpectClean(twin);
  // Every block the twin uses past the journal, and its first bitmap, are the image's.
  const std::vector<uint8_t> bitmap = orvik_test::ReadBytes(twin, 17 * 4096, 4096);
  uint32_t compared = 0;
  for (uint32_t b = 8211; b < 32768; ++b) {
    if (!((bitmap[b / 8] >> (b % 8)) & 1)) continue;
    ++compared;
    EXPECT_TRUE(orvik_test::ReadBytes(image, uint64_t{b} * 4096, 4096) ==
                orvik_test::ReadBytes(twin, uint64_t{b} * 4096, 4096))
        << "block " << b;
  }
  EXPECT_GT(compared, 100u);
  EXPECT_TRUE(orvik_test::ReadBytes(image, 17 * 4096, 4096) == bitmap);
  Guest read;
  ASSERT_TRUE(RunGuest(dir, "read", {image, twin, replayed, resized, elsewhere}, read));
  EXPECT_GT(read.manifests["vda"].size(), 300u);
  EXPECT_EQ(read.manifests["vda"], read.manifests["vdb"]);
  EXPECT_EQ(read.manifests["vdc"], read.manifests["vdb"]);
  EXPECT_EQ(read.manifests["vdd"], read.manifests["vdb"]);
  EXPECT_EQ(read.manifests["vde"], read.manifests["vdb"]);
}

}  // namespace
