// Damaged FAT16 volumes: differing copies, cross-links, short, long and looping chains, orphan long names, unsafe
// names, and the listing, selection and hashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "foundation/files/entry_info.h"
#include "fs/fat/fat_structures.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using fat_test::Open;
using orvik_test::ReadBytes;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using orvik_test::WriteBytes;

// FAT16, 512-byte sectors, 1-sector clusters, 1 reserved sector, 2 FATs, 512
// root entries: FAT 0 at sector 1, then FAT 1, then the root. A.BIN takes
// clusters 2-4, B.BIN 5-6. The offsets are taken from the boot sector.
uint64_t kFat0 = 512, kFat1, kRoot;

struct Volume {
  ScratchDir dir;
  std::string image = dir.Join("v.img");
  Volume() {
    orvik_test::WriteSeededFile(dir.Join("A.BIN"), 1536, 1);
    orvik_test::WriteSeededFile(dir.Join("B.BIN"), 1024, 2);
    RunToolOk(
        {"mkfs.fat", "-C", "-F", "16", "-s", "1", "-R", "1", "-f", "2", "-r", "512", "-i", "1234ABCD", image, "10000"});
    const std::vector<uint8_t> boot = ReadBytes(image, 0, 512);
    const uint64_t spf = Common::Le16(boot.data() + 22);
    kFat1 = kFat0 + spf * 512;
    kRoot = kFat0 + 2 * spf * 512;
    RunToolOk({"mcopy", "-m", "-i", image, dir.Join("A.BIN"), dir.Join("B.BIN"), "::/"});
  }
  void Put16(uint64_t at, uint16_t v) {
    std::vector<uint8_t> b(2);
    Common::PutLe16(b.data(), v);
    WriteBytes(image, at, b);
  }
  void SetFat(uint32_t cluster, uint16_t v) {
    Put16(kFat0 + cluster * 2, v);
    Put16(kFat1 + cluster * 2, v);
  }
  // Reads the volume; the error code, 0 on success, and the flags word.
  int Read(uint32_t* flags = nullptr) {
    fat_test::OpenVolume v = Open(image, 512, false);
    try {
      v.processor->ReadSuperblock();
      v.processor->ReadControlStructures(0, nullptr);
    } catch (const Common::Error& e) {
      return e.GetCode();
    }
    if (flags != nullptr) *flags = v.processor->flags();
    return 0;
  }
};

TEST(FatDamage, EachDamageGivesItsFlagOrError) {
  struct Case {
    const char* name;
    void (*damage)(Volume&);
    int code;
    uint32_t flag;
  };
  const Case cases[] = {
      {"none", [](Volume&) {}, 0, 0},
      {"second FAT differs", [](Volume& v) { v.Put16(kFat1 + 20 * 2, 0xFFFF); }, 0, 0x2},
      {"cross-link", [](Volume& v) { v.Put16(kRoot + 32 + 26, 3); }, resizer::kCorruptFATCode, 0},
      {"short chain", [](Volume& v) { v.SetFat(3, 0xFFFF); }, resizer::kInvalidFileSizeCode, 0},
      {"long chain", [](Volume& v) { v.Put16(kRoot + 28, 1000); }, 0, 0x1},
      {"looping chain", [](Volume& v) { v.SetFat(3, 2); }, resizer::kCorruptFATCode, 0},
      {"chain into a free cluster", [](Volume& v) { v.SetFat(3, 30); }, resizer::kCorruptFATCode, 0},
      {"cluster past the table", [](Volume& v) { v.Put16(kRoot + 26, 0xFFF0); }, resizer::kCorruptDirectoryCode, 0},
      {"orphan long name",
       [](Volume& v) {
         std::vector<uint8_t> e(32, 0);
         e[0] = 0x41, e[1] = 'x', e[11] = 0x0F, e[13] = 0x99;
         WriteBytes(v.image, kRoot + 2 * 32, e);
       },
       0, 0x4},
  };
  for (const Case& c : cases) {
    Volume v;
    c.damage(v);
    uint32_t flags = 0;
    EXPECT_EQ(v.Read(&flags), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(flags & 0x7, c.flag) << c.name;
    }
  }
}

// Collects every entry; answers `code` for all of them.
class Collect final : public resizer::FileTraversalCallback {
 public:
  explicit Collect(int code) : code_(code) {}
  int Visit(const BackupFileInfo* entry) override {
    auto* e = const_cast<BackupFileInfo*>(entry);
    std::string path;
    for (const unsigned short* p = e->get_path(); *p != 0; ++p) path += static_cast<char>(*p);
    paths.insert(path + (e->get_type() == 128 ? "/" : ""));
    sizes[path] = e->get_size();
    times[path] = e->get_modification_time();
    return code_;
  }
  std::set<std::string> paths;
  std::map<std::string, uint64_t> sizes;
  std::map<std::string, int64_t> times;

 private:
  int code_;
};

TEST(FatListing, ListingEqualsMdirAndTimesAreLocal) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  fat_test::MakeTree(tree, 4096, 512);
  RunToolOk({"touch", "-d", "2021-07-04 13:14:16", tree + "/README.TXT"});
  fat_test::MakeVolume(image, 300000, {"-F", "32", "-s", "8"}, tree);
  Collect all(1);
  fat_test::OpenVolume v = Open(image, 512, true);
  v.processor->ReadSuperblock();
  v.processor->SetFileTraversal(&all, 7, false);
  std::set<std::string> mdir;
  std::string out = RunToolOk({"mdir", "-/", "-a", "-b", "-i", image, "::/"});
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl - at);
    if (line.rfind("::", 0) == 0) mdir.insert(line.substr(2));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  EXPECT_EQ(all.paths, mdir);
  EXPECT_EQ(all.sizes["/Docs/Deep Folder/leaf/nested.dat"], 70000u);
  EXPECT_EQ(all.times["/README.TXT"], int64_t{1625418856} * 1000);
  // Everything selected: the bitmap holds every used cluster.
  Bitmap used;
  v.processor->GetBitmap(used);
  EXPECT_EQ(used.CountSet(0, used.End()), v.processor->table().used_count());
  unsetenv("TZ");
  tzset();
}

TEST(FatListing, TraversalAfterHashesStillWalksAndSelects) {
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  fat_test::MakeTree(tree, 2048, 512);
  fat_test::MakeVolume(image, 20000, {"-F", "16", "-s", "4"}, tree);
  fat_test::OpenVolume v = Open(image, 512, false);
  v.processor->ReadSuperblock();
  Bitmap changed, records;
  AlignedBuffer digests;
  v.processor->CalculateIncrementalHashes(records, digests, changed);
  Collect none(0);
  v.processor->SetFileTraversal(&none, 0, true);
  EXPECT_FALSE(none.paths.empty());
  Bitmap used;
  v.processor->GetBitmap(used);
  // Top-level entries selected without descending: the root's files only.
  EXPECT_GT(used.CountSet(0, used.End()), 0u);
  EXPECT_LT(used.CountSet(0, used.End()), v.processor->table().used_count());
}

TEST(FatListing, UnsafeNamesAreRefused) {
  struct Case {
    const char* name;
    uint8_t short_name[11];
    uint16_t long_unit;  // 0: no long name
  };
  const Case cases[] = {
      {"dot short name", {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0},
      {"dot-dot short name", {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0},
      {"slash in short name", {'A', '/', 'B', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}, 0},
      {"slash in long name", {'A', 'B', ' ', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}, '/'},
  };
  for (const Case& c : cases) {
    Volume v;
    // Rename B.BIN (root entry 1, after A.BIN's entry 0).
    std::vector<uint8_t> entry = ReadBytes(v.image, kRoot + 32, 32);
    std::memcpy(entry.data(), c.short_name, 11);
    std::vector<uint8_t> run;
    if (c.long_unit != 0) {
      std::vector<uint8_t> ln(32, 0xFF);
      ln[0] = 0x41, ln[11] = 0x0F, ln[12] = 0, ln[26] = ln[27] = 0;
      ln[13] = resizer::fat::ShortNameChecksum(c.short_name);
      Common::PutLe16(ln.data() + 1, 'x');
      Common::PutLe16(ln.data() + 3, c.long_unit);
      Common::PutLe16(ln.data() + 5, 0);
      run = ln;
    }
    run.insert(run.end(), entry.begin(), entry.end());
    WriteBytes(v.image, kRoot + 32, run);
    fat_test::OpenVolume p = Open(v.image, 512, false);
    p.processor->ReadSuperblock();
    Collect all(1);
    int code = 0;
    try {
      p.processor->SetFileTraversal(&all, 0, false);
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, resizer::kCorruptDirectoryCode) << c.name;
  }
}

TEST(FatHashes, AccessDateLeavesDigestsAndNewContentsChangeThem) {
  Volume v;
  auto hashes = [&](Bitmap& records, AlignedBuffer& digests) {
    fat_test::OpenVolume p = Open(v.image, 512, false);
    p.processor->ReadSuperblock();
    Bitmap changed;
    p.processor->CalculateIncrementalHashes(records, digests, changed);
    return changed.CountSet(0, changed.End());
  };
  Bitmap records;
  AlignedBuffer digests;
  EXPECT_EQ(hashes(records, digests), 5u);  // every cluster of both files is new
  EXPECT_EQ(hashes(records, digests), 0u);
  v.Put16(kRoot + 18, 0x5321);  // A.BIN's access date only
  EXPECT_EQ(hashes(records, digests), 0u);
  // The digest covers the entry (without its access date) and the chain:
  // new contents come with a new write time.
  orvik_test::WriteSeededFile(v.dir.Join("B.BIN"), 1024, 77);
  RunToolOk({"touch", "-d", "2030-01-02 03:04:06", v.dir.Join("B.BIN")});
  RunToolOk({"mcopy", "-o", "-m", "-i", v.image, v.dir.Join("B.BIN"), "::/B.BIN"});
  EXPECT_GE(hashes(records, digests), 2u);
}

}  // namespace
