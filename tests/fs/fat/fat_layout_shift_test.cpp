// The FAT destination layout's data-area shift choice and its refusal of bad source sectors under the new metadata
// area: a table of scripted sources, and in-place layouts over volumes made by mkfs.fat and mcopy.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/engine_errors.h"
#include "fs/fat/fat_layout_planner.h"
#include "fs/fat/fat_merge_views.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using resizer::FATSourceProcessor;

// A source whose alignments and range states come from the test.
class ScriptedSource : public resizer::FATComposedSource {
 public:
  ScriptedSource(uint32_t spc, std::vector<uint32_t> alignments, std::function<uint32_t(uint64_t, uint32_t)> state)
      : alignments_(std::move(alignments)), state_(std::move(state)) {
    sectors_per_block_ = spc;
  }
  uint32_t GetFSType() const override { return resizer::kFSFAT16; }
  uint32_t RootEntriesInCopy() const override { return 0; }
  uint32_t RootBlockCount() const override { return 0; }
  uint32_t used_blocks() const override { return 0; }
  uint32_t GetDataAlignment(uint32_t* out, uint32_t) const override {
    for (size_t i = 0; i < alignments_.size(); ++i) out[i] = alignments_[i];
    return static_cast<uint32_t>(alignments_.size());
  }
  void Number() override { ++inverse_builds; }
  uint32_t numbered_blocks() const override { return 0; }
  uint32_t FirstBlockIndex(uint32_t b) const override { return b; }
  uint32_t BlockHead(uint32_t b) const override { return b; }
  std::optional<uint32_t> NextBlock(uint32_t) const override { return std::nullopt; }
  std::optional<uint32_t> RootFirstBlock() const override { return std::nullopt; }
  uint32_t RangeState(uint64_t start, uint32_t count) const override { return state_(start, count); }
  std::optional<uint32_t> PlaceExactBlock(uint64_t) override { return std::nullopt; }
  void Start(const resizer::FATProcessor*) override {}
  uint32_t NextBlocks(const resizer::FATProcessor*, uint32_t*, uint32_t, std::optional<uint32_t>&) override { return 0; }
  uint64_t CopyPosition() const override { return 0; }
  void ReadBlocksAt(uint8_t*, const uint32_t*, uint32_t, uint32_t, const resizer::FatBlockPlaces*, uint32_t,
                    uint32_t) override {}

  int inverse_builds = 0;

 private:
  std::vector<uint32_t> alignments_;
  std::function<uint32_t(uint64_t, uint32_t)> state_;
};

// A destination laid out by hand: volume start, data area start, cluster size and count.
class Layout : public resizer::FAT16Processor {
 public:
  Layout(uint64_t start, uint64_t data_start, uint32_t spc, uint32_t clusters) {
    start_ = start;
    geometry_.data_start = data_start;
    sectors_per_block_ = spc;
    block_count_ = clusters;
  }
  // The shift the layout planner chooses for this layout over `source`.
  uint32_t ChooseShift(FATSourceProcessor& source, uint32_t default_shift, uint32_t limit) const {
    resizer::FatLayoutPlanner::Place place;
    place.type = GetFSType();
    place.sector_size = sector_size_;
    place.start = start_;
    resizer::FatNewLayout layout;
    layout.geometry = geometry_;
    layout.sectors_per_cluster = sectors_per_block_;
    layout.clusters = block_count_;
    return resizer::FatLayoutPlanner(variant(), place).ChooseShift(layout, source, default_shift, limit);
  }
};

TEST(FatLayoutShift, ChoosesTheShiftUnderWhichExactSourceBlocksBegin) {
  // Destination: start 0, data area at 100, 8-sector clusters, 50 clusters.
  // A source "exact" at sector x means a source block that can stay starts there.
  auto exact_at = [](std::vector<uint64_t> starts) {
    return [starts](uint64_t start, uint32_t) -> uint32_t {
      for (uint64_t s : starts)
        if (s == start) return FATSourceProcessor::kRangeExact | FATSourceProcessor::kRangeUsed;
      return start >= 100 ? uint32_t{FATSourceProcessor::kRangeUsed} : 0u;
    };
  };
  struct Case {
    const char* what;
    std::vector<uint32_t> alignments;  // of the source, mod 8
    std::vector<uint64_t> exact;
    uint32_t default_shift, limit, expected;
    bool builds_inverse;
  };
  const Case cases[] = {
      // base = 100 mod 8 = 4; alignment 7 -> shift 3.
      {"source data area 3 sectors off", {7}, {103 + 8 * 5}, 4, 7, 3, true},
      {"no exact block anywhere keeps the default", {7}, {}, 4, 7, 4, true},
      {"the only candidate is the default", {0}, {104}, 4, 7, 4, false},
      {"smallest candidate beyond the limit", {7}, {103}, 0, 2, 0, false},
      // Two volumes: shifts 1 and 3; three exact blocks under shift 3, one under 1.
      {"of two volumes the one with more exact blocks", {5, 7}, {101, 103, 111, 119}, 0, 7, 3, true},
      // Two volumes, equal counts: the earlier candidate stays.
      {"a tie keeps the earlier candidate", {5, 7}, {101, 103}, 0, 7, 1, true},
  };
  for (const Case& c : cases) {
    ScriptedSource source(8, c.alignments, exact_at(c.exact));
    Layout d(0, 100, 8, 50);
    EXPECT_EQ(d.ChooseShift(source, c.default_shift, c.limit), c.expected) << c.what;
    EXPECT_EQ(source.inverse_builds > 0, c.builds_inverse) << c.what;
  }
  // Smaller source clusters: the multiples of m up to the limit are candidates too.
  ScriptedSource small(2, {1}, exact_at({105}));
  Layout d(0, 100, 8, 50);
  EXPECT_EQ(d.ChooseShift(small, 0, 7), 5u);
}

using SourceVolume = fat_test::OpenVolume;

// FAT16, 8-sector clusters, `reserved` reserved sectors, files of several clusters.
SourceVolume MakeSource(const ScratchDir& dir, uint32_t reserved, int bad_cluster) {
  const std::string image = dir.Join("v.img");
  RunToolOk({"mkfs.fat", "-C", "-a", "-F", "16", "-s", "8", "-R", std::to_string(reserved), "-i", "12345678", image,
             "40000"});
  if (bad_cluster >= 0) {
    // Mark the cluster bad (0xFFF7) in both FATs of 40 sectors each.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    for (int fat = 0; fat < 2; ++fat) {
      f.seekp(static_cast<std::streamoff>(reserved + fat * 40) * 512 + 2 * (bad_cluster + 2));
      f.write("\xF7\xFF", 2);
    }
  }
  for (int i = 0; i < 6; ++i)
    orvik_test::WriteSeededFile(dir.Join("F" + std::to_string(i) + ".BIN"), 20000 + i * 777, i);
  std::vector<std::string> copy = {"mcopy", "-i", image};
  for (int i = 0; i < 6; ++i) copy.push_back(dir.Join("F" + std::to_string(i) + ".BIN"));
  copy.push_back("::/");
  RunToolOk(copy);
  fat_test::OpenVolume v = fat_test::Open(image, 512, false);
  v.processor->ReadSuperblock();
  v.processor->ReadControlStructures(0, nullptr);
  EXPECT_EQ(v.processor->geometry().sectors_per_fat, 40u);
  return v;
}

// A destination on the source's disk, over the same sectors.
std::unique_ptr<resizer::FAT16Processor> InPlace(const SourceVolume& s) {
  auto d = std::make_unique<resizer::FAT16Processor>();
  d->SetPlacement(s.disk.get(), 512, 0, s.disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  return d;
}

TEST(FatLayoutShift, InPlaceLayoutKeepsTheSourceClusterGrid) {
  ScratchDir dir;
  // Data area at 4 + 2 x 40 + 32 = 116; a new layout with 1 reserved sector starts at 113.
  SourceVolume s = MakeSource(dir, 4, -1);
  ASSERT_EQ(s.processor->geometry().data_start, 116u);
  resizer::VolumeParameters p;
  p.sectors_per_block = 8;
  p.fat_reserved_sectors = 1;
  auto chosen = InPlace(s);
  chosen->CalculateParameters(&p, s.processor.get());
  EXPECT_EQ(chosen->geometry().data_start, 116u);  // shift 3: the source's clusters line up
  p.keep_alignment = true;
  auto aligned = InPlace(s);
  aligned->CalculateParameters(&p, s.processor.get());
  EXPECT_EQ(aligned->geometry().data_start, 120u);  // the 4-KiB default
}

TEST(FatLayoutShift, BadSourceSectorsUnderTheNewMetadataAreRefused) {
  struct Case {
    int bad_cluster;
    bool refused;
  };
  for (const Case c : {Case{0, true}, Case{100, false}}) {
    ScratchDir dir;
    SourceVolume s = MakeSource(dir, 1, c.bad_cluster);
    resizer::VolumeParameters p;
    p.sectors_per_block = 8;
    p.fat_reserved_sectors = 16;  // the new data area starts beyond the first source cluster
    p.keep_alignment = true;
    auto d = InPlace(s);
    if (c.refused)
      EXPECT_THROW(d->CalculateParameters(&p, s.processor.get()), resizer::BadBlocks) << c.bad_cluster;
    else
      EXPECT_NO_THROW(d->CalculateParameters(&p, s.processor.get())) << c.bad_cluster;
  }
}

}  // namespace
