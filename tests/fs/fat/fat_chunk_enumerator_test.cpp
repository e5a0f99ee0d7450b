// The FAT chunk enumerators: selected images written chunk by chunk into a zeroed file are valid, smaller volumes with
// the selected files intact, left-out entries deleted and their clusters free, file slack not copied, and the same
// volume with one cluster or four per block; image order and Seek.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "foundation/files/entry_info.h"
#include "fs/fat/fat_chunk_enumerator.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "tests/fs/fat/fat_writer_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Narrow(const unsigned short* p) {
  std::string s;
  for (; p != nullptr && *p != 0; ++p) s.push_back(static_cast<char>(*p));
  return s;
}

// Selects everything but the entries named in `leave_out`.
class Selector final : public resizer::FileTraversalCallback {
 public:
  explicit Selector(std::set<std::string> leave_out) : leave_out_(std::move(leave_out)) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    return leave_out_.count(Narrow(e->get_name())) != 0 ? 3 : 1;
  }

 private:
  std::set<std::string> leave_out_;
};

struct Written {
  uint64_t sectors = 0;  // sectors stored
  uint64_t chunks = 0;
  uint64_t fat_chunks = 0;
};

// Writes every chunk of `e` (read from `p`'s volume) into `out` at its
// places: the bytes go onto the runs in order and continue after the last.
Written WriteChunks(resizer::FATProcessor& p, resizer::ChunkEnumerator& e, const std::string& out) {
  Written w;
  const uint32_t ss = p.sector_size();
  std::vector<resizer::ChunkRun> runs(e.MaxRuns());
  AlignedBuffer buffer(size_t{resizer::GetMaxIoBufferSize()} + size_t{p.sectors_per_block()} * ss, ss);
  EXPECT_TRUE(e.QueryFlag());
  do {
    const uint32_t n = e.GetRuns(runs.data());
    uint64_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
      p.ReadSectors(runs[i].first_sector, runs[i].sector_count, buffer.Get() + at);
      at += uint64_t{runs[i].sector_count} * ss;
    }
    const uint32_t useful = e.PrepareData(buffer.Get());
    EXPECT_EQ(useful, e.GetUsedBytes());
    std::vector<uint8_t> bytes(buffer.Get(), buffer.Get() + useful);
    uint64_t from = 0, next = e.GetPosition();
    for (uint32_t i = 0; i < n && from < useful; ++i) {
      const uint64_t take = std::min<uint64_t>(uint64_t{runs[i].sector_count} * ss, useful - from);
      orvik_test::WriteBytes(out, runs[i].first_sector * ss,
                             std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + take));
      from += take;
      next = runs[i].first_sector + runs[i].sector_count;
    }
    if (from < useful) {
      orvik_test::WriteBytes(out, next * ss, std::vector<uint8_t>(bytes.begin() + from, bytes.end()));
      ++w.fat_chunks;
    }
    w.sectors += (useful + ss - 1) / ss;
    ++w.chunks;
  } while (e.Next());
  return w;
}

// The volume's FAT copies made equal, as the image's finishing step does.
void MirrorFats(const std::string& image, uint32_t ss, bool fat32) {
  fat_test::OpenVolume v = fat_test::OpenWritable(image, ss, fat32);
  v.processor->ReadSuperblock();
  resizer::VolumeParameters keep;
  keep.keep_boot_sectors = true;
  v.processor->ReplayJournal(&keep);
}

// Byte position of the 8.3 entry `name11` in the first `bytes` of the root.
uint64_t RootEntry(const std::string& image, resizer::FATProcessor& p, const char* name11) {
  const uint64_t root =
      p.GetFSType() == resizer::kFSFAT32
          ? p.geometry().data_start + uint64_t{p.sectors_per_block()} * static_cast<uint32_t>(p.geometry().root.EntryCode())
          : p.geometry().data_start - static_cast<resizer::FAT16Processor&>(p).root_sectors();
  const std::vector<uint8_t> d = orvik_test::ReadBytes(image, root * p.sector_size(), 4096);
  for (size_t at = 0; at + 32 <= d.size(); at += 32)
    if (std::memcmp(&d[at], name11, 11) == 0) return root * p.sector_size() + at;
  return 0;
}

struct ChunkCase {
  const char* name;
  bool fat32;
  std::vector<std::string> mkfs;
  uint64_t kib;
  uint32_t clusters_per_block;
};

class FatChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(FatChunkTest, SelectedImageIsAValidSmallerVolume) {
  const ChunkCase& c = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img"), out = dir.Join("o.img");
  fat_test::MakeTree(tree, 2048, 512);
  // A fragmented file: two.bin's clusters freed, then a larger file fills
  // the hole and goes on after the rest.
  fat_test::MakeVolume(image, c.kib, c.mkfs, tree);
  RunToolOk({"mdel", "-i", image, "::/Docs/two.bin"});
  orvik_test::WriteSeededFile(tree + "/Docs/frag.bin", 200000, 77);
  RunToolOk({"mcopy", "-i", image, tree + "/Docs/frag.bin", "::/Docs/"});
  std::remove((tree + "/Docs/two.bin").c_str());
  // Slack after README.TXT's 100 bytes holds old data on the source.
  uint32_t readme_cluster = 0;
  {
    fat_test::OpenVolume v = fat_test::Open(image, 512, c.fat32);
    v.processor->ReadSuperblock();
    const uint64_t entry = RootEntry(image, *v.processor, "README  TXT");
    ASSERT_NE(entry, 0u);
    const std::vector<uint8_t> e = orvik_test::ReadBytes(image, entry, 32);
    readme_cluster = Common::Le16(&e[26]) | uint32_t{Common::Le16(&e[20])} << 16;
    const uint64_t cluster_bytes = uint64_t{v.processor->sectors_per_block()} * 512;
    orvik_test::WriteBytes(
        image, (v.processor->geometry().data_start + (readme_cluster - 2) * v.processor->sectors_per_block()) * 512 + 100,
        std::vector<uint8_t>(cluster_bytes - 100, 0xAA));
  }
  fat_test::Fsck(image);

  // Leave out a file and a folder with everything in it.
  fat_test::OpenVolume v = fat_test::Open(image, 512, c.fat32);
  v.processor->ReadSuperblock();
  v.processor->ReadControlStructures(0, nullptr);
  const uint32_t used_before = v.processor->table().used_count();
  Selector selector({"A long file name.text", "Deep Folder"});
  v.processor->SetFileTraversal(&selector, 0, false);
  v.processor->SetChunkSize(c.clusters_per_block * v.processor->sectors_per_block() * 512);
  std::unique_ptr<resizer::ChunkEnumerator> e = v.processor->CreateChunkEnumerator(Bitmap());
  orvik_test::MakeImage(out, c.kib * 1024);
  const Written w = WriteChunks(*v.processor, *e, out);
  EXPECT_GE(w.fat_chunks, 1u);  // the generated FAT goes past its one read sector
  MirrorFats(out, 512, c.fat32);

  // Valid and smaller, with the selected files intact.
  const fat_test::FsckFigures fsck = fat_test::Fsck(out);
  EXPECT_LT(fsck.used, used_before);
  EXPECT_LT(w.sectors, v.processor->geometry().data_start + uint64_t{used_before} * v.processor->sectors_per_block());
  RunToolOk({"rm", "-rf", tree + "/Docs/A long file name.text", tree + "/Docs/Deep Folder"});
  const std::string back = dir.Join("back");
  RunToolOk({"mkdir", back});
  RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/README.TXT", "::/Docs", "::/empty dir", "::/PAGEFILE.SYS",
             "::/WIN386.SWP", "::/BOOTSECT.DOS", back + "/"});
  const orvik_test::ToolResult diff = RunTool({"diff", "-r", tree, back});
  EXPECT_EQ(diff.status, 0) << diff.out;
  // README's slack is not stored.
  fat_test::OpenVolume r = fat_test::Open(out, 512, c.fat32);
  r.processor->ReadSuperblock();
  const uint64_t cluster_bytes = uint64_t{r.processor->sectors_per_block()} * 512;
  const std::vector<uint8_t> slack = orvik_test::ReadBytes(
      out, (r.processor->geometry().data_start + (readme_cluster - 2) * r.processor->sectors_per_block()) * 512 + 100,
      cluster_bytes - 100);
  EXPECT_TRUE(std::all_of(slack.begin(), slack.end(), [](uint8_t b) { return b == 0; }));
  // The left-out folder's entry is deleted (0xE5), and the checker found no
  // bad clusters: its clusters are free.
  const std::string listing = RunToolOk({"mdir", "-/", "-i", out, "::/Docs"});
  EXPECT_EQ(listing.find("Deep Folder"), std::string::npos);
  const orvik_test::ToolResult verbose = RunTool({"fsck.fat", "-n", "-v", out});
  EXPECT_EQ(verbose.out.find("bad"), std::string::npos) << verbose.out;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FatChunkTest,
    ::testing::Values(ChunkCase{"fat12_k1", false, {"-F", "12", "-s", "4"}, 8000, 1},
                      ChunkCase{"fat16_k1", false, {"-F", "16", "-s", "4"}, 20000, 1},
                      ChunkCase{"fat16_k4", false, {"-F", "16", "-s", "4"}, 20000, 4},
                      ChunkCase{"fat32_k1", true, {"-F", "32", "-s", "1"}, 70000, 1},
                      ChunkCase{"fat32_k4", true, {"-F", "32", "-s", "1"}, 70000, 4}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

// Image order: the reserved area, then only the FAT copy in use (a Seek into
// another copy is refused), the fixed root, then blocks in ascending order;
// a Seek into a block's inner cluster lands on the block's start; a cluster
// marked bad is free in the generated FAT and never stored.
TEST(FatChunks, ImageOrderSeekAndBadClusters) {
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  fat_test::MakeTree(tree, 2048, 512);
  fat_test::MakeVolume(image, 20000, {"-F", "16", "-s", "4"}, tree);
  fat_test::OpenVolume probe = fat_test::Open(image, 512, false);
  probe.processor->ReadSuperblock();
  const uint32_t reserved = probe.processor->geometry().reserved_sectors, spf = probe.processor->geometry().sectors_per_fat;
  const uint32_t clusters = probe.processor->block_count();
  // Mark the last cluster bad in both copies.
  for (uint32_t copy = 0; copy < 2; ++copy)
    orvik_test::WriteBytes(image, (uint64_t{reserved} + copy * spf) * 512 + uint64_t{clusters + 1} * 2, {0xF7, 0xFF});

  fat_test::OpenVolume v = fat_test::Open(image, 512, false);
  v.processor->ReadSuperblock();
  v.processor->ReadControlStructures(0, nullptr);
  const uint32_t spc = v.processor->sectors_per_block();
  v.processor->SetChunkSize(4 * spc * 512);
  std::unique_ptr<resizer::ChunkEnumerator> e = v.processor->CreateChunkEnumerator(Bitmap());
  auto* fe = dynamic_cast<resizer::FATChunkEnumerator*>(e.get());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->GetImageFATEntry(clusters + 1), 0u);
  std::vector<uint64_t> positions;
  do positions.push_back(e->GetPosition());
  while (e->Next());
  ASSERT_GE(positions.size(), 4u);
  EXPECT_EQ(positions[0], 0u);
  // Copy 0 is in use; copy 1 is skipped.
  size_t at = 1;
  while (at < positions.size() && positions[at] < reserved) ++at;
  ASSERT_LT(at, positions.size());
  EXPECT_EQ(positions[at], reserved);
  while (at < positions.size() && positions[at] < uint64_t{reserved} + spf) ++at;
  ASSERT_LT(at, positions.size());
  EXPECT_EQ(positions[at], uint64_t{reserved} + 2 * spf);
  for (size_t i = 1; i < positions.size(); ++i) EXPECT_LT(positions[i - 1], positions[i]);
  EXPECT_LT(positions.back(), v.processor->geometry().data_start + uint64_t{clusters - 1} * spc);
  EXPECT_EQ(orvik_test::CodeOf([&] { e->Seek(reserved + spf); }), resizer::kInternalError);
  // A block of 4 consecutive clusters (nested.dat holds 35 of 2 KiB): a
  // sector of its second cluster seeks to the block's start.
  const uint64_t data = v.processor->geometry().data_start;
  for (size_t i = at; i < positions.size(); ++i) {
    if (positions[i] < data) continue;
    e->Seek(positions[i]);
    resizer::ChunkRun runs[8];
    const uint32_t n = e->GetRuns(runs);
    if (n != 1 || runs[0].sector_count != 4 * spc) continue;
    e->Seek(positions[i] + spc + 1);
    EXPECT_EQ(e->GetPosition(), positions[i]);
    break;
  }
  EXPECT_EQ(orvik_test::CodeOf([&] { e->Seek(data + uint64_t{clusters - 1} * spc); }), resizer::kInternalError);
}

// orvik image with a selection writes the selected FAT volume through the
// enumerator: valid, only the selected files, the rest deleted and free.
TEST(FatChunks, OrvikImageWithASelection) {
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img"), out = dir.Join("o.img");
  fat_test::MakeTree(tree, 2048, 512);
  for (bool fat32 : {false, true}) {
    std::remove(out.c_str());
    fat_test::MakeVolume(image, fat32 ? 70000 : 20000, {"-F", fat32 ? "32" : "16", "-s", fat32 ? "1" : "4"}, tree);
    RunToolOk({orvik_test::BuildPath("orvik"), "image", image, out, "--select", "/Docs", "--exclude",
               "/Docs/Deep Folder", "--select", "/README.TXT"});
    const fat_test::FsckFigures figures = fat_test::Fsck(out);
    EXPECT_EQ(figures.files, 45u);  // README.TXT, Docs and its 43 files (without Deep Folder)
    const std::string back = dir.Join(fat32 ? "b32" : "b16");
    RunToolOk({"mkdir", back});
    RunToolOk({"mcopy", "-s", "-n", "-i", out, "::/README.TXT", "::/Docs", back + "/"});
    const orvik_test::ToolResult diff =
        RunTool({"diff", "-r", "-x", "Deep Folder", tree + "/Docs", back + "/Docs"});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(RunTool({"cmp", tree + "/README.TXT", back + "/README.TXT"}).status, 0);
    const std::string root = RunToolOk({"mdir", "-/", "-i", out, "::/"});
    EXPECT_EQ(root.find("PAGEFILE"), std::string::npos) << root;
    EXPECT_EQ(root.find("BOOTSECT"), std::string::npos) << root;
  }
}

// An image after a root-only read walks the kept tree with the volume's one
// walker, so a chain deeper down that ends before its file's size is
// refused naming the entry, where no image with a broken file may come out.
TEST(FatChunks, AnImageAfterARootOnlyReadRefusesADeepChainShorterThanItsFile) {
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  fat_test::MakeTree(tree, 2048, 512);
  fat_test::MakeVolume(image, 20000, {"-F", "16", "-s", "4"}, tree);
  const std::string shown = RunToolOk({"mshowfat", "-i", image, "::/Docs/Deep Folder/leaf/nested.dat"});
  const size_t at = shown.find('<');
  ASSERT_NE(at, std::string::npos) << shown;
  const uint32_t first = static_cast<uint32_t>(std::stoul(shown.substr(at + 1)));
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
  const uint64_t reserved = Common::Le16(&boot[14]), per_fat = Common::Le16(&boot[22]);
  for (uint64_t copy = 0; copy < boot[16]; ++copy)
    orvik_test::WriteBytes(image, (reserved + copy * per_fat) * 512 + 2 * uint64_t{first}, {0xFF, 0xFF});
  fat_test::OpenVolume v = fat_test::Open(image, 512, false);
  v.processor->ReadSuperblock();
  ASSERT_EQ(orvik_test::CodeOf([&] { v.processor->ReadControlStructures(1, nullptr); }), 0);
  std::string what;
  try {
    v.processor->CreateChunkEnumerator(Bitmap());
  } catch (const Common::Error& e) {
    Common::Utf16String text;
    e.GetText(text);
    what.assign(text.begin(), text.end());
  }
  EXPECT_NE(what.find("NESTED  .DAT"), std::string::npos) << what;
  EXPECT_NE(what.find("before the size"), std::string::npos) << what;
}

}  // namespace
