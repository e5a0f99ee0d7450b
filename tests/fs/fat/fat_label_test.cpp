// FAT labels and the dirty flag on volumes made by mkfs.fat and filled by mcopy: read back by fatlabel, blkid and
// mlabel, files untouched; the label's 8-bit form; a root without room.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_errors.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "tests/fs/fat/fat_writer_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

struct LabelCase {
  const char* name;
  std::vector<std::string> mkfs;
};

const char* const kTreeTop[] = {"README.TXT", "Docs", "empty dir", "PAGEFILE.SYS", "WIN386.SWP", "BOOTSECT.DOS"};

// Every file of `tree` equals the one mcopy takes out of `image`.
void ExpectSameFiles(const std::string& image, const std::string& tree, const std::string& out) {
  RunToolOk({"rm", "-rf", out});
  RunToolOk({"mkdir", "-p", out});
  std::vector<std::string> copy = {"mcopy", "-s", "-m", "-i", image};
  for (const char* name : kTreeTop) copy.push_back(std::string("::/") + name);
  copy.push_back(out);
  RunToolOk(copy);
  const orvik_test::ToolResult diff = RunTool({"diff", "-r", tree, out});
  EXPECT_EQ(diff.status, 0) << diff.out;
}

class FatLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(FatLabelTest, OrvikLabelReadsBackWithTheTools) {
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  fat_test::MakeTree(tree, 2048, 512);
  const bool fat32 = std::find(GetParam().mkfs.begin(), GetParam().mkfs.end(), "32") != GetParam().mkfs.end();
  fat_test::MakeVolume(image, fat32 ? 70000 : 20000, GetParam().mkfs, tree);
  const std::string orvik = orvik_test::BuildPath("orvik");
  for (const char* label : {"NEW NAME", "Daten 2026", "X"}) {
    RunToolOk({orvik, "label", image, label});
    EXPECT_EQ(RunToolOk({"fatlabel", image}), std::string(label) + "\n");
    EXPECT_EQ(RunToolOk({"blkid", "-s", "LABEL", "-o", "value", image}), std::string(label) + "\n");
    EXPECT_NE(RunToolOk({"mlabel", "-i", image, "-s", "::"}).find(std::string("Volume label is ") + label),
              std::string::npos);
    fat_test::Fsck(image);
  }
  ExpectSameFiles(image, tree, dir.Join("out"));
  // The boot sector holds the label too (and the FAT32 backup at 6).
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 7 * 512);
  const uint32_t at = fat32 ? 71 : 43;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[at]), 11), "X          ");
  if (fat32) {
    EXPECT_EQ(std::memcmp(&boot[0], &boot[6 * 512], 512), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FatLabelTest,
    ::testing::Values(LabelCase{"fat12_no_label", {"-F", "12", "-s", "16"}},
                      LabelCase{"fat16_old_label", {"-F", "16", "-s", "4", "-n", "OLD LABEL"}},
                      LabelCase{"fat32_old_label", {"-F", "32", "-s", "1", "-n", "OLD32"}}),
    [](const ::testing::TestParamInfo<LabelCase>& i) { return std::string(i.param.name); });

// The 8-bit label: 0xE5 first becomes "x", longer labels are cut, the
// UTF-16 form follows.
TEST(FatLabel, EightBitFormOfTheLabel) {
  resizer::FAT16Processor p;
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {{u"\u00D5ber", "xber       "},  // U+00D5 is 0xE5 in code page 850
               {u"ABCDEFGHIJKLMN", "ABCDEFGHIJK"},
               {u"\u00D5BCDEFGHIJKLMN", "xBCDEFGHIJK"},
               {u"", "           "}};
  for (const Case& c : cases) {
    EXPECT_TRUE(p.volume_label().SetWide(reinterpret_cast<const uint16_t*>(c.in)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.volume_label().field()), 11), c.out);
  }
  // A character the code page lacks is refused and changes nothing.
  EXPECT_FALSE(p.volume_label().SetWide(reinterpret_cast<const uint16_t*>(u"\u4E2D")));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.volume_label().field()), 11), "           ");
}

// A fixed root whose every slot is used cannot take a label entry: the
// label call fails with ResizeRequired and writes nothing.
TEST(FatLabel, FullRootRefusesANewLabel) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), tree = dir.Join("t");
  RunToolOk({"mkfs.fat", "-C", "-F", "12", "-r", "16", "-i", "1234ABCD", image, "2000"});
  RunToolOk({"mkdir", "-p", tree});
  std::vector<std::string> copy = {"mcopy", "-i", image};
  for (int i = 0; i < 16; ++i) {
    const std::string name = tree + "/F" + std::to_string(i) + ".TXT";
    orvik_test::WriteSeededFile(name, 100 + i, static_cast<uint32_t>(i));
    copy.push_back(name);
  }
  copy.push_back("::/");
  RunToolOk(copy);
  const std::vector<uint8_t> before = orvik_test::ReadBytes(image, 0, 2000 * 1024);
  fat_test::OpenVolume v = fat_test::OpenWritable(image, 512, false);
  v.processor->ReadSuperblock();
  resizer::VolumeParameters p;
  p.label_present = true;
  const char16_t label[] = u"FULL";
  std::copy(label, label + 4, p.label);
  EXPECT_EQ(orvik_test::CodeOf([&] { v.processor->SetParameters(&p); }), resizer::kResizeImpossibleCode);
  EXPECT_EQ(v.processor->sectors_written(), 0u);
  EXPECT_TRUE(orvik_test::ReadBytes(image, 0, 2000 * 1024) == before);
}

// The dirty flag alone: bit 0 of byte 37 (FAT12/FAT16) or 65 (FAT32, with
// its backup), nothing else changes.
TEST(FatLabel, DirtyFlagAlone) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  for (bool fat32 : {false, true}) {
    std::remove(image.c_str());
    RunToolOk({"mkfs.fat", "-C", "-F", fat32 ? "32" : "16", "-i", "1234ABCD", image, fat32 ? "70000" : "20000"});
    const std::vector<uint8_t> before = orvik_test::ReadBytes(image, 0, 7 * 512);
    fat_test::OpenVolume v = fat_test::OpenWritable(image, 512, fat32);
    v.processor->ReadSuperblock();
    resizer::VolumeParameters p;
    p.set_dirty = true;
    v.processor->SetParameters(&p);
    std::vector<uint8_t> after = orvik_test::ReadBytes(image, 0, 7 * 512);
    const uint32_t at = fat32 ? 65 : 37;
    EXPECT_EQ(after[at] & 1, 1);
    after[at] &= 0xFE;
    if (fat32) {
      EXPECT_EQ(after[6 * 512 + at] & 1, 1);
      after[6 * 512 + at] &= 0xFE;
    }
    EXPECT_TRUE(after == before);
  }
}

}  // namespace
