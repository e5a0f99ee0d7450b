// FAT directory conversion for a copy: dead entries dropped, first clusters renumbered, the high word and the label,
// on directories that mkfs.fat and mtools made.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/bitmap.h"
#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// The other side of a copy: only its type and cluster size matter.
class Fat32Side : public resizer::FAT32Processor {
 public:
  explicit Fat32Side(uint32_t sectors_per_cluster) { sectors_per_block_ = sectors_per_cluster; }
};
class Fat16Side : public resizer::FAT16Processor {
 public:
  explicit Fat16Side(uint32_t sectors_per_cluster) { sectors_per_block_ = sectors_per_cluster; }
};

std::string Name(const uint8_t* e) { return std::string(reinterpret_cast<const char*>(e), 11); }

std::string ErrorText(const Common::Error& e) {
  Common::Utf16String text;
  e.GetText(text);
  std::string out;
  for (unsigned short u : text) out.push_back(static_cast<char>(u));
  return out;
}

// FAT16 with 4-sector clusters and the label "MYLABEL": README.TXT, a long
// name, an empty file, a deleted file, and DOCS with two files.
struct Volume {
  ScratchDir dir;
  std::string image = dir.Join("v.img");
  fat_test::OpenVolume v;
  std::vector<uint8_t> root;
  uint64_t root_offset = 0;
  Volume() {
    RunToolOk({"mkfs.fat", "-C", "-F", "16", "-s", "4", "-n", "MYLABEL", "-i", "12345678", image, "20000"});
    RunToolOk({"mkdir", "-p", dir.Join("Docs")});
    orvik_test::WriteSeededFile(dir.Join("README.TXT"), 100, 1);
    orvik_test::WriteSeededFile(dir.Join("A long root name.text"), 5000, 2);
    orvik_test::WriteSeededFile(dir.Join("EMPTY.TXT"), 0, 3);
    orvik_test::WriteSeededFile(dir.Join("GONE.TXT"), 700, 4);
    orvik_test::WriteSeededFile(dir.Join("Docs/inner file.bin"), 3000, 5);
    orvik_test::WriteSeededFile(dir.Join("Docs/B.TXT"), 10, 6);
    RunToolOk({"mcopy", "-s", "-i", image, dir.Join("README.TXT"), dir.Join("A long root name.text"),
               dir.Join("GONE.TXT"), dir.Join("EMPTY.TXT"), dir.Join("Docs"), "::/"});
    RunToolOk({"mdel", "-i", image, "::/GONE.TXT"});
    v = fat_test::Open(image, 512, false);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    const auto& g = v.processor->geometry();
    root_offset = (g.data_start - g.root_sectors) * 512;
    root = orvik_test::ReadBytes(image, root_offset, size_t{g.root_entries} * 32);
  }
  const uint8_t* Find(const std::vector<uint8_t>& entries, const char* name11) const {
    for (size_t i = 0; i + 32 <= entries.size(); i += 32)
      if (std::memcmp(&entries[i], name11, 11) == 0) return &entries[i];
    return nullptr;
  }
  std::vector<uint8_t> Cluster(uint32_t number) const {
    const auto& g = v.processor->geometry();
    return orvik_test::ReadBytes(image, (g.data_start + uint64_t{number - 2} * g.sectors_per_cluster) * 512,
                                 size_t{g.sectors_per_cluster} * 512);
  }
  uint32_t Count() const { return static_cast<uint32_t>(root.size() / 32); }
};

// The 8.3 names of the live entries, in order.
std::vector<std::string> ShortNames(const std::vector<uint8_t>& entries) {
  std::vector<std::string> names;
  for (size_t i = 0; i + 32 <= entries.size() && entries[i] != 0; i += 32)
    if (entries[i + 11] != resizer::fat::kAttrLongName) names.push_back(Name(&entries[i]));
  return names;
}

TEST(FatDirectoryCopy, RootKeepsLiveEntriesInOrderAndRecreatesTheLabel) {
  Volume s;
  ASSERT_NE(s.Find(s.root, "MYLABEL    "), nullptr);
  std::vector<uint8_t> out(s.root.size(), 0xCC);
  s.v.processor->directories().Convert(s.root.data(), s.Count(), out.data(), s.Count(), nullptr, 0, true);
  const std::vector<std::string> expected = {"README  TXT", "ALONGR~1TEX", "EMPTY   TXT", "DOCS       ",
                                             "MYLABEL    "};
  EXPECT_EQ(ShortNames(out), expected);
  // The long name stays right before its 8.3 entry.
  const uint8_t* longname = s.Find(out, "ALONGR~1TEX");
  ASSERT_NE(longname, nullptr);
  EXPECT_EQ(longname[-32 + 11], resizer::fat::kAttrLongName);
  EXPECT_EQ(resizer::fat::DirEntryView(s.Find(out, "MYLABEL    ")).attributes(), resizer::fat::kAttrVolumeLabel);
  // Without a map the clusters stay; the rest of the destination is zeroed.
  EXPECT_EQ(Common::Le16(s.Find(out, "README  TXT") + 26), Common::Le16(s.Find(s.root, "README  TXT") + 26));
  // README, the long name's 2 long-name entries and its 8.3 entry, EMPTY,
  // DOCS after its long-name entry, the label.
  const size_t used = 32 * 8;
  for (size_t i = used; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(FatDirectoryCopy, InPlaceConversionMatchesACopy) {
  Volume s;
  std::vector<uint8_t> copy(s.root.size());
  s.v.processor->directories().Convert(s.root.data(), s.Count(), copy.data(), s.Count(), nullptr, 0, true);
  std::vector<uint8_t> in_place = s.root;
  s.v.processor->directories().Convert(in_place.data(), s.Count(), in_place.data(), s.Count(), nullptr, 0, true);
  // The label entry carries the time of the conversion: compare its name only.
  const size_t label = 32 * 7;
  EXPECT_EQ(std::vector<uint8_t>(in_place.begin(), in_place.begin() + label),
            std::vector<uint8_t>(copy.begin(), copy.begin() + label));
  EXPECT_EQ(Name(&in_place[label]), Name(&copy[label]));
}

TEST(FatDirectoryCopy, HighWordOnlyWhenEitherSideIsFat32) {
  struct Case {
    bool to_fat32;
    uint16_t expected_high;
  };
  for (const Case c : {Case{false, 0xBEEF}, Case{true, 0}}) {
    Volume s;
    Fat16Side to16(4);
    Fat32Side to32(4);
    if (c.to_fat32)
      s.v.processor->SetCounterpart(to32);
    else
      s.v.processor->SetCounterpart(to16);
    uint8_t* readme = const_cast<uint8_t*>(s.Find(s.root, "README  TXT"));
    Common::PutLe16(readme + 20, 0xBEEF);
    std::vector<uint8_t> out(s.root.size());
    s.v.processor->directories().Convert(s.root.data(), s.Count(), out.data(), s.Count(), nullptr, 0, true);
    EXPECT_EQ(Common::Le16(s.Find(out, "README  TXT") + 20), c.expected_high) << c.to_fat32;
    EXPECT_EQ(Common::Le16(s.Find(out, "EMPTY   TXT") + 26), 0);
  }
}

TEST(FatDirectoryCopy, SubdirectoryDotDotStaysZeroAndClustersFollowTheMap) {
  Volume s;
  Fat32Side to32(4);
  s.v.processor->SetCounterpart(to32);
  s.v.processor->hand_out().Number();
  const uint32_t docs = Common::Le16(s.Find(s.root, "DOCS       ") + 26);
  std::vector<uint8_t> sub = s.Cluster(docs);
  const uint32_t count = static_cast<uint32_t>(sub.size() / 32);
  // Destination cluster index = table index + 1000.
  resizer::FatBlockPlaces map;
  const uint32_t blocks = s.v.processor->GetBlockCount();
  map.Init(blocks, blocks + 1001);
  for (uint32_t b = 0; b < blocks; ++b) map.SetCluster(b, b + 1000);
  std::vector<uint8_t> out(sub.size());
  s.v.processor->directories().Convert(sub.data(), count, out.data(), count, &map, 0, false);
  EXPECT_EQ(Name(&out[0]), ".          ");
  EXPECT_EQ(Name(&out[32]), "..         ");
  EXPECT_EQ(Common::Le16(&out[32 + 26]), 0);
  EXPECT_EQ(Common::Le16(&out[32 + 20]), 0);
  const uint32_t self = s.v.processor->table().IndexOf(docs - 2) + 1000 + 2;
  EXPECT_EQ(Common::Le16(&out[26]), self & 0xFFFF);
  const uint32_t b_txt = Common::Le16(s.Find(sub, "B       TXT") + 26);
  EXPECT_EQ(Common::Le16(s.Find(out, "B       TXT") + 26), s.v.processor->table().IndexOf(b_txt - 2) + 1002);
  // An unplaced block is a broken invariant.
  map.Init(blocks, blocks + 1001);
  for (uint32_t b = 0; b < blocks; ++b)
    if (b != s.v.processor->table().IndexOf(b_txt - 2)) map.SetCluster(b, b + 1000);
  try {
    s.v.processor->directories().Convert(sub.data(), count, out.data(), count, &map, 0, false);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(ErrorText(e), "Internal error: invalid value in block map");
  }
}

TEST(FatDirectoryCopy, FilteredFileLosesItsEntries) {
  Volume s;
  Bitmap filter;
  filter.Reset(s.v.processor->geometry().clusters);
  filter.MarkRange(0, s.v.processor->geometry().clusters, true);
  const uint8_t* longname = s.Find(s.root, "ALONGR~1TEX");
  filter.Set(Common::Le16(longname + 26) - 2, false);
  s.v.processor->SetFileFilter(&filter);
  std::vector<uint8_t> out(s.root.size());
  s.v.processor->directories().Convert(s.root.data(), s.Count(), out.data(), s.Count(), nullptr, 0, true);
  const std::vector<std::string> expected = {"README  TXT", "EMPTY   TXT", "DOCS       ", "MYLABEL    "};
  EXPECT_EQ(ShortNames(out), expected);
  // README, EMPTY, DOCS with its long-name entry, the label: the filtered
  // file's long-name entries went with it.
  EXPECT_NE(out[4 * 32], 0);
  EXPECT_EQ(out[5 * 32], 0);
}

TEST(FatDirectoryCopy, BrokenInvariantsAreInternalErrors) {
  struct Case {
    const char* what;
    bool root;
    uint32_t capacity;  // 0: the source count
    bool free_cluster;
    const char* text;
  };
  const Case cases[] = {
      {"root as a subdirectory", false, 0, false, "Internal error: attempt to copy non-directory as directory"},
      {"no room for the entries", true, 3, false, "Internal error: not enough space to convert directory"},
      {"no room for the label", true, 7, false, "Internal error: not enough space to place volume label"},
      {"entry names a free cluster", true, 0, true, "Internal error: FAT directory became corrupted"},
  };
  for (const Case& c : cases) {
    Volume s;
    if (c.free_cluster) Common::PutLe16(const_cast<uint8_t*>(s.Find(s.root, "README  TXT")) + 26, 9000);
    std::vector<uint8_t> out(s.root.size());
    try {
      s.v.processor->directories().Convert(s.root.data(), s.Count(), out.data(), c.capacity ? c.capacity : s.Count(),
                                      nullptr, 0, c.root);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x70001) << c.what;
      EXPECT_EQ(ErrorText(e), c.text) << c.what;
    }
  }
}

}  // namespace
