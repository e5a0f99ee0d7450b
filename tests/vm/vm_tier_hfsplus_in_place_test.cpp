// HFS+ and HFSX volumes the guest kernel filled, resized in place and moved to overlapping places inside whole-disk images: each result checked at its new place by us, sleuthkit and partclone on the host, then copied out and mounted and listed by the kernel in a second boot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_files.h"
#include "support/scratch.h"
#include "tests/vm/hfsplus_guest_tree.h"
#include "tests/vm/hfsplus_vm_support.h"
#include "tests/vm/vm_support.h"

namespace {

using namespace hfsplus_vm_test;
using orvik_test::RunTool;

// The sources, filled by the kernel in one boot, one disk each from
// /dev/vdd on in this order. The unjournaled one is below the journal's
// 8.5 MiB, with 512-byte blocks so that its thousands of small files fit.
constexpr GuestSource kSources[] = {
    {"journaled", "hfsplus", 48 << 20, 0, false, 2000},
    {"hfsx", "hfsx", 48 << 20, 0, false, 2000},
    {"unjournaled", "hfsplus", 8 << 20, 512, true, 2000},
};
constexpr size_t kSourceCount = sizeof kSources / sizeof kSources[0];
const char kOrderMark[] = "orvik-hfs-in-place";
const char kGuestCases[] = "HfsPlusInPlaceGuest.*";

}  // namespace

// The guest: "fill" fills the sources (the host's kSources, in order) and
// lists them; "list" mounts each result and lists it.
TEST(HfsPlusInPlaceGuest, FillOrListThroughTheKernel) {
  if (!orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "runs inside the HFS+ in-place virtual machine only";
  const bool ours = FillOrListInGuest(kOrderMark, [](size_t i, const std::string& root) -> std::string {
    if (i >= kSourceCount) return "#no such source\n";
    const GuestSource& s = kSources[i];
    return FillTree(root, std::string(s.type) == "hfsx", s.small, s.files);
  });
  if (!ours) GTEST_SKIP() << "not the HFS+ in-place virtual machine";
}

namespace {

// A resize in place (`to` 0) or a move on one whole-disk image: the source
// placed at sector `start` of the disk, the destination asked at `start` +
// `to` with `percent` of the source's size (0: `orvik info`'s minimal size).
struct Case {
  const char* name;
  size_t source;
  uint64_t start;
  int64_t to;
  uint64_t percent;
};
constexpr Case kCases[] = {
    {"shrink to 60 %", 0, 2048, 0, 60},
    {"shrink to the minimal size", 0, 2048, 0, 0},
    {"forward by whole blocks", 0, 2048, 2048 * 3, 100},
    {"forward by part of a block", 0, 2048, 2048 + 3, 100},
    {"grow x2", 1, 2048, 0, 200},
    {"back by whole blocks", 1, 2048 * 5, -2048 * 4, 100},
    {"back by part of a block", 1, 2048 * 4 + 8, -(2048 * 3 + 5), 90},
    {"shrink to the minimal size", 2, 2048, 0, 0},
    {"back by less than its length", 2, 2048 * 3, -2048 * 2 - 5, 100},
};

std::vector<std::string> Place(uint64_t start, uint64_t sectors) {
  return {"--start", std::to_string(start), "--size", std::to_string(sectors)};
}

// partclone.hfsp's count of used blocks, read through a read-only loop
// device over exactly [start, start + bytes) of the disk (0 when it cannot).
uint64_t PartcloneUsedBlocksAt(const std::string& disk, uint64_t start, uint64_t bytes) {
  const auto loop = RunTool({"losetup", "-f", "--show", "-r", "-o", std::to_string(start * 512), "--sizelimit",
                             std::to_string(bytes), disk});
  EXPECT_EQ(loop.status, 0) << loop.err;
  if (loop.status != 0) return 0;
  const std::string device = loop.out.substr(0, loop.out.find('\n'));
  const uint64_t used = PartcloneUsedBlocks(device);
  EXPECT_EQ(RunTool({"losetup", "-d", device}).status, 0) << device;
  return used;
}

struct Result {
  size_t source;
  std::string name;
  std::string image;  // the result copied out of its disk
};

TEST(HfsPlusInPlaceVm, GuestFilledVolumesResizedAndMovedInPlace) {
  if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "this is the virtual machine";
  for (const char* tool : {"fls", "icat", "fsstat", "partclone.hfsp", "losetup", "dd", "sha256sum"})
    if (!orvik_test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  orvik_test::ScratchDir work;
  const std::vector<std::string> sources = FormatSources(work, kSources);
  ASSERT_FALSE(::testing::Test::HasFailure());
  bool skipped = false;
  const std::vector<Listed> filled = Boot(work, sources, kOrderMark, "fill", kGuestCases, skipped);
  if (skipped) GTEST_SKIP() << "no kernel image or qemu";
  ASSERT_EQ(filled.size(), kSourceCount);
  for (size_t i = 0; i < kSourceCount; ++i) {
    ASSERT_TRUE(FilledWhole(filled[i].contents, static_cast<size_t>(kSources[i].files))) << kSources[i].name;
    const auto check = RunTool({Orvik(), "check", sources[i]});
    ASSERT_EQ(check.status, 0) << kSources[i].name << ": " << check.out << check.err;
  }

  std::vector<Result> results;
  for (const Case& c : kCases) {
    const GuestSource& s = kSources[c.source];
    SCOPED_TRACE(std::string(s.name) + ": " + c.name);
    const GuestManifest& m = filled[c.source].contents;
    const uint64_t sectors = s.bytes / 512;
    const std::map<std::string, std::string> info = Info(sources[c.source]);
    const uint32_t block_size = static_cast<uint32_t>(Figure(info, "block size"));
    const uint64_t grid = block_size / 512;
    ASSERT_GT(grid, 0u);
    uint64_t size = sectors * c.percent / 100 / grid * grid;
    if (c.percent == 0) size = Figure(info, "minimal size");
    ASSERT_GT(size, 0u);
    ASSERT_LT(size, 2 * sectors + 1);
    const uint64_t to = c.start + c.to;
    // The whole disk: the source at its start, room for the destination.
    const std::string disk = work.Join(std::string(s.name) + "-disk-" + std::to_string(results.size()) + ".img");
    orvik_test::MakeImage(disk, std::max(c.start + std::max(sectors, size), to + size) * 512);
    ASSERT_EQ(RunTool({"dd", "if=" + sources[c.source], "of=" + disk, "bs=512", "seek=" + std::to_string(c.start),
                       "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
    orvik_test::ToolResult r;
    if (c.to == 0) {
      std::vector<std::string> argv = {Orvik(), "resize", disk, "--start", std::to_string(c.start), "--size",
                                       std::to_string(size)};
      r = RunTool(argv);
    } else {
      r = RunTool({Orvik(), "copy", disk, disk, "--start", std::to_string(c.start), "--size", std::to_string(sectors),
                   "--to", std::to_string(to), "--to-size", std::to_string(size)});
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.status != 0) continue;
    // A start at another offset inside a block moves forward to the
    // source's offset, and the place keeps its end.
    const uint64_t at = to + (c.start % grid + grid - to % grid) % grid;
    if (at != to) {
      EXPECT_NE((r.out + r.err).find("the volume now starts at sector " + std::to_string(at)), std::string::npos)
          << r.out << r.err;
    }
    const uint64_t bytes = (size - (at - to)) / grid * grid * 512;
    SCOPED_TRACE("at sector " + std::to_string(at) + ", " + std::to_string(bytes) + " bytes");
    // Our check at the new place, and the figures of the new size.
    const auto check = RunTool({Orvik(), "check", disk, "--start", std::to_string(at), "--size",
                                std::to_string(bytes / 512)});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const std::map<std::string, std::string> placed = Info(disk, Place(at, bytes / 512));
    EXPECT_EQ(Figure(placed, "blocks"), bytes / block_size);
    // sleuthkit reads every file as the guest wrote it, and the name and
    // block range of the new place.
    EXPECT_EQ(Differences(WithoutJournal(SleuthkitLines(disk, m, at)), AsStored(WithoutJournal(m.lines))), "");
    const std::string fs = orvik_test::RunToolOk({"fsstat", "-f", "hfs", "-o", std::to_string(at), disk});
    EXPECT_EQ(FsstatLine(fs, "Volume Name"), "Guest");
    EXPECT_EQ(FsstatLine(fs, "Block Range"), "0 - " + std::to_string(bytes / block_size - 1));
    // partclone reads it through a loop device over exactly that place.
    EXPECT_EQ(PartcloneUsedBlocksAt(disk, at, bytes), Figure(placed, "used blocks"));
    // Both headers 1024 bytes from each end of the new place.
    const std::vector<uint8_t> head = orvik_test::ReadBytes(disk, at * 512 + 1024, 512);
    EXPECT_EQ(head[0], 'H');
    EXPECT_EQ(orvik_test::ReadBytes(disk, at * 512 + bytes - 1024, 512), head);
    // A journaled source keeps an empty journal at its new place.
    if (Journaled(sources[c.source])) {
      EXPECT_TRUE(Journaled(disk, at * 512));
      EXPECT_EQ(EmptyJournal(disk, block_size, at * 512), "");
    }
    // Copied out for the kernel's listing.
    const std::string image = work.Join(std::string(s.name) + "-result-" + std::to_string(results.size()) + ".img");
    ASSERT_EQ(RunTool({"dd", "if=" + disk, "of=" + image, "bs=512", "skip=" + std::to_string(at),
                       "count=" + std::to_string(bytes / 512), "conv=sparse", "status=none"})
                  .status,
              0);
    results.push_back({c.source, std::string(s.name) + ": " + c.name, image});
    unlink(disk.c_str());
  }
  ASSERT_FALSE(results.empty());

  // The kernel mounts every result and reads every file as it wrote it.
  std::vector<std::string> images;
  for (const Result& r : results) images.push_back(r.image);
  const std::vector<Listed> listed = Boot(work, images, kOrderMark, "list", kGuestCases, skipped);
  ASSERT_EQ(listed.size(), results.size());
  for (size_t k = 0; k < results.size(); ++k) {
    SCOPED_TRACE(results[k].name);
    EXPECT_TRUE(listed[k].contents.notes.empty()) << listed[k].contents.notes;
    EXPECT_EQ(Differences(WithoutJournal(listed[k].kept.lines), WithoutJournal(filled[results[k].source].kept.lines)),
              "");
  }
}

}  // namespace
