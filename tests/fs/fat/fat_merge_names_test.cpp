// Merge folder names: sanitising, uniqueness, 8.3 names and tails, and entries inserted into a real root that
// fsck.fat and mtools accept.
#include "fs/fat/fat_merge_names.h"

#include "engine/engine_errors.h"
#include "engine/upcase_table.h"
#include "foundation/common/byte_order.h"
#include "fs/fat/fat_structures.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace resizer::fat;

Common::Utf16String U(const std::string& s) { return Common::Utf16String(s.begin(), s.end()); }
std::string A(const Common::Utf16String& s) { return std::string(s.begin(), s.end()); }

const uint16_t* Upcase() {
  static std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(resizer::kUpcaseTableEntries);
    resizer::BuildUpcaseTable(t.data());
    return t;
  }();
  return table.data();
}

TEST(FatMergeNames, Sanitizing) {
  const struct {
    std::string given, stored;
  } cases[] = {
      {"Data", "Data"},
      {"x. .", "x"},
      {"...", "_"},
      {"", "_"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("tab\there\x7f") + "\x01", "tab_here__"},
      {"CON", "_CON"},
      {"lpt3.txt", "_lpt3.txt"},
      {"Com1 .log", "_Com1 .log"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
  };
  for (const auto& c : cases) {
    const Common::Utf16String given = U(c.given);
    EXPECT_EQ(A(SanitizeMergeName(given.c_str())), c.stored) << c.given;
  }
  EXPECT_EQ(A(SanitizeMergeName(nullptr)), "_");
  const Common::Utf16String long_name(300, 'n');
  EXPECT_EQ(SanitizeMergeName(long_name.c_str()).size(), 255u);
  // The estimate: "Data" into a root with 12 entries in use takes
  // (4 + 3 + 2 + 25) / 13 = 2 entries; no name counts as 255 units.
  EXPECT_EQ(MergeRootEntriesNeeded(4, 12), 2u);
  EXPECT_EQ(MergeRootEntriesNeeded(255, 7), 21u);
}

TEST(FatMergeNames, ShortNames) {
  const struct {
    std::string name, bytes;
    bool lossy, long_name;
  } cases[] = {
      {"DATA", "DATA       ", false, false},
      {"data.txt", "DATA    TXT", false, true},
      {"Data (2)", "DATA(2)    ", true, true},
      {"archive.tar.gz", "ARCHIVETGZ ", true, true},
      {"abcdefghij", "ABCDEFGH   ", true, true},
      {"a+b,c;d=e[f]", "A_B_C_D_", true, true},
      {".hidden", "HIDDEN     ", true, true},
      {"_", "_          ", false, false},
  };
  for (const auto& c : cases) {
    const ShortName s = MakeShortName(U(c.name));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.bytes), 11).substr(0, c.bytes.size()), c.bytes) << c.name;
    EXPECT_EQ(s.lossy, c.lossy) << c.name;
    EXPECT_EQ(s.needs_long_name, c.long_name) << c.name;
  }
  const Common::Utf16String accented = {'c', 'a', 'f', 0xE9};
  const ShortName s = MakeShortName(accented);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.bytes), 4), "CAF_");
  EXPECT_TRUE(s.lossy);
}

// A root directory buffer of `count` entries with 8.3 entries `names` (11 bytes each).
std::vector<uint8_t> Root(uint32_t count, const std::vector<std::string>& names) {
  std::vector<uint8_t> root(size_t{count} * kDirEntrySize, 0);
  for (size_t i = 0; i < names.size(); ++i) {
    std::memcpy(&root[i * kDirEntrySize], names[i].data(), 11);
    root[i * kDirEntrySize + 11] = kAttrDirectory;
  }
  return root;
}

TEST(FatMergeNames, UniqueNamesAndTails) {
  std::vector<uint8_t> root = Root(16, {"DATA       ", "DATA(2)    ", "DATA(2~1   "});
  const Common::Utf16String unique = MakeUniqueMergeName(U("Data"), root.data(), 16, Upcase());
  // "Data" matches DATA and "Data (2)" is free (DATA(2) is "DATA(2)", no space).
  EXPECT_EQ(A(unique), "Data (2)");
  ShortName s = MakeShortName(unique);
  ASSERT_TRUE(ApplyNumericTail(s, root.data(), 16, Upcase()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.bytes), 11), "DATA(2~2   ");

  // A volume label does not take a name; a deleted entry does not either.
  root = Root(16, {"DATA       ", "\xE5OTHER     "});
  root[11] = kAttrVolumeLabel;
  EXPECT_EQ(A(MakeUniqueMergeName(U("data"), root.data(), 16, Upcase())), "data");
  EXPECT_EQ(A(MakeUniqueMergeName(U("xOTHER"), root.data(), 16, Upcase())), "xOTHER");

  // The suffix replaces the last one, and the base is cut to fit 255 units.
  std::vector<uint8_t> with_long = Root(32, {"N          "});
  const Common::Utf16String long_name = Common::Utf16String(254, 'n');
  InsertMergedDirectoryEntry(with_long.data(), 32, long_name, 5, 0, Upcase());
  const Common::Utf16String again = MakeUniqueMergeName(long_name, with_long.data(), 32, Upcase());
  EXPECT_EQ(again.size(), 255u);
  EXPECT_EQ(A(again.substr(251)), " (2)");
}

TEST(FatMergeNames, NoSpaceIsAnInternalError) {
  std::vector<uint8_t> root = Root(3, {"A          ", "B          "});
  // "Data (2)"-style names need a long entry and the 8.3 one: only one is free.
  const int code = [&] {
    try {
      InsertMergedDirectoryEntry(root.data(), 3, U("lower"), 9, 0, Upcase());
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
    return 0;
  }();
  EXPECT_EQ(code, resizer::kInternalError);
  std::vector<uint8_t> full = Root(3, {"A          ", "B          "});
  const int dots = [&] {
    try {
      InsertDotEntries(full.data(), 3, 9, 0);
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
    return 0;
  }();
  EXPECT_EQ(dots, resizer::kInternalError);
}

// The root directory of a FAT16 image: its byte offset and entry count.
struct RootArea {
  uint64_t offset;
  uint32_t entries;
};
RootArea FindRoot(const std::string& image) {
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
  const uint32_t sector = Common::Le16(&boot[11]), reserved = Common::Le16(&boot[14]);
  const uint32_t fats = boot[16], root_entries = Common::Le16(&boot[17]), fat_sectors = Common::Le16(&boot[22]);
  return {uint64_t{sector} * (reserved + fats * fat_sectors), root_entries};
}

// Entries inserted into a real root, each naming a directory that mmd made
// (its own entry deleted), pass fsck.fat and list under mtools as expected.
TEST(FatMergeNames, InsertedEntriesAreValidForTheRealTools) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mmd", "mdir"})
    if (!orvik_test::HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("f.img");
  orvik_test::RunToolOk({"mkfs.fat", "-C", "-F", "16", "-i", "12345678", image, "16384"});
  orvik_test::RunToolOk({"mmd", "-i", image, "::DATA", "::t1", "::t2", "::t3", "::t4"});
  const RootArea root_area = FindRoot(image);
  std::vector<uint8_t> root = orvik_test::ReadBytes(image, root_area.offset, size_t{root_area.entries} * 32);
  // Take over the clusters of t1 .. t4 and delete their entries.
  std::vector<uint32_t> clusters;
  for (uint32_t i = 0; i < root_area.entries; ++i) {
    uint8_t* e = &root[size_t{i} * 32];
    if (e[0] == 'T' && e[11] == kAttrDirectory) {
      clusters.push_back(Common::Le16(e + 26));
      e[0] = 0xE5;
    }
  }
  ASSERT_EQ(clusters.size(), 4u);
  const uint32_t dos_time = (46u << 25) | (12u << 21) | (28u << 16) | (10u << 11);
  const Common::Utf16String thirteen = U("abcdefghijklm");
  const std::vector<Common::Utf16String> names = {SanitizeMergeName(U("Data").c_str()),
                                                  SanitizeMergeName(U("CON").c_str()),
                                                  SanitizeMergeName(thirteen.c_str()),
                                                  SanitizeMergeName(U("Data").c_str())};
  for (size_t i = 0; i < names.size(); ++i)
    InsertMergedDirectoryEntry(root.data(), root_area.entries, names[i], clusters[i], dos_time, Upcase());
  orvik_test::WriteBytes(image, root_area.offset, root);

  const orvik_test::ToolResult fsck = orvik_test::RunTool({"fsck.fat", "-n", image});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const std::string listing = orvik_test::RunToolOk({"mdir", "-i", image, "::"});
  for (const char* expected : {"DATA(2~1", "Data (2)", "_CON", "ABCDEF~1", "abcdefghijklm", "DATA(3~1", "Data (3)"})
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
  // Thirteen units take one long-name entry and no terminating zero.
  uint32_t long_entries_before_abc = 0;
  for (uint32_t i = 0; i + 1 < root_area.entries; ++i) {
    const uint8_t* e = &root[size_t{i} * 32];
    if (std::memcmp(e + 32, "ABCDEF~1", 8) == 0) {
      for (const uint8_t* p = e; p >= root.data() && p[11] == kAttrLongName; p -= 32) ++long_entries_before_abc;
    }
  }
  EXPECT_EQ(long_entries_before_abc, 1u);
}

TEST(FatMergeNames, DotEntriesGoFirst) {
  std::vector<uint8_t> root = Root(8, {"FILE    TXT", "SUB        "});
  InsertDotEntries(root.data(), 8, 0x12345, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[0]), 11), ".          ");
  EXPECT_EQ(Common::Le16(&root[20]), 0x1);
  EXPECT_EQ(Common::Le16(&root[26]), 0x2345);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[32]), 11), "..         ");
  EXPECT_EQ(Common::Le16(&root[32 + 26]), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[64]), 11), "FILE    TXT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[96]), 11), "SUB        ");
}

}  // namespace
