// FAT directory walks: the cluster fill a whole-tree walk (a resize source's read) records, and the filter's walk
// that deletes the entries of left-out files and writes their directories back.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/files/entry_info.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using namespace resizer;
using orvik_test::ReadBytes;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

uint32_t Le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }

// The first cluster index (number - 2) of the 8.3 entry `name11` in the
// directory bytes `dir`, or -1.
int64_t FirstClusterIn(const std::vector<uint8_t>& dir, const char* name11) {
  for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
    if (dir[at] == 0) break;
    if (std::memcmp(&dir[at], name11, 11) == 0) return int64_t{Le16(&dir[at + 26]) | Le16(&dir[at + 20]) << 16} - 2;
  }
  return -1;
}

// A tree with files of known sector counts and a directory SUB of 70 empty
// files: 72 entries, 2,304 bytes, 5 sectors of 512 bytes.
void MakeFillTree(const std::string& root) {
  RunToolOk({"mkdir", "-p", root + "/SUB"});
  orvik_test::WriteSeededFile(root + "/A.BIN", 5000, 1);  // 10 sectors
  orvik_test::WriteSeededFile(root + "/B.BIN", 4097, 2);  // 9 sectors
  orvik_test::WriteSeededFile(root + "/C.BIN", 1, 3);     // 1 sector
  for (int i = 0; i < 70; ++i) orvik_test::WriteSeededFile(root + "/SUB/F" + std::to_string(i), 0, 4);
}

// The fill of each cluster of a chain from its first cluster, in chain order.
std::vector<uint32_t> FillsOf(FATProcessor& p, uint32_t first_cluster) {
  std::vector<uint32_t> fills;
  uint32_t t = p.table().IndexOf(first_cluster);
  for (uint32_t steps = 0; steps < 64; ++steps) {
    fills.push_back(p.walks().ClusterFill(t));
    const int32_t v = p.table().Value(t);
    if (v < 0) break;
    t = static_cast<uint32_t>(v);
  }
  return fills;
}

// A whole-tree walk: files record used sectors - 1 per cluster; a directory records the
// digits of its sectors - 1 in base sectors-per-cluster; with 1-sector
// clusters a directory sets the fill bits of all but its last sector.
TEST(FatScanModes, SourceReadRecordsClusterFill) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree");
  MakeFillTree(tree);
  struct Case {
    int bits;
    uint64_t kib;
    const char* spc;
    std::vector<uint32_t> a, b, c, sub;
  };
  const Case cases[] = {
      // 4-sector clusters: A 4+4+2, B 4+4+1, C 1; SUB 5 sectors: 4 = digits 0, 1.
      {16, 20000, "4", {3, 3, 1}, {3, 3, 0}, {0}, {0, 1}},
      // 2-sector clusters: A 5 x 2, B 4 x 2 + 1, C 1; SUB 5 sectors in 3 clusters: 4 = digits 0, 0, 1.
      {12, 3000, "2", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 0}, {0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("FAT" + std::to_string(c.bits) + " spc " + c.spc);
    const std::string image = dir.Join("fill" + std::to_string(c.bits) + ".img");
    std::remove(image.c_str());
    RunToolOk({"mkfs.fat", "-C", "-F", std::to_string(c.bits), "-s", c.spc, image, std::to_string(c.kib)});
    RunToolOk({"mcopy", "-s", "-i", image, tree + "/A.BIN", tree + "/B.BIN", tree + "/C.BIN", tree + "/SUB", "::/"});
    fat_test::OpenVolume v = fat_test::Open(image, 512, false);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    const std::vector<uint8_t> boot = ReadBytes(image, 0, 512);
    const uint64_t root_at = (Le16(&boot[14]) + uint64_t{boot[16]} * Le16(&boot[22])) * 512;
    const std::vector<uint8_t> root = ReadBytes(image, root_at, Le16(&boot[17]) * 32);
    const int64_t a = FirstClusterIn(root, "A       BIN"), b = FirstClusterIn(root, "B       BIN"),
                  cc = FirstClusterIn(root, "C       BIN"), sub = FirstClusterIn(root, "SUB        ");
    ASSERT_TRUE(a >= 0 && b >= 0 && cc >= 0 && sub >= 0);
    EXPECT_EQ(FillsOf(*v.processor, static_cast<uint32_t>(a)), c.a);
    EXPECT_EQ(FillsOf(*v.processor, static_cast<uint32_t>(b)), c.b);
    EXPECT_EQ(FillsOf(*v.processor, static_cast<uint32_t>(cc)), c.c);
    std::vector<uint32_t> sub_fills = FillsOf(*v.processor, static_cast<uint32_t>(sub));
    sub_fills.resize(c.sub.size());
    EXPECT_EQ(sub_fills, c.sub);
  }
  // 1-sector clusters (FAT32): SUB's first 4 clusters carry the fill bit.
  const std::string image = dir.Join("fill32.img");
  RunToolOk({"mkfs.fat", "-C", "-F", "32", "-s", "1", image, "70000"});
  RunToolOk({"mcopy", "-s", "-i", image, tree + "/SUB", "::/"});
  fat_test::OpenVolume v = fat_test::Open(image, 512, true);
  v.processor->ReadSuperblock();
  v.processor->ReadControlStructures(0, nullptr);
  const std::vector<uint8_t> boot = ReadBytes(image, 0, 512);
  const uint64_t data = Le16(&boot[14]) + uint64_t{boot[16]} * (Le16(&boot[36]) | Le16(&boot[38]) << 16);
  const uint32_t root_cluster = Le16(&boot[44]) | Le16(&boot[46]) << 16;
  const int64_t sub = FirstClusterIn(ReadBytes(image, (data + root_cluster - 2) * 512, 512), "SUB        ");
  ASSERT_GE(sub, 0);
  std::vector<bool> bits;
  uint32_t t = v.processor->table().IndexOf(static_cast<uint32_t>(sub));
  for (int i = 0; i < 5; ++i) {
    bits.push_back(v.processor->walks().DirectoryFill(t));
    const int32_t next = v.processor->table().Value(t);
    if (next < 0) break;
    t = static_cast<uint32_t>(next);
  }
  EXPECT_EQ(bits, (std::vector<bool>{true, true, true, true, false}));
}

// Leaves out the entries whose long or short name is in `names` (code 3).
class LeaveOut final : public FileTraversalCallback {
 public:
  explicit LeaveOut(std::set<std::string> names) : names_(std::move(names)) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    std::string name;
    for (const unsigned short* p = e->get_name(); *p != 0; ++p) name += static_cast<char>(*p);
    return names_.count(name) != 0 ? 3 : 1;
  }

 private:
  std::set<std::string> names_;
};

std::set<std::string> MdirPaths(const std::string& image) {
  std::set<std::string> paths;
  std::istringstream in(RunToolOk({"mdir", "-/", "-a", "-b", "-i", image, "::/"}));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("::", 0) == 0) paths.insert(line.substr(2));
  return paths;
}

// The filter's walk on a written volume: the left-out files' entries and long-name
// entries are deleted on disk (fixed root, FAT32 root and subdirectories),
// every kept file reads back unchanged, and fsck.fat finds only the
// left-out clusters still allocated (the FAT write comes after this scan).
// Every walk but the filter's only reads: the root-only count, the check,
// the listing with its selection and digests, the incremental hashes and
// bitmap write no sector, and the image keeps every byte.
TEST(FatScanModes, WalksOtherThanTheFilterWriteNothing) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree");
  fat_test::MakeTree(tree, 2048, 512);
  for (int bits : {16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    const std::string image = dir.Join("ro_" + std::to_string(bits) + ".img");
    fat_test::MakeVolume(image, bits == 32 ? 70000 : 20000, {"-F", std::to_string(bits), "-s", bits == 32 ? "1" : "4"}, tree);
    const std::string before = orvik_test::Md5OfFile(image);
    {
      fat_test::OpenVolume v = fat_test::Open(image, 512, bits == 32, true);
      ASSERT_NE(v.processor, nullptr);
      FATProcessor* p = v.processor.get();
      p->ReadSuperblock();
      p->SetExcludeSwapFiles(true);
      Bitmap used;
      p->ReadControlStructures(1, nullptr);
      p->GetBitmap(used);
      p->ReadControlStructures(0, nullptr);
      p->GetBitmap(used);
      EXPECT_NE(used.CountSet(0, used.End()), 0u);
      LeaveOut visitor({"two.bin"});
      p->SetFileTraversal(&visitor, 0, true);
      Bitmap records, changed, incremental;
      AlignedBuffer digests;
      p->CalculateIncrementalHashes(records, digests, changed);
      EXPECT_NE(records.CountSet(0, records.End()), 0u);
      p->GetIncrementalBitmap(incremental);
      EXPECT_EQ(p->sectors_written(), 0u);
    }
    EXPECT_EQ(orvik_test::Md5OfFile(image), before);
  }
}

TEST(FatScanModes, FilteredScanDeletesLeftOutEntries) {
  ScratchDir dir;
  const std::string tree = dir.Join("tree");
  fat_test::MakeTree(tree, 2048, 512);
  const std::set<std::string> gone = {"A long file name.text", "two.bin", "empty dir", "WIN386.SWP"};
  for (int bits : {16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    const std::string image = dir.Join("m4_" + std::to_string(bits) + ".img");
    fat_test::MakeVolume(image, bits == 32 ? 70000 : 20000, {"-F", std::to_string(bits), "-s", bits == 32 ? "1" : "4"}, tree);
    const std::set<std::string> before = MdirPaths(image);
    {
      fat_test::OpenVolume v = fat_test::Open(image, 512, bits == 32, true);
      ASSERT_NE(v.processor, nullptr);
      FATProcessor* p = v.processor.get();
      p->ReadSuperblock();
      p->ReadControlStructures(1, nullptr);
      LeaveOut visitor(gone);
      p->SetFileTraversal(&visitor, 0, false);
      PartitionInformation listed{}, filtered{};
      p->GetPartitionInformation(listed);
      p->walks().RemoveFilteredEntries(p->volume());
      p->GetPartitionInformation(filtered);
      EXPECT_LT(filtered.file_count, listed.file_count);
    }
    std::set<std::string> expected;
    for (const std::string& path : before) {
      bool keep = true;
      for (const std::string& g : gone)
        if (path == "/" + g || path.rfind("/" + g + "/", 0) == 0 || path.find("/" + g) != std::string::npos)
          keep = false;
      if (keep) expected.insert(path);
    }
    EXPECT_EQ(MdirPaths(image), expected);
    // Kept files: the same bytes as the source tree.
    const std::string out = dir.Join("out" + std::to_string(bits));
    RunToolOk({"mkdir", "-p", out});
    RunToolOk({"mcopy", "-s", "-n", "-i", image, "::/Docs", "::/README.TXT", out});
    EXPECT_EQ(RunTool({"cmp", tree + "/README.TXT", out + "/README.TXT"}).status, 0);
    EXPECT_EQ(RunTool({"cmp", tree + "/Docs/one.bin", out + "/Docs/one.bin"}).status, 0);
    EXPECT_EQ(RunTool({"cmp", tree + "/Docs/Deep Folder/leaf/nested.dat", out + "/Docs/Deep Folder/leaf/nested.dat"})
                  .status,
              0);
    // fsck.fat: nothing but the left-out clusters, still allocated in the
    // FAT, and the free count that follows from them.
    const orvik_test::ToolResult r = RunTool({"fsck.fat", "-n", image});
    const uint64_t cb = bits == 32 ? 512 : 2048;
    auto clusters = [cb](uint64_t bytes) { return (bytes + cb - 1) / cb; };
    const uint64_t left_out = clusters(5000) + clusters(2 * 2048) + 1 + clusters(2 * 2048 + 1);
    EXPECT_NE(r.out.find("Reclaimed " + std::to_string(left_out) + " unused clusters"), std::string::npos) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      const bool known = line.empty() || line.rfind("fsck.fat", 0) == 0 || line.rfind("Reclaimed", 0) == 0 ||
                         line.rfind("Free cluster summary", 0) == 0 || line.find("Auto-correcting") != std::string::npos ||
                         line.rfind("Leaving filesystem unchanged", 0) == 0 || line.rfind(image, 0) == 0;
      EXPECT_TRUE(known) << line;
    }
  }
}

}  // namespace
