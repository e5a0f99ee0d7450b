// The NTFS file listing, selection, excluded page files and index traversal on volumes filled through ntfs-3g, against ntfsls and the mount.
#include "ntfs_listing_support.h"

#include "fs/ntfs/ntfs_file_list.h"

#include <gtest/gtest.h>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

TEST(NtfsListing, ListingMatchesNtfslsWithShortNamesSignedTimesAndOwnRecordValues) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  ntfs_test::Opened o = Place(fx.image);
  NTFSProcessor& p = *o.processor;
  ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0);
  Collector c;
  ASSERT_EQ(CodeOf([&] { p.SetFileTraversal(&c, 7, false); }), 0);
  const auto tool = NtfsLs(fx.image);
  // Every ntfsls entry is offered once, with its size and directory flag;
  // times agree except for the file whose times changed after creation (the
  // index copy ntfsls prints is stale there; the listing gives the record's).
  std::set<std::string> listed;
  for (const auto& s : c.seen)
    if (s.first.rfind("/$Extend", 0) != 0) listed.insert(s.first);
  std::set<std::string> expected;
  for (const auto& t : tool) expected.insert(t.first);
  EXPECT_EQ(listed, expected);
  for (const auto& t : tool) {
    auto it = c.seen.find(t.first);
    if (it == c.seen.end()) continue;
    EXPECT_EQ(it->second.type == kEntryDirectory, t.second.directory) << t.first;
    if (!t.second.directory) {
      EXPECT_EQ(it->second.size, t.second.size) << t.first;
    }
    if (t.first != "/old") {
      EXPECT_EQ(ToolTime(it->second.mtime), t.second.time) << t.first;
    }
  }
  // The long name is offered once, with its DOS name; the DOS entry alone never.
  EXPECT_EQ(c.seen["/Dir/LongFileName.txt"].short_name, "LONGFI~1.TXT");
  EXPECT_EQ(c.seen.count("/Dir/LONGFI~1.TXT"), 0u);
  EXPECT_EQ(c.seen["/Dir/LongFileName.txt"].links, 3u) << "two links and the DOS name";
  // Before 1970: a negative time from the record, as the mount shows it.
  EXPECT_LT(c.seen["/old"].mtime, 0);
  EXPECT_EQ(c.seen["/old"].mtime, fx.old_mtime_ms);
  // Depth-first: a directory's content follows the directory.
  const auto at = [&](const std::string& s) { return std::find(c.order.begin(), c.order.end(), s) - c.order.begin(); };
  EXPECT_LT(at("/Dir"), at("/Dir/Inner"));
  EXPECT_LT(at("/Dir/Inner"), at("/Dir/Inner/deep"));
  // The full check passes on the same volume (compressed directory included).
  ntfs_test::Opened q = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { q.processor->ReadSuperblock(); }), 0);
  ASSERT_EQ(CodeOf([&] { q.processor->ReadControlStructures(0, nullptr); }), 0);
  EXPECT_EQ(q.processor->volume_flags() & 0x20, 0u);
  if (!fx.compressed) std::printf("note: ntfs-3g refused the compressed directory flag\n");
}

TEST(NtfsListing, PageFilesAreLeftOutOnlyInTheRootAndLeaveTheUsedBitmap) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  ntfs_test::Opened o = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  o.processor->SetExcludeSwapFiles(true);
  Collector c;
  ASSERT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&c, 0, false); }), 0);
  EXPECT_EQ(c.seen.count("/pagefile.sys"), 0u);
  EXPECT_EQ(c.seen.count("/hiberfil.sys"), 0u);
  EXPECT_EQ(c.seen.count("/sub/pagefile.sys"), 1u);

  // The used clusters lose the root's page and hibernation files (16 + 8
  // clusters of 4 KiB), the counters keep them.
  auto used = [&](bool exclude, uint32_t& req0) {
    ntfs_test::Opened v = Place(fx.image);
    v.processor->ReadSuperblock();
    v.processor->SetExcludeSwapFiles(exclude);
    v.processor->ReadControlStructures(0, nullptr);
    req0 = v.processor->tally().req_blocks[0];
    return v.processor->used_clusters().CountSet(0, v.processor->block_count());
  };
  uint32_t req_with = 0, req_without = 0;
  const uint32_t with = used(false, req_with), without = used(true, req_without);
  EXPECT_EQ(with - without, 16u + 8u);
  EXPECT_EQ(req_with, req_without);
  ntfs_test::Opened v = Place(fx.image);
  v.processor->ReadSuperblock();
  v.processor->SetExcludeSwapFiles(true);
  std::unique_ptr<NtfsFileList> list;
  NTFSProcessor& p = *v.processor;
  ASSERT_EQ(CodeOf([&] { p.LoadMFT(); list = BuildExcludedFileList(p.records(), p.selection()); }), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 2u);
}

TEST(NtfsListing, SelectionRoundTripsThroughTheFilterAndNarrowsTheUsedClusters) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  // /sub answered 4 and everything in it 3 but /sub/keep; /many left out.
  ntfs_test::Opened o = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  Collector c;
  c.answer = [](const std::string& path) {
    if (path == "/sub") return 4;
    if (path == "/sub/keep") return 0;
    if (path.rfind("/sub/", 0) == 0 || path == "/many") return 3;
    return 1;
  };
  ASSERT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&c, 0, false); }), 0);
  EXPECT_EQ(c.seen.count("/many/file_with_a_long_name_1"), 0u);
  Bitmap selection;
  o.processor->GetExcludedBitmap(selection);
  ASSERT_EQ(selection.End(), o.processor->records().record_count());
  EXPECT_EQ(selection.CountSet(0, 16), 16u);

  // Fed back: the same bitmap comes out, and only the selection is offered.
  ntfs_test::Opened f = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { f.processor->ReadSuperblock(); }), 0);
  f.processor->SetFileFilter(&selection);
  Collector again;
  ASSERT_EQ(CodeOf([&] { f.processor->SetFileTraversal(&again, 0, false); }), 0);
  EXPECT_EQ(again.seen.count("/sub"), 1u);
  EXPECT_EQ(again.seen.count("/sub/keep"), 1u);
  EXPECT_EQ(again.seen.count("/sub/hl"), 1u) << "its record is selected through /Dir";
  EXPECT_EQ(again.seen.count("/many"), 0u);
  Bitmap back;
  f.processor->GetExcludedBitmap(back);
  ASSERT_EQ(back.End(), selection.End());
  EXPECT_EQ(std::memcmp(back.Data(), selection.Data(), (selection.End() + 7) / 8), 0);

  // The full check with the filter: fewer used clusters, no leak flag.
  ntfs_test::Opened all = Place(fx.image), some = Place(fx.image);
  all.processor->ReadSuperblock();
  some.processor->ReadSuperblock();
  some.processor->SetFileFilter(&selection);
  ASSERT_EQ(CodeOf([&] { all.processor->ReadControlStructures(0, nullptr); }), 0);
  ASSERT_EQ(CodeOf([&] { some.processor->ReadControlStructures(0, nullptr); }), 0);
  EXPECT_LT(some.processor->used_clusters().CountSet(0, some.processor->block_count()),
            all.processor->used_clusters().CountSet(0, all.processor->block_count()));
  EXPECT_EQ(some.processor->volume_flags() & 0x8, 0u);
}

TEST(NtfsListing, UnsafeNamesAndBadDecisionsAreRefused) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  {
    ntfs_test::Opened o = Place(fx.image);
    o.processor->ReadSuperblock();
    Collector c;
    c.answer = [](const std::string&) { return 9; };
    EXPECT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&c, 0, false); }), kCanceledCode);
  }
  // "keep" becomes "k/ep" wherever the name is stored (index entry and record).
  std::fstream f(fx.image, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string needle("k\0e\0e\0p\0", 8);
  size_t hits = 0;
  for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1), ++hits) {
    f.seekp(static_cast<std::streamoff>(at + 2));
    f.write("/", 1);
  }
  f.close();
  ASSERT_GT(hits, 0u);
  ntfs_test::Opened o = Place(fx.image);
  o.processor->ReadSuperblock();
  Collector c;
  EXPECT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&c, 0, false); }), kCorruptIndexCode);
}

// Counts every entry of the root and of /many through the traversal.
class CountingTraverser final : public NtfsIndexVisitor {
 public:
  uint32_t entries = 0, root_entries = 0, batches = 0, attributes = 0;
  std::vector<uint32_t> vcns;
  void VisitEntry(uint32_t vcn, const uint8_t* entry) override {
    ++entries;
    if (vcn == 0xFFFFFFFFu) ++root_entries;
    if (vcns.empty() || vcns.back() != vcn) vcns.push_back(vcn);
    (void)entry;
  }
  void FinishBatch() override { ++batches; }
  void VisitAttribute(resizer::ntfs::AttributeView) override { ++attributes; }
};

TEST(NtfsListing, TraversalVisitsRootThenBlocksInOrder) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  ntfs_test::Opened o = Place(fx.image);
  NTFSProcessor& p = *o.processor;
  ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); p.LoadMFT(); }), 0);
  // Find /many through the listing's file id.
  Collector c;
  ASSERT_EQ(CodeOf([&] { p.SetFileTraversal(&c, 0, false); }), 0);
  ntfs_test::Opened q = Place(fx.image);
  q.processor->ReadSuperblock();
  q.processor->LoadMFT();
  uint32_t many = 0;
  {
    struct Finder final : FileTraversalCallback {
      uint64_t id = 0;
      int Visit(const BackupFileInfo* info) override {
        auto* e = const_cast<BackupFileInfo*>(info);
        if (Utf8(e->get_path()) == "/many") id = e->get_file_id();
        return 1;
      }
    } finder;
    q.processor->SetFileTraversal(&finder, 0, false);
    many = static_cast<uint32_t>(finder.id & 0xFFFFFFFFFFFFull);
  }
  ASSERT_NE(many, 0u);
  const uint8_t i30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
  FileRecord record(q.processor->records(), false);
  record.Load(many, nullptr);
  AttrListContext view(record);
  CountingTraverser t;
  ASSERT_EQ(CodeOf([&] { NtfsIndexWalk(q.processor->records()).Run(view, i30, 4, t); }), 0);
  EXPECT_EQ(t.attributes, 3u) << "root, allocation and bitmap";
  // 300 names plus one DOS name each would be 600; ntfs-3g makes POSIX names only.
  uint32_t ends = static_cast<uint32_t>(t.vcns.size());
  EXPECT_EQ(t.entries, 300u + ends);
  ASSERT_GE(t.vcns.size(), 3u);
  EXPECT_EQ(t.vcns[0], 0xFFFFFFFFu);
  for (size_t i = 2; i < t.vcns.size(); ++i) EXPECT_LT(t.vcns[i - 1], t.vcns[i]);
  EXPECT_EQ(t.batches, 1u) << "one batch of blocks (the root is finished with it)";
  // The root index of a small directory: one batch, root entries only.
  FileRecord inner(q.processor->records(), false);
  inner.Load(kRecordRoot, nullptr);
  AttrListContext root_view(inner);
  CountingTraverser r;
  ASSERT_EQ(CodeOf([&] { NtfsIndexWalk(q.processor->records()).Run(root_view, i30, 4, r); }), 0);
  EXPECT_GE(r.batches, 1u);
}

}  // namespace
