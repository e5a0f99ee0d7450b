// Views of FAT volumes as copy sources: the adapter from large clusters to small blocks, on a volume made by mkfs.fat
// and mcopy.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_merge_views.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

// The block-list word of a filler.
constexpr uint32_t kListFiller = resizer::FatListEntry::Filler().word();

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using resizer::FATProcessor;

class SameSize : public resizer::FAT16Processor {
 public:
  explicit SameSize(uint32_t sectors_per_cluster) { sectors_per_block_ = sectors_per_cluster; }
};

// FAT16 with 8-sector clusters: BIG.BIN of 3 clusters and SUB with a file;
// a copy of `like`'s image when given (two volumes made by the tools a second
// apart differ in their directories' times).
std::unique_ptr<FATProcessor> OpenSource(const ScratchDir& dir, std::unique_ptr<resizer::FileDisk>& disk,
                                         const ScratchDir* like = nullptr) {
  const std::string image = dir.Join("v.img");
  if (like != nullptr) {
    RunToolOk({"cp", like->Join("v.img"), image});
  } else {
    RunToolOk({"mkfs.fat", "-C", "-F", "16", "-s", "8", "-i", "12345678", image, "40000"});
    RunToolOk({"mkdir", "-p", dir.Join("SUB")});
    orvik_test::WriteSeededFile(dir.Join("BIG.BIN"), 3 * 4096, 1);
    orvik_test::WriteSeededFile(dir.Join("SUB/IN.TXT"), 50, 2);
    RunToolOk({"mcopy", "-s", "-i", image, dir.Join("BIG.BIN"), dir.Join("SUB"), "::/"});
  }
  fat_test::OpenVolume v = fat_test::Open(image, 512, false);
  v.processor->ReadSuperblock();
  v.processor->ReadControlStructures(0, nullptr);
  disk = std::move(v.disk);
  return std::move(v.processor);
}

void AdapterCase();
TEST(FatMergeViews, AdapterExpandsEachBlockAndReadsThroughTheInnerSource) {
  try {
    AdapterCase();
  } catch (const Common::Error& e) {
    Common::Utf16String t;
    e.GetText(t);
    ADD_FAILURE() << std::string(t.begin(), t.end());
  }
}
void AdapterCase() {
  ScratchDir dir, twin;
  std::unique_ptr<resizer::FileDisk> disk, twin_disk;
  std::unique_ptr<FATProcessor> plain = OpenSource(twin, twin_disk);
  resizer::FATAdapterProcessor adapter(OpenSource(dir, disk, &twin), 8);
  SameSize destination(8);
  resizer::FatCopyTarget target;
  target.sectors_per_cluster = destination.sectors_per_block();
  target.type = destination.GetFSType();
  const std::unique_ptr<resizer::FatBlockHandOut> blocks = adapter.OpenHandOut(target);
  ASSERT_NE(blocks, nullptr);
  blocks->Number();
  plain->SetCounterpart(destination);
  plain->hand_out().Number();
  EXPECT_EQ(blocks->RootBlockCount(), plain->GetRootBlockCount() * 8);

  blocks->Start(nullptr);
  plain->hand_out().Start(nullptr);
  std::vector<uint32_t> list(256), inner(32);
  std::optional<uint32_t> found, inner_found;
  const uint32_t n = blocks->NextBlocks(nullptr, list.data(), 256, found);
  const uint32_t m = plain->hand_out().NextBlocks(nullptr, inner.data(), 32, inner_found);
  const uint32_t root = found.value_or(FATProcessor::kListNone), inner_root = inner_found.value_or(FATProcessor::kListNone);
  ASSERT_EQ(n, m * 8);
  EXPECT_EQ(root, inner_root * 8);
  for (uint32_t k = 0; k < n; ++k)
    EXPECT_EQ(list[k], k % 8 == 0 ? inner[k / 8] : kListFiller) << k;

  // Reading gives the inner source's bytes, one inner block per eight entries.
  ASSERT_EQ(size_t{n} * 512, size_t{m} * 4096);
  AlignedBuffer a(size_t{n} * 512, 4096), b(size_t{m} * 4096, 4096);
  blocks->ReadBlocksAt(static_cast<uint8_t*>(a.Get()), list.data(), n, 0, nullptr, 0, 0);
  plain->hand_out().ReadBlocksAt(static_cast<uint8_t*>(b.Get()), inner.data(), m, 0, nullptr, 0, 0);
  EXPECT_EQ(std::memcmp(a.Get(), b.Get(), size_t{n} * 512), 0);

  try {
    blocks->ReadBlocksAt(static_cast<uint8_t*>(a.Get()), list.data(), 7, 0, nullptr, 0, 0);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001);
  }
  try {
    adapter.Resize(destination);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001);
  }
}

}  // namespace
