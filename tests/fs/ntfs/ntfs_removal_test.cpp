// Removal of unselected files from NTFS volumes: ntfsls, ntfscat, ntfsfix, ntfsresize, ntfsinfo, the full check and a read-only mount as readers.
#include "fs/ntfs/ntfs_index_rewrite.h"
#include "ntfs_listing_support.h"

#include <gtest/gtest.h>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// ntfsls -R paths (directories end in "/"), dot entries left out.
std::set<std::string> LsPaths(const std::string& image) {
  std::set<std::string> out;
  for (const auto& e : NtfsLs(image)) out.insert(e.first + (e.second.directory ? "/" : ""));
  return out;
}

std::set<std::string> MountPaths(const std::string& mnt) {
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(mnt); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().string().substr(mnt.size());
    out.insert(rel + (it->is_directory() ? "/" : ""));
  }
  return out;
}

class NtfsRemovalClusters : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsRemovalClusters, RemovingASelectionLeavesExactlyTheSelectionForEveryReader) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make(GetParam());
  if (HasFatalFailure()) return;
  // A file with one name kept and one name in a directory that goes, and a
  // subdirectory tree that goes whole.
  {
    orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    std::filesystem::create_directories(fx.mnt + "/gone/deeper");
    ntfs_test::WriteFile(fx.mnt + "/gone/deeper/x", 9000, 11);
    ntfs_test::WriteFile(fx.mnt + "/sub/twin", 8000, 12);
    ASSERT_EQ(link((fx.mnt + "/sub/twin").c_str(), (fx.mnt + "/gone/twin2").c_str()), 0);
  }
  const std::map<std::string, ToolEntry> before = NtfsLs(fx.image);
  // Keep: everything but /gone, and every odd file of /many (its index is rebuilt).
  auto decide = [](const std::string& path) {
    if (path == "/gone") return 3;
    const std::string many = "/many/file_with_a_long_name_";
    if (path.rfind(many, 0) == 0) return std::stoi(path.substr(many.size())) % 2 == 1 ? 0 : 3;
    return 1;
  };
  ntfs_test::Opened o = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  Collector c;
  c.answer = decide;
  ASSERT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&c, 0, false); }), 0);
  std::set<std::string> expected;
  for (const auto& e : before)
    if (decide(e.first) != 3 && e.first.rfind("/gone", 0) != 0) expected.insert(e.first + (e.second.directory ? "/" : ""));
  Bitmap selection;
  o.processor->GetExcludedBitmap(selection);
  // The kept files' contents, through ntfscat.
  std::map<std::string, std::string> contents;
  for (const char* f : {"/sub/twin", "/sub/keep", "/Dir/LongFileName.txt", "/many/file_with_a_long_name_1", "/comp/c1"})
    contents[f] = orvik_test::RunToolOk({"ntfscat", "-f", fx.image, f});

  {
    ntfs_test::Opened w = Place(fx.image, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
    w.processor->SetFileFilter(&selection);
    ASSERT_EQ(CodeOf([&] { w.processor->RemoveUnselectedFiles(); }), 0);
  }
  EXPECT_EQ(LsPaths(fx.image), expected);
  for (const auto& e : contents) EXPECT_EQ(orvik_test::RunToolOk({"ntfscat", "-f", fx.image, e.first}), e.second) << e.first;
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", fx.image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  const orvik_test::ToolResult resize = orvik_test::RunTool({"ntfsresize", "-i", "-f", fx.image});
  EXPECT_EQ(resize.status, 0) << resize.out << resize.err;
  // The library's own full check: indexes, bitmaps and records agree.
  {
    ntfs_test::Opened q = Place(fx.image);
    ASSERT_EQ(CodeOf([&] { q.processor->ReadSuperblock(); }), 0);
    EXPECT_EQ(CodeOf([&] { q.processor->ReadControlStructures(0, nullptr); }), 0);
    EXPECT_EQ(q.processor->volume_flags() & 0x8, 0u) << "no cluster left owned by nothing";
  }
  // The hard-linked file keeps one name and one link.
  const std::string info = orvik_test::RunToolOk({"ntfsinfo", "-f", "-F", "/sub/twin", fx.image});
  size_t names = 0;
  for (size_t at = info.find("Dumping attribute $FILE_NAME"); at != std::string::npos;
       at = info.find("Dumping attribute $FILE_NAME", at + 1))
    ++names;
  EXPECT_EQ(names, 1u) << info;
  EXPECT_EQ(ntfs_test::NumberAfter(info, "Number of Hard Links:"), 1) << info;
  // And the mount, the final reader.
  orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  std::set<std::string> mounted = MountPaths(fx.mnt);
  EXPECT_EQ(mounted, expected);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsRemovalClusters, ::testing::Values(512u, 4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return std::to_string(i.param); });

}  // namespace

namespace {

using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// /many's record number, through the listing.
uint32_t RecordOf(NTFSProcessor& p, const std::string& wanted) {
  struct Finder final : FileTraversalCallback {
    std::string wanted;
    uint64_t id = 0;
    int Visit(const BackupFileInfo* info) override {
      auto* e = const_cast<BackupFileInfo*>(info);
      if (Utf8(e->get_path()) == wanted) id = e->get_file_id();
      return 1;
    }
  } finder;
  finder.wanted = wanted;
  p.SetFileTraversal(&finder, 0, false);
  return static_cast<uint32_t>(finder.id & 0xFFFFFFFFFFFFull);
}

TEST(NtfsRemoval, AnIndexKeepingEveryEntryIsNotTouchedAndOneLosingEveryEntryShrinksToItsRoot) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  const uint8_t i30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
  {
    // Everything selected: nothing to rewrite, nothing written.
    const std::string before = orvik_test::Md5OfFile(fx.image);
    ntfs_test::Opened w = Place(fx.image, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
    const uint32_t many = RecordOf(*w.processor, "/many");
    ASSERT_NE(many, 0u);
    FileRecord record(*w.processor, false);
    record.Load(many, nullptr);
    AttrListContext view(record);
    bool rewritten = true;
    ASSERT_EQ(CodeOf([&] { rewritten = w.processor->RewriteIndex(view, i30, 4, FileNameIndexKey); }), 0);
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(orvik_test::Md5OfFile(fx.image), before);
  }
  // /many kept, all its files dropped: its index becomes a root holding only
  // its end entry; the allocation stays, with no block in use.
  ntfs_test::Opened o = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  Collector c;
  c.answer = [](const std::string& path) { return path.rfind("/many/", 0) == 0 ? 3 : 1; };
  ASSERT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&c, 0, false); }), 0);
  Bitmap selection;
  o.processor->GetExcludedBitmap(selection);
  {
    ntfs_test::Opened w = Place(fx.image, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
    w.processor->SetFileFilter(&selection);
    ASSERT_EQ(CodeOf([&] { w.processor->RemoveUnselectedFiles(); }), 0);
  }
  ntfs_test::Opened q = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { q.processor->ReadSuperblock(); q.processor->ReadControlStructures(0, nullptr); }), 0);
  const uint32_t many = RecordOf(*q.processor, "/many");
  FileRecord record(*q.processor, false);
  record.Load(many, nullptr);
  const uint8_t* root = record.FindAttr(kAttrIndexRoot, 0, i30, 4);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(q.processor->CheckIndexRoot(root), 0u) << "no subnode left";
  const IndexNodeHeaderView h(IndexRootView(AttributeView(root).value()).node_header());
  EXPECT_EQ(h.bytes_in_use(), 16u + 16u) << "node header and end entry";
  EXPECT_EQ(orvik_test::RunTool({"ntfsfix", "-n", fx.image}).status, 0);
  orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::filesystem::is_empty(fx.mnt + "/many"));
  EXPECT_TRUE(std::filesystem::exists(fx.mnt + "/sub/keep"));
}

}  // namespace
