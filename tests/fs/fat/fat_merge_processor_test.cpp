// The FAT merge source over two small volumes made by mkfs.fat and mcopy: construction figures, refusals, the copy
// order and block numbering, the index mappings and the state machine's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/engine_errors.h"
#include "fs/fat/fat_merge_names.h"
#include "fs/fat/fat_merge_processor.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

// The block-list words of a filler and of a fixed root's start.
constexpr uint32_t kListFiller = resizer::FatListEntry::Filler().word();
constexpr uint32_t kListFixedRoot = resizer::FatListEntry::FixedRoot().word();

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using resizer::FATProcessor;
using resizer::FATSourceProcessor;

// A destination plan without a disk: only its cluster size matters here.
class Plan : public resizer::FAT16Processor {
 public:
  explicit Plan(uint32_t sectors_per_cluster) {
    sectors_per_block_ = sectors_per_cluster;
    sector_size_ = 512;
  }
};

using Volume = fat_test::OpenVolume;

// What a copy into `d` plans the source's blocks against.
resizer::FatCopyTarget TargetOf(const FATProcessor& d) {
  resizer::FatCopyTarget t;
  t.sectors_per_cluster = d.sectors_per_block();
  t.type = d.GetFSType();
  t.disk = d.disk();
  return t;
}

// The merge's hand-out planned against `d`.
std::unique_ptr<resizer::FatMergeHandOut> OpenMerge(resizer::FATMergeProcessor& m, const FATProcessor& d) {
  std::unique_ptr<resizer::FatBlockHandOut> h = m.OpenHandOut(TargetOf(d));
  auto* merge = dynamic_cast<resizer::FatMergeHandOut*>(h.get());
  if (merge == nullptr) return nullptr;
  h.release();
  return std::unique_ptr<resizer::FatMergeHandOut>(merge);
}

// `kib` KiB of FAT16 (or FAT32) with `spc`-sector clusters: a folder and files
// of one, three and five clusters.
Volume MakeVolume(const ScratchDir& dir, const std::string& name, bool fat32, uint32_t spc, uint32_t kib,
                  uint32_t sector_size = 512) {
  const std::string image = dir.Join(name + ".img"), tree = dir.Join(name);
  RunToolOk({"mkdir", "-p", tree + "/SUB"});
  const uint32_t cluster = spc * sector_size;
  orvik_test::WriteSeededFile(tree + "/ONE.BIN", cluster, 1);
  orvik_test::WriteSeededFile(tree + "/THREE.BIN", 3 * cluster, 2);
  orvik_test::WriteSeededFile(tree + "/SUB/FIVE.BIN", 5 * cluster - 7, 3);
  RunToolOk({"mkfs.fat", "-C", "-F", fat32 ? "32" : "16", "-s", std::to_string(spc), "-S",
             std::to_string(sector_size), "-i", "12345678", image, std::to_string(kib)});
  RunToolOk({"mcopy", "-s", "-i", image, tree + "/ONE.BIN", tree + "/THREE.BIN", tree + "/SUB", "::/"});
  fat_test::OpenVolume v = fat_test::Open(image, sector_size, fat32);
  v.processor->ReadSuperblock();
  v.processor->ReadControlStructures(0, nullptr);
  return v;
}

std::string TextOf(const Common::Error& e) {
  Common::Utf16String t;
  e.GetText(t);
  return std::string(t.begin(), t.end());
}

template <class F>
std::string InternalErrorText(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70001);
    return TextOf(e);
  }
  return "no error";
}

Common::Utf16String Wide(const char* s) { return Common::Utf16String(s, s + std::strlen(s)); }

TEST(FatMergeProcessor, MergeRefusesOtherVolumesAndKeepsOwnershipWithTheCaller) {
  ScratchDir dir;
  Volume a = MakeVolume(dir, "a", false, 4, 20000);
  Volume big = MakeVolume(dir, "big", false, 4, 20000, 1024);
  const Common::Utf16String name = Wide("x");
  EXPECT_THROW(a.processor->Merge(big.processor.get(), name.c_str()), resizer::MergeImpossible);
  EXPECT_THROW(a.processor->Merge(nullptr, name.c_str()), resizer::MergeImpossible);
  EXPECT_THROW(a.processor->Merge(a.processor.get(), name.c_str()), resizer::MergeImpossible);
  // Both processors are still the caller's (freed by their unique_ptrs).
  EXPECT_EQ(a.processor->GetFSType(), resizer::kFSFAT16);
}

TEST(FatMergeProcessor, ConstructionSumsTheVolumesAndGrowsBothRoots) {
  ScratchDir dir;
  Volume a = MakeVolume(dir, "a", false, 8, 30000);
  Volume b = MakeVolume(dir, "b", true, 2, 80000);
  const uint32_t a_entries = a.processor->volume().root_entries_in_use(), b_entries = b.processor->volume().root_entries_in_use();
  const auto a_counts = a.processor->cluster_counts();
  const uint32_t a_clusters = a.processor->block_count(), b_clusters = b.processor->block_count();
  FATProcessor* first = a.processor.get();
  FATProcessor* second = b.processor.get();
  const Common::Utf16String name = Wide("My:Data. .");
  std::unique_ptr<resizer::FSProcessor> merged(a.processor->Merge(second, name.c_str()));
  a.processor.release();
  b.processor.release();
  auto* m = dynamic_cast<resizer::FATMergeProcessor*>(merged.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->folder_name(), Wide("My_Data"));
  EXPECT_EQ(m->GetFSType(), resizer::kFSFAT16);
  EXPECT_EQ(m->source_volume(), first);
  EXPECT_EQ(m->sectors_per_block(), 2u);
  EXPECT_EQ(m->block_count(), a_clusters * 4 + b_clusters);
  EXPECT_EQ(m->RootEntriesInCopy(), a_entries + resizer::fat::MergeRootEntriesNeeded(name.size(), a_entries));
  EXPECT_EQ(m->second().RootEntriesInCopy(), b_entries + 2);  // "." and "..", inside its root cluster
  for (uint32_t j = 0; j < 8; ++j) EXPECT_GE(m->cluster_counts()[j], a_counts[j]) << j;
  static const uint8_t kBlank[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  EXPECT_EQ(std::memcmp(second->volume_label().field(), kBlank, 11), 0);
  EXPECT_EQ(second->walks().boot_sector_copy(), 0u);
}

// Hands out every block of a pass: the lists in order, with the root
// position of each call.
struct Pass {
  std::vector<std::vector<uint32_t>> lists;
  std::vector<uint32_t> roots;
};
Pass Drain(resizer::FatBlockHandOut& s, uint32_t capacity) {
  Pass p;
  s.Start(nullptr);
  for (int guard = 0; guard < 10000; ++guard) {
    std::vector<uint32_t> list(capacity);
    std::optional<uint32_t> found;
    const uint32_t n = s.NextBlocks(nullptr, list.data(), capacity, found);
    const uint32_t root = found.value_or(FATSourceProcessor::kListNone);
    if (n == 0) break;
    list.resize(n);
    p.lists.push_back(list);
    p.roots.push_back(root);
  }
  return p;
}

TEST(FatMergeProcessor, CopyOrderNumbersTheSecondVolumeAfterTheFirst) {
  ScratchDir dir;
  Volume a = MakeVolume(dir, "a", false, 4, 20000);
  Volume b = MakeVolume(dir, "b", false, 4, 20000);
  const uint32_t first_blocks = a.processor->GetBlockCount(), second_blocks = b.processor->GetBlockCount();
  const Common::Utf16String name = Wide("Data");
  std::unique_ptr<resizer::FSProcessor> merged(a.processor->Merge(b.processor.get(), name.c_str()));
  a.processor.release();
  b.processor.release();
  auto& m = dynamic_cast<resizer::FATMergeProcessor&>(*merged);
  Plan d(4);
  std::unique_ptr<resizer::FatMergeHandOut> h = OpenMerge(m, d);
  ASSERT_NE(h, nullptr);
  h->Number();
  const uint32_t offset = h->second_block_offset();
  ASSERT_EQ(offset, first_blocks);
  EXPECT_EQ(h->used_blocks(), first_blocks + second_blocks);
  const uint32_t t1 = h->first().numbered_blocks();
  const uint32_t root_blocks = h->second().RootBlockCount();
  EXPECT_EQ(h->numbered_blocks(), t1 + second_blocks + root_blocks);

  const Pass pass = Drain(*h, 64);
  ASSERT_GE(pass.lists.size(), 2u);
  // The first volume's fixed root comes first, at list position 0.
  EXPECT_EQ(pass.lists[0][0], kListFixedRoot);
  EXPECT_EQ(pass.roots[0], 0u);
  std::vector<uint32_t> order;
  for (size_t k = 0; k < pass.lists.size(); ++k)
    for (uint32_t x : pass.lists[k])
      if (x < FATSourceProcessor::kListNone) order.push_back(x);
  // Every block of the first volume, then every block of the second after
  // the offset, then its root as new blocks after the second's own.
  std::set<uint32_t> first_seen, second_seen, root_seen;
  bool in_second = false;
  for (uint32_t x : order) {
    if (x >= offset) in_second = true;
    EXPECT_EQ(x >= offset, in_second) << x;  // no first-volume block after the second's began
    if (x < offset)
      first_seen.insert(x);
    else if (x < offset + second_blocks)
      second_seen.insert(x - offset);
    else
      root_seen.insert(x - offset - second_blocks);
  }
  EXPECT_EQ(first_seen.size(), first_blocks);
  EXPECT_EQ(second_seen.size(), second_blocks);
  EXPECT_EQ(root_seen.size(), root_blocks);
  EXPECT_EQ(*root_seen.rbegin(), root_blocks - 1);
  for (size_t k = 1; k < pass.roots.size(); ++k) EXPECT_EQ(pass.roots[k], FATSourceProcessor::kListNone);

  // Index mappings: block -> table index -> block, inside the table.
  for (uint32_t x : order) {
    const uint32_t t = h->FirstBlockIndex(x);
    EXPECT_LT(t, h->numbered_blocks()) << x;
    EXPECT_EQ(h->BlockHead(t), x) << x;
  }
  // The second's root travels as one chain of new blocks.
  uint32_t b0 = offset + second_blocks, steps = 1;
  for (uint32_t x = h->NextBlock(b0).value_or(FATSourceProcessor::kNoBlock);
       x != FATSourceProcessor::kNoBlock && steps <= root_blocks;
       x = h->NextBlock(x).value_or(FATSourceProcessor::kNoBlock)) {
    EXPECT_EQ(x, b0 + steps);
    ++steps;
  }
  EXPECT_EQ(steps, root_blocks);
  EXPECT_EQ(h->FirstBlockIndex(h->second().RootFirstBlock().value_or(FATSourceProcessor::kFixedRootBlock) +
                                          offset),
            t1 + h->second().numbered_blocks() - root_blocks);
}

TEST(FatMergeProcessor, StateMachineErrors) {
  ScratchDir dir;
  Volume a = MakeVolume(dir, "a", false, 4, 20000);
  Volume b = MakeVolume(dir, "b", true, 1, 40000);
  const Common::Utf16String name = Wide("Data");
  std::unique_ptr<resizer::FSProcessor> merged(a.processor->Merge(b.processor.get(), name.c_str()));
  a.processor.release();
  b.processor.release();
  auto& m = dynamic_cast<resizer::FATMergeProcessor&>(*merged);
  Plan d(4);
  std::unique_ptr<resizer::FatMergeHandOut> h = OpenMerge(m, d);
  ASSERT_NE(h, nullptr);
  h->Number();
  // The second works in 512-byte blocks: the first is presented through an
  // adapter, one entry and three fillers per destination cluster.
  EXPECT_EQ(h->destination_ratio(), 4u);
  EXPECT_NE(dynamic_cast<resizer::FatAdapterHandOut*>(&h->first()), nullptr);
  std::vector<uint32_t> list(256);
  std::optional<uint32_t> root;
  EXPECT_EQ(InternalErrorText([&] { h->CopyPosition(); }), "Internal error: source sector is undefined");
  EXPECT_EQ(InternalErrorText([&] { h->NextBlocks(nullptr, list.data(), 256, root); }),
            "Internal error: coping not started during merge");
  h->Start(nullptr);
  const uint32_t n = h->NextBlocks(nullptr, list.data(), 256, root);
  ASSERT_GT(n, 0u);
  ASSERT_EQ(n % 4, 0u);
  for (uint32_t k = 0; k < n; ++k) {
    if (k % 4 != 0) {
      EXPECT_EQ(list[k], kListFiller) << k;
    }
  }
  EXPECT_EQ(InternalErrorText([&] { h->NextBlocks(&d, list.data(), 256, root); }),
            "Internal error: coping not restarted during merge");
  EXPECT_EQ(InternalErrorText([&] { h->ReadBlocksAt(nullptr, list.data(), 0, 1, nullptr, 0, 0); }),
            "Internal error: offset is not zero");
  EXPECT_EQ(InternalErrorText([&] { m.Format(); }), "Internal error: FATSourceProcessorEx::Format is dummy");
}

}  // namespace
