// The FAT check against fsck.fat: a table of byte-patched damage on volumes made by mkfs.fat and mtools, each with the error class or finding the check gives; and random damage held against fsck.fat -n.
#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "support/damage_runs.h"
#include "support/image_files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

// The layout of a FAT12/16/32 volume from its boot sector.
struct Layout {
  uint32_t bps, spc, reserved, fats, root_entries, spf, bits;
  uint64_t fat(uint32_t copy) const { return (uint64_t{reserved} + uint64_t{copy} * spf) * bps; }
  uint64_t root() const { return fat(fats); }
  uint64_t data() const { return root() + uint64_t{root_entries} * 32; }
  uint64_t cluster(uint32_t n) const { return data() + uint64_t{n - 2} * spc * bps; }
};

Layout Read(const std::string& image) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, 0, 512);
  Layout l{Le(b, 11, 2), b[13], Le(b, 14, 2), b[16], Le(b, 17, 2), Le(b, 22, 2), 16};
  if (l.spf == 0) {
    l.spf = Le(b, 36, 4);
    l.bits = 32;
  }
  return l;
}

void SetFat(const std::string& image, uint32_t copy, uint32_t cluster, uint32_t value) {
  const Layout l = Read(image);
  const int n = l.bits / 8;
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(value >> (8 * i));
  orvik_test::WriteBytes(image, l.fat(copy) + uint64_t{cluster} * n, v);
}

void SetFats(const std::string& image, uint32_t cluster, uint32_t value) {
  for (uint32_t k = 0; k < Read(image).fats; ++k) SetFat(image, k, cluster, value);
}

// The byte offset of the root entry named `name` (11 bytes, 8.3 form).
uint64_t RootEntry(const std::string& image, const char* name) {
  const Layout l = Read(image);
  const std::vector<uint8_t> root = orvik_test::ReadBytes(image, l.root(), l.root_entries * 32);
  for (size_t at = 0; at + 32 <= root.size(); at += 32)
    if (std::memcmp(&root[at], name, 11) == 0) return l.root() + at;
  ADD_FAILURE() << "no root entry " << name;
  return l.root();
}

uint32_t FirstCluster(const std::string& image, const char* name) {
  const std::vector<uint8_t> e = orvik_test::ReadBytes(image, RootEntry(image, name), 32);
  return Le(e, 26, 2) | (Le(e, 20, 2) << 16);
}

void Patch(const std::string& image, uint64_t at, const std::string& bytes) {
  orvik_test::WriteBytes(image, at, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void WriteFirstCluster(const std::string& image, const char* name, uint32_t cluster) {
  const uint64_t e = RootEntry(image, name);
  orvik_test::WriteBytes(image, e + 26, {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8)});
}

constexpr uint32_t kNone = ~0u;

struct Row {
  const char* name;
  std::function<void(const std::string&)> damage;
  int error;          // the error class expected (0: none is required)
  uint32_t flag;      // the flag of the finding expected (kNone: no finding required)
  const char* mention;
};

// The peer's verdict on each row's image is in its comment (fsck.fat -n 4.2).
const Row kRows[] = {
    // "/BIG.BIN: Contains a free cluster (3000). Assuming EOF."
    {"chain_reaches_free_cluster", [](const std::string& i) { SetFats(i, FirstCluster(i, "BIG     BIN"), 3000); },
     resizer::kCorruptFATCode, kNone, "free cluster"},
    // "/A.TXT: File size is 100 bytes, cluster chain length is > 2048 bytes. Truncating file to 100 bytes."
    {"chain_longer_than_file",
     [](const std::string& i) {
       SetFats(i, FirstCluster(i, "A       TXT"), 3001);
       SetFats(i, 3001, 0xFFFF);
     },
     0, 0x1, "chain longer"},
    // "/A.TXT: Duplicate directory entry."
    {"duplicate_names", [](const std::string& i) { Patch(i, RootEntry(i, "B       TXT"), "A       TXT"); }, 0, 0, "twice"},
    // "/B/.TXT: Bad short file name (B/.TXT)."
    {"slash_in_name", [](const std::string& i) { Patch(i, RootEntry(i, "B       TXT") + 1, "/"); }, 0, 0, "forbids"},
    // "/..: Bad short file name (..)."
    {"dotdot_name", [](const std::string& i) { Patch(i, RootEntry(i, "B       TXT"), "..         "); }, 0, 0, "no file may carry"},
    // "/A.TXT: Bad start cluster 1. Truncating file."
    {"bad_first_cluster", [](const std::string& i) { WriteFirstCluster(i, "A       TXT", 1); }, resizer::kCorruptDirectoryCode, kNone,
     "first cluster"},
    // "FATs differ but appear to be intact. Using first FAT."
    {"fat_copies_differ", [](const std::string& i) { SetFat(i, 1, 3002, 0xFFFF); }, 0, 0x2, "FAT copies differ"},
    // "/X: Bad short file name (X)." (fsck.fat reads on past the end marker.)
    {"entry_past_end_marker",
     [](const std::string& i) { Patch(i, Read(i).root() + 5 * 32, "X"); }, 0, 0, "past the directory's end marker"},
    // "/B.TXT: Bad short file name (B.TXT)." (the case byte says the entry has no short name)
    {"no_short_name_bit", [](const std::string& i) { Patch(i, RootEntry(i, "B       TXT") + 12, "\x20"); }, 0, 0, "no short name"},
    // "Label in boot sector is 'NK NAME', but there is no volume label in root directory."
    {"boot_label_without_root_entry", [](const std::string& i) { Patch(i, 43, "NK NAME    "); }, 0, 0, "boot sector holds a label"},
    // fsck.fat refuses the volume (exit status 1 or more).
    {"five_fats", [](const std::string& i) { orvik_test::WriteBytes(i, 16, {5}); }, 0, kNone, ""},
};

class FatCheckFindings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvik_test::ScratchDir;
    const std::string src = dir_->Join("src");
    for (const auto& f : {std::make_pair("A.TXT", 100u), std::make_pair("B.TXT", 2000u), std::make_pair("BIG.BIN", 300000u)})
      orvik_test::WriteFile(dir_->Join(f.first), orvik_test::RandomBytes(f.second, f.second));
    for (const char* base : {"fat16.img", "fat32.img"}) {
      const std::string image = dir_->Join(base);
      const bool fat32 = std::strcmp(base, "fat32.img") == 0;
      orvik_test::MakeImage(image, fat32 ? 40u << 20 : 16u << 20);
      RunToolOk({"mkfs.fat", "-F", fat32 ? "32" : "16", "-s", fat32 ? "1" : "4", "-i", "12345678", image});
      for (const char* f : {"A.TXT", "B.TXT", "BIG.BIN"}) RunToolOk({"mcopy", "-i", image, dir_->Join(f), std::string("::") + f});
      RunToolOk({"mmd", "-i", image, "::DIR"});
      RunToolOk({"mcopy", "-i", image, dir_->Join("B.TXT"), "::DIR/C.TXT"});
      RunToolOk({"mcopy", "-i", image, dir_->Join("B.TXT"), "::DIR/A longer name.txt"});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static orvik_test::ScratchDir* dir_;
};

orvik_test::ScratchDir* FatCheckFindings::dir_ = nullptr;

TEST_F(FatCheckFindings, CleanBasesAreSound) {
  for (const char* base : {"fat16.img", "fat32.img"}) {
    EXPECT_EQ(RunTool({"fsck.fat", "-n", dir_->Join(base)}).status, 0) << base;
    const orvik_test::CheckVerdict v =
        orvik_test::CheckImage(dir_->Join(base), std::strcmp(base, "fat32.img") == 0 ? resizer::kFSFAT32 : resizer::kFSFAT16);
    EXPECT_TRUE(v.sound()) << base << ": " << v.Describe();
  }
}

TEST_F(FatCheckFindings, EachDamageIsFoundWhereFsckFatFindsIt) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string image = dir_->Join(std::string(row.name) + ".img");
    RunToolOk({"cp", "--sparse=always", dir_->Join("fat16.img"), image});
    row.damage(image);
    const orvik_test::ToolResult peer = RunTool({"fsck.fat", "-n", image});
    EXPECT_NE(peer.status, 0) << "fsck.fat accepts the damage: " << peer.out;
    const orvik_test::CheckVerdict v = orvik_test::CheckImage(image, resizer::kFSFAT16);
    orvik_test::ExpectFound(v, row.error, row.flag, true, row.mention);
  }
}

// The metadata worth damaging: boot sector, both FATs' first sectors, the
// root directory, the first data clusters (the subdirectory).
std::vector<orvik_test::DamageRegion> MetadataRegions(const std::string& image) {
  const Layout l = Read(image);
  std::vector<orvik_test::DamageRegion> regions = {{"boot sector", 0, 512}, {"FAT 1", l.fat(0), 512}, {"FAT 2", l.fat(1), 512}};
  if (l.root_entries != 0) regions.push_back({"root", l.root(), 512});
  regions.push_back({"first clusters", l.cluster(2), 4 * l.spc * l.bps});
  return regions;
}

// No randomly damaged image that fsck.fat -n rejects is called sound.
// ORVIK_DAMAGE_IMAGES=300 runs more by hand.
TEST_F(FatCheckFindings, RandomDamageThatFsckFatRejectsIsNeverSound) {
  for (const char* base : {"fat16.img", "fat32.img"}) {
    const std::string image = dir_->Join(base);
    const bool fat32 = std::strcmp(base, "fat32.img") == 0;
    const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, fat32 ? 40u << 20 : 16u << 20);
    const orvik_test::DamageCounts counts = orvik_test::RunRandomDamage(
        clean, MetadataRegions(image), fat32 ? resizer::kFSFAT32 : resizer::kFSFAT16, 36, 80, 25.0,
        [](const std::string& damaged) { return RunTool({"fsck.fat", "-n", damaged}).status != 0; }, dir_->Join("damaged.img"));
    RecordProperty(base, counts.Summary());
    std::printf("%s: %s\n", base, counts.Summary().c_str());
    EXPECT_GT(counts.peer_rejects, 0u) << base;
    EXPECT_EQ(counts.sound_of_rejected, 0u) << base << ": " << counts.Summary();
  }
}

}  // namespace
