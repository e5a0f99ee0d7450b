// HFS+ and HFSX copies onto other storage of volumes the guest kernel filled (journaled and not, HFSX, a comb whose late files move down under a full extents tree, holes that split a large file into more extents than its tree holds): each copy checked by us, sleuthkit, partclone and fsstat on the host and mounted and listed by the kernel in a second boot; a destination too small refused with the source unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvik/error.h>

#include "support/build_paths.h"
#include "support/memory_disk.h"
#include "support/image_files.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"
#include "tests/vm/hfsplus_guest_tree.h"
#include "tests/vm/hfsplus_vm_support.h"
#include "tests/vm/vm_support.h"

namespace {

using namespace hfsplus_vm_test;
using orvik_test::RunTool;

// The sources, one disk each from /dev/vdd on in this order, then the order
// disk. The unjournaled one is below the journal's 8.5 MiB, with 512-byte
// blocks so that its thousands of small files fit.
struct Source : GuestSource {
  // A comb instead of FillTree: one-block files with every other one
  // removed and files past 60 %, and the host then cuts the extents tree to
  // two nodes (no node to spare): the copy to 60 % moves the files down and
  // rewrites the records with no room left in the tree.
  bool comb = false;
  // Holes instead of FillTree: `files` one-block files up to past the cut,
  // one large file behind them, then every other one-block file removed; the
  // host cuts the extents tree to two nodes. The copy to the minimal size
  // splits the large file over the one-block holes, into more extents than
  // the tree's two nodes hold: the tree grows on the destination.
  bool holes = false;
};
constexpr Source kSources[] = {
    {{"journaled", "hfsplus", 64 << 20, 0, false, 2500}},
    {{"hfsx", "hfsx", 64 << 20, 0, false, 2500}},
    {{"unjournaled", "hfsplus", 8 << 20, 512, true, 2000}},
    {{"comb", "hfsplus", 8 << 20, 512, true, 3000}, true},
    {{"holes", "hfsplus", 32 << 20, 0, true, 3000}, false, true},
};
// The large file behind the holes, in 4096-byte blocks.
constexpr uint32_t kLargeBlocks = 1000;
constexpr size_t kSourceCount = sizeof kSources / sizeof kSources[0];
const char kOrderMark[] = "orvik-hfs-copy";
const char kGuestCases[] = "HfsPlusCopyGuest.*";

// The comb (512-byte blocks): `files` one-block files, a filler of 5000
// blocks and four files of 250 blocks behind them (past 60 % of 8 MiB);
// then every other one-block file and the filler removed. A file the
// volume had no room for is a note.
std::string FillComb(const std::string& root, int files) {
  std::string notes;
  auto file = [&](const std::string& path, size_t size, uint32_t seed) {
    orvik_test::WriteSeededFile(path, size, seed);
    // The driver keeps a whole clump for a file until it is cut down.
    if (truncate(path.c_str(), static_cast<off_t>(size) + 1) != 0 || truncate(path.c_str(), static_cast<off_t>(size)) != 0)
      notes += "#not cut down " + path + "\n";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) notes += "#short " + path + "\n";
  };
  for (const char* d : {"/comb", "/late"}) mkdir((root + d).c_str(), 0755);
  for (int i = 0; i < files; ++i) file(root + "/comb/c" + std::to_string(i), 512, 5000 + i);
  sync();
  file(root + "/filler", 5000 * 512, 4);
  sync();
  for (int i = 0; i < 4; ++i) {
    file(root + "/late/l" + std::to_string(i), 250 * 512, 60 + i);
    sync();
  }
  for (int i = 0; i < files; i += 2)
    if (unlink((root + "/comb/c" + std::to_string(i)).c_str()) != 0) notes += "#not removed c" + std::to_string(i) + "\n";
  if (unlink((root + "/filler").c_str()) != 0) notes += "#filler not removed\n";
  sync();
  return notes;
}

// The holes (4096-byte blocks): `files` one-block files, the large file
// behind them in one piece, then every other one-block file removed: the free
// space below the large file is one-block holes only.
std::string FillHoles(const std::string& root, int files) {
  std::string notes;
  mkdir((root + "/holes").c_str(), 0755);
  mkdir((root + "/large").c_str(), 0755);
  for (int i = 0; i < files; ++i) {
    const std::string path = root + "/holes/h" + std::to_string(i);
    orvik_test::WriteSeededFile(path, 4096, 7000 + i);
    // The driver keeps a whole clump for a file until it is cut down.
    if (truncate(path.c_str(), 4097) != 0 || truncate(path.c_str(), 4096) != 0) notes += "#not cut down " + path + "\n";
  }
  sync();
  const std::string large = root + "/large/file";
  orvik_test::WriteSeededFile(large, size_t{kLargeBlocks} * 4096, 9);
  struct stat st;
  if (stat(large.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size_t{kLargeBlocks} * 4096)
    notes += "#short " + large + "\n";
  sync();
  for (int i = 0; i < files; i += 2)
    if (unlink((root + "/holes/h" + std::to_string(i)).c_str()) != 0) notes += "#not removed h" + std::to_string(i) + "\n";
  sync();
  return notes;
}

}  // namespace

// The guest: "fill" fills the sources (the host's kSources, in order) and
// lists them; "list" mounts each copy and lists it. Each volume gives two
// manifests on the order disk: kinds and contents (for sleuthkit), then
// every field a copy keeps.
TEST(HfsPlusCopyGuest, FillOrListThroughTheKernel) {
  if (!orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "runs inside the HFS+ copy virtual machine only";
  const bool ours = FillOrListInGuest(kOrderMark, [](size_t i, const std::string& root) -> std::string {
    if (i >= kSourceCount) return "#no such source\n";
    const Source& s = kSources[i];
    if (s.comb) return FillComb(root, s.files);
    if (s.holes) return FillHoles(root, s.files);
    return FillTree(root, std::string(s.type) == "hfsx", s.small, s.files);
  });
  if (!ours) GTEST_SKIP() << "not the HFS+ copy virtual machine";
}

namespace {

// The guest's manifests of the images, per image.
std::vector<Listed> Boot(const orvik_test::ScratchDir& work, const std::vector<std::string>& images,
                         const std::string& what, bool& skipped) {
  return hfsplus_vm_test::Boot(work, images, kOrderMark, what, kGuestCases, skipped);
}

// What a call throws, as text ("" when it throws nothing).
template <class F>
std::string ErrorTextOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Common::Error& e) {
    Common::Utf16String text;
    e.GetText(text);
    return std::string(text.begin(), text.end()) + " ";
  }
  return "";
}

struct Copy {
  size_t source;
  std::string what;
  std::string image;
  uint64_t bytes;
};

TEST(HfsPlusCopyVm, GuestFilledVolumesCopiedOntoOtherStorage) {
  if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "this is the virtual machine";
  for (const char* tool : {"fls", "icat", "fsstat", "partclone.hfsp", "md5sum", "sha256sum"})
    if (!orvik_test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  orvik_test::ScratchDir work;
  const std::vector<std::string> sources = FormatSources(work, kSources);
  ASSERT_FALSE(::testing::Test::HasFailure());
  bool skipped = false;
  const std::vector<Listed> filled = Boot(work, sources, "fill", skipped);
  if (skipped) GTEST_SKIP() << "no kernel image or qemu";
  ASSERT_EQ(filled.size(), kSourceCount);
  // The comb's extents tree cut to two nodes after the fill (the guest
  // driver hangs when its own extents tree must grow): the header and the
  // one leaf, no node to spare.
  for (size_t i = 0; i < kSourceCount; ++i) {
    if (!kSources[i].comb && !kSources[i].holes) continue;
    orvik_test::MemoryDisk disk(512, ReadWhole(sources[i]));
    ASSERT_EQ(ErrorTextOf([&] { hfsplus_test::ShrinkExtentsTree(disk, 2); }), "");
    orvik_test::WriteBytes(sources[i], 0, disk.bytes());
    ASSERT_EQ(ExtentsFileBlocks(sources[i]), 2 * 4096 / (kSources[i].block_size != 0 ? kSources[i].block_size : 4096));
    const auto check = RunTool({Orvik(), "check", sources[i]});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
  }
  // Handed back for other runs when asked: the filled sources, before any copy.
  if (const char* keep = std::getenv("ORVIK_HFS_VM_KEEP")) {
    for (const std::string& f : sources) {
      EXPECT_EQ(RunTool({"cp", "--sparse=always", f, keep}).status, 0) << f;
    }
  }

  std::vector<Copy> copies;
  for (size_t i = 0; i < kSourceCount; ++i) {
    const Source& s = kSources[i];
    SCOPED_TRACE(s.name);
    const GuestManifest& m = filled[i].contents;
    const ::testing::AssertionResult whole = FilledWhole(m, static_cast<size_t>(s.comb || s.holes ? s.files / 2 : s.files));
    if (!whole) {
      ADD_FAILURE() << whole.message();
      continue;
    }
    const auto check = RunTool({Orvik(), "check", sources[i]});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    const std::string sha = Sha256(sources[i]);
    const std::map<std::string, std::string> info = Info(sources[i]);
    const uint64_t minimal = Figure(info, "minimal size") * 512;
    const uint32_t block_size = static_cast<uint32_t>(Figure(info, "block size"));
    const uint64_t used = Figure(info, "used blocks") * block_size;
    ASSERT_GT(minimal, 0u);
    ASSERT_LT(minimal, s.bytes);
    ASSERT_GT(used, 0u);
    // 2x, 1x, 60 % and the minimal size, whole blocks.
    const uint64_t sixty = s.bytes * 6 / 10 / block_size * block_size;
    std::vector<std::pair<std::string, uint64_t>> sizes = {{"60%", sixty}};
    if (s.holes) sizes = {{"minimal", minimal}};
    if (!s.comb && !s.holes) sizes = {{"2x", 2 * s.bytes}, {"1x", s.bytes}, {"60%", sixty}, {"minimal", minimal}};
    const uint32_t source_extents_blocks = ExtentsFileBlocks(sources[i]);
    for (const auto& [what, bytes] : sizes) {
      SCOPED_TRACE(what);
      // The comb's 60 % lies below the minimal size `orvik info` reports
      // (which counts the blocks up to its late files): the copy decides.
      if (!s.comb) {
        EXPECT_LE(minimal, bytes);
      }
      const std::string dst = work.Join(std::string(s.name) + "-" + what + ".img");
      orvik_test::MakeImage(dst, bytes);
      const auto c = RunTool({Orvik(), "copy", sources[i], dst, "--to-size", std::to_string(bytes / 512)});
      EXPECT_EQ(c.status, 0) << c.out << c.err;
      EXPECT_EQ(Sha256(sources[i]), sha) << "the copy wrote to its source";
      if (c.status != 0) continue;
      copies.push_back({i, what, dst, bytes});
      const auto dst_check = RunTool({Orvik(), "check", dst});
      EXPECT_EQ(dst_check.status, 0) << dst_check.out << dst_check.err;
      // sleuthkit reads every file as the guest wrote it.
      EXPECT_EQ(Differences(WithoutJournal(SleuthkitLines(dst, m)), AsStored(WithoutJournal(m.lines))), "");
      // fsstat: the source's name, the whole destination in blocks.
      const std::string fs = orvik_test::RunToolOk({"fsstat", "-f", "hfs", dst});
      EXPECT_EQ(FsstatLine(fs, "Volume Name"), "Guest");
      EXPECT_EQ(FsstatLine(fs, "Block Range"), "0 - " + std::to_string(bytes / block_size - 1));
      EXPECT_EQ(FsstatLine(fs, "Allocation Block Size"), std::to_string(block_size));
      // partclone reads it and counts the blocks we count in use.
      const std::map<std::string, std::string> dst_info = Info(dst);
      EXPECT_EQ(PartcloneUsedBlocks(dst), Figure(dst_info, "used blocks"));
      EXPECT_EQ(Figure(dst_info, "blocks"), bytes / block_size);
      // The comb's moved files go into the free run the filler left (a fork
      // gets one run where one holds it), so its tree need not grow; it
      // never shrinks.
      if (s.comb) {
        EXPECT_GE(ExtentsFileBlocks(dst), source_extents_blocks);
      }
      // The holes' large file split over the holes: the extents tree grew
      // past its two nodes on the destination.
      if (s.holes) {
        EXPECT_GT(ExtentsFileBlocks(dst), source_extents_blocks);
      }
      // The alternate header 1024 bytes before the end, equal to the header.
      EXPECT_EQ(orvik_test::ReadBytes(dst, bytes - 1024, 512), orvik_test::ReadBytes(dst, 1024, 512));
      // A journaled destination's journal is empty where its info block says.
      // A journaled destination (every copy of a journaled source from 8.5 MiB
      // on) has its journal empty where its info block says.
      if (Journaled(dst) || (m.lines.count("/.journal") != 0 && bytes >= (17u << 19))) {
        EXPECT_EQ(EmptyJournal(dst, block_size), "");
      }
    }
    // Too small for the data: refused before anything is written.
    {
      const uint64_t bytes = used / 2 / block_size * block_size;
      const std::string dst = work.Join(std::string(s.name) + "-too-small.img");
      orvik_test::MakeImage(dst, bytes);
      const std::string zeros = Sha256(dst);
      const auto c = RunTool({Orvik(), "copy", sources[i], dst, "--to-size", std::to_string(bytes / 512)});
      EXPECT_NE(c.status, 0) << c.out << c.err;
      EXPECT_NE(c.err.find("0x70008"), std::string::npos) << c.err;
      EXPECT_EQ(Sha256(dst), zeros) << "written before the refusal";
      EXPECT_EQ(Sha256(sources[i]), sha);
    }
  }
  ASSERT_FALSE(copies.empty());

  // The kernel mounts every copy and reads every file as it wrote it.
  std::vector<std::string> images;
  for (const Copy& c : copies) images.push_back(c.image);
  const std::vector<Listed> listed = Boot(work, images, "list", skipped);
  ASSERT_EQ(listed.size(), copies.size());
  for (size_t k = 0; k < copies.size(); ++k) {
    const Copy& c = copies[k];
    SCOPED_TRACE(std::string(kSources[c.source].name) + " " + c.what);
    EXPECT_EQ(Differences(WithoutJournal(listed[k].kept.lines), WithoutJournal(filled[c.source].kept.lines)), "");
  }
}

}  // namespace
