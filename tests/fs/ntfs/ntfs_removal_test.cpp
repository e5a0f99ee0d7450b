// Removal of unselected files from NTFS volumes: ntfsls, ntfscat, ntfsfix, ntfsresize, ntfsinfo, the full check and a read-only mount as readers; names in extension records, the emptied log and shared clusters.
#include "fs/ntfs/ntfs_file_removal.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_index_rewrite.h"
#include "ntfs_listing_support.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// ntfsls -R paths (directories end in "/"), dot entries left out.
std::set<std::string> LsPaths(const std::string& image) {
  // The trailing slash keeps the kind of an entry in the comparison: a directory "/sub" becomes
  // "/sub/", so a file of the same name would not match it.
  std::set<std::string> out;
  for (const auto& e : NtfsLs(image)) out.insert(e.first + (e.second.directory ? "/" : ""));
  return out;
}

// Cutting mnt.size() characters leaves the leading slash, so mnt + "/sub/keep" gives "/sub/keep",
// the form LsPaths returns. This holds only while mnt has no trailing slash.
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

// The same decide function is used twice: the library asks it during its traversal to build the
// selection, and the test applies it to the ntfsls listing taken beforehand to work out what has
// to remain. Every reader is then compared with that second result.
TEST_P(NtfsRemovalClusters, RemovingASelectionLeavesExactlyTheSelectionForEveryReader) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make(GetParam());
  // A fatal assertion inside a helper returns only from the helper, so the test has to stop itself
  // here before it uses a volume that was not made.
  if (HasFatalFailure()) return;
  // A file with one name kept and one name in a directory that goes, and a
  // subdirectory tree that goes whole.
  {
    // The block ends the life of the mount before ntfsls and the library open the image directly.
    orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    std::filesystem::create_directories(fx.mnt + "/gone/deeper");
    orvik_test::WriteSeededFile(fx.mnt + "/gone/deeper/x", 9000, 11);
    orvik_test::WriteSeededFile(fx.mnt + "/sub/twin", 8000, 12);
    ASSERT_EQ(link((fx.mnt + "/sub/twin").c_str(), (fx.mnt + "/gone/twin2").c_str()), 0);
  }
  const std::map<std::string, ToolEntry> before = NtfsLs(fx.image);
  // Keep: everything but /gone, and every odd file of /many (its index is rebuilt).
  auto decide = [](const std::string& path) {
    // Answer 3 leaves an entry out, and for a directory everything below it goes too. That is why
    // only "/gone" itself is named here, although decide would answer 1 for "/gone/deeper/x".
    if (path == "/gone") return 3;
    const std::string many = "/many/file_with_a_long_name_";
    // The number after the common prefix decides: "..._7" is odd and gives 0, which counts as kept
    // below, while "..._8" gives 3 and goes. Neighbouring entries therefore get different answers
    // throughout the index.
    if (path.rfind(many, 0) == 0) return std::stoi(path.substr(many.size())) % 2 == 1 ? 0 : 3;
    return 1;
  };
  ntfs_test::Opened o = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  Collector c;
  c.answer = decide;
  ASSERT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&c, 0, false); }), 0);
  // Since decide answers 3 only for "/gone" and not for the paths below it, the prefix test has to
  // drop the whole tree from the expected set.
  std::set<std::string> expected;
  for (const auto& e : before)
    if (decide(e.first) != 3 && e.first.rfind("/gone", 0) != 0) expected.insert(e.first + (e.second.directory ? "/" : ""));
  Bitmap selection;
  o.processor->GetExcludedBitmap(selection);
  // The kept files' contents, through ntfscat.
  std::map<std::string, std::string> contents;
  // The contents have to be read now, because the removal below changes this same image and no
  // copy is kept. Two of the files test special cases: "/sub/twin" loses a name, and
  // "/many/file_with_a_long_name_1" is reached through an index that loses entries.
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
  // With -n ntfsfix only reports, and with -i ntfsresize only gathers information, so neither
  // repairs the image before the later readers see it.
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
  // Each search starts one character past the last hit; starting at the hit itself would find it
  // again forever.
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

// With 512-byte sectors these sizes run from 1 sector per cluster to 128. The parameter's decimal
// digits become the test's name suffix, which must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsRemovalClusters, ::testing::Values(512u, 4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return std::to_string(i.param); });

}  // namespace

namespace {

using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// /many's record number, through the listing.
uint32_t RecordOf(NTFSProcessor& p, const std::string& wanted) {
  // The record number comes from a full traversal that compares each path with the wanted one. The
  // result is 0 when no path matches, which cannot be mistaken for a user file because record 0 is
  // the $MFT itself.
  struct Finder final : FileTraversalCallback {
    std::string wanted;
    uint64_t id = 0;
    int Visit(const BackupFileInfo* info) override {
      auto* e = const_cast<BackupFileInfo*>(info);
      if (Utf8(e->get_path()) == wanted) id = e->get_file_id();
      // Answering 1 for every path keeps the traversal going into all directories, so a nested
      // path can be found as well. It also means that this traversal leaves nothing out.
      return 1;
    }
  } finder;
  finder.wanted = wanted;
  p.SetFileTraversal(&finder, 0, false);
  // A file reference holds the record number in its low 48 bits and the sequence number in the
  // high 16: 0x0003000000000045 is record 0x45 with sequence number 3.
  return static_cast<uint32_t>(finder.id & 0xFFFFFFFFFFFFull);
}

// The first half calls RewriteIndex directly on one directory to see its return value and the
// untouched image. The second half runs the whole removal on the same image, which it can do only
// because the first half wrote nothing.
TEST(NtfsRemoval, AnIndexKeepingEveryEntryIsNotTouchedAndOneLosingEveryEntryShrinksToItsRoot) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  // This is "$I30" in UTF-16LE, the name of a directory's file name index. Calls that take it pass
  // the length 4, in characters, not the 8 bytes.
  const uint8_t i30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
  {
    // Everything selected: nothing to rewrite, nothing written.
    const std::string before = orvik_test::Md5OfFile(fx.image);
    ntfs_test::Opened w = Place(fx.image, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
    const uint32_t many = RecordOf(*w.processor, "/many");
    ASSERT_NE(many, 0u);
    FileRecord record(w.processor->records(), false);
    record.Load(many, nullptr);
    AttrListContext view(record);
    // Starting from true makes the check below fail unless RewriteIndex really returned false.
    bool rewritten = true;
    NTFSProcessor& p = *w.processor;
    const NtfsRemovalVolume volume{p.records(), p.selection(), p.tally().objid_record, p.tally().reparse_record, p};
    // No file filter is set on this processor, and the one traversal it has run is that of
    // RecordOf, which answered 1 for every path. No entry of /many is therefore due to go.
    ASSERT_EQ(CodeOf([&] { rewritten = NtfsFileRemoval(volume).RewriteIndex(view, i30, 4, FileNameIndexKey); }), 0);
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(orvik_test::Md5OfFile(fx.image), before);
  }
  // /many kept, all its files dropped: its index becomes a root holding only
  // its end entry; the allocation stays, with no block in use.
  ntfs_test::Opened o = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  Collector c;
  // The slash at the end of the prefix matters: "/many/x" matches and is left out, while "/many"
  // itself does not match and stays as an empty directory.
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
  FileRecord record(q.processor->records(), false);
  record.Load(many, nullptr);
  // The returned pointer leads into the record's own buffer, so record has to stay alive and
  // loaded while root is used.
  const uint8_t* root = ntfs_test::AttrBytes(record.FindAttr(kAttrIndexRoot, 0, i30, 4));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(CheckIndexRoot(AttributeView(root), q.processor->sector_size(), q.processor->sectors_per_block()), 0u)
      << "no subnode left";
  const IndexNodeHeaderView h(IndexRootView(AttributeView(root).value()).node_header());
  // The 16-byte node header and a 16-byte end entry without a key make 32 bytes. An end entry that
  // still pointed to a child block would carry 8 more bytes for its number, giving 40.
  EXPECT_EQ(h.bytes_in_use(), 16u + 16u) << "node header and end entry";
  EXPECT_EQ(orvik_test::RunTool({"ntfsfix", "-n", fx.image}).status, 0);
  orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  // is_empty throws when the path does not exist, so this also shows that the directory itself was
  // kept.
  EXPECT_TRUE(std::filesystem::is_empty(fx.mnt + "/many"));
  EXPECT_TRUE(std::filesystem::exists(fx.mnt + "/sub/keep"));
}

}  // namespace

namespace {

using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// Counts the "Dumping attribute $FILE_NAME" sections of ntfsinfo -F.
size_t NamesOf(const std::string& image, const std::string& path, long long* links) {
  const std::string info = orvik_test::RunToolOk({"ntfsinfo", "-f", "-F", path, image});
  size_t names = 0;
  for (size_t at = info.find("Dumping attribute $FILE_NAME"); at != std::string::npos;
       at = info.find("Dumping attribute $FILE_NAME", at + 1))
    ++names;
  *links = ntfs_test::NumberAfter(info, "Number of Hard Links:");
  return names;
}

// Five long links keep the attribute list in the base record; forty push it
// to its own cluster. Either way the names in the extension records of the
// removed directory go with their list entries and their records.
class NtfsRemovalExtensionNames : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsRemovalExtensionNames, NamesHeldInExtensionRecordsLeaveWithTheirDirectory) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img"), mnt = dir.Join("mnt");
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 4096);
  std::filesystem::create_directories(mnt);
  // 240 characters leave room for the appended number within the limit of 255. A $FILE_NAME value
  // takes 66 bytes plus 2 per character, so the name ending in "0" needs 66 + 2 * 241 = 548 bytes,
  // and a few links already outgrow one file record.
  const std::string long_name(240, 'n');
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    for (const char* d : {"/a", "/gone", "/c", "/small"}) std::filesystem::create_directories(mnt + d);
    orvik_test::WriteSeededFile(mnt + "/a/f", 20000, 7);
    for (uint32_t i = 0; i < GetParam(); ++i)
      ASSERT_EQ(link((mnt + "/a/f").c_str(), (mnt + "/gone/" + long_name + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(link((mnt + "/a/f").c_str(), (mnt + "/c/short").c_str()), 0);
    for (const char* f : {"/small/one", "/small/two", "/small/three"}) orvik_test::WriteSeededFile(mnt + f, 3000, 9);
  }
  long long links = 0;
  // The two names beyond the parameter are "/a/f" and "/c/short", the ones that must remain. With
  // 40 links the file starts with 42 names and ends with 2.
  ASSERT_EQ(NamesOf(image, "/a/f", &links), GetParam() + 2u);
  const std::string content = orvik_test::RunToolOk({"ntfscat", "-f", image, "/a/f"});
  const std::string two = orvik_test::RunToolOk({"ntfscat", "-f", image, "/small/two"});

  Bitmap selection;
  uint32_t small = 0, kept_dir = 0;
  {
    ntfs_test::Opened l = Place(image);
    ASSERT_EQ(CodeOf([&] { l.processor->ReadSuperblock(); }), 0);
    small = RecordOf(*l.processor, "/small");
    kept_dir = RecordOf(*l.processor, "/c");
    Collector c;
    c.answer = [](const std::string& path) { return path == "/gone" || path == "/small/one" ? 3 : 1; };
    ASSERT_EQ(CodeOf([&] { l.processor->SetFileTraversal(&c, 0, false); }), 0);
    l.processor->GetExcludedBitmap(selection);
  }
  {
    // The full check with the filter estimates the index work: at least the
    // root directory's record, its resident block bitmap and its one block.
    ntfs_test::Opened e = Place(image);
    ASSERT_EQ(CodeOf([&] { e.processor->ReadSuperblock(); }), 0);
    e.processor->SetFileFilter(&selection);
    ASSERT_EQ(CodeOf([&] { e.processor->ReadControlStructures(0, nullptr); }), 0);
    // The record counts twice because a resident bitmap lies inside it and costs another write of
    // the record. With two sectors per record the bound is 2 * 2 + 8 = 12 sectors.
    EXPECT_GE(e.processor->tally().removal_work[0], 2u * e.processor->geometry().sectors_per_record + 4096 / 512);
  }
  ntfs_test::Opened o = Place(image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->ReadControlStructures(0, nullptr); }), 0);
  const uint32_t in_use_before = o.processor->mft_bitmap().CountSet(0, o.processor->records().record_count());
  const uint32_t record_bytes = o.processor->records().record_bytes();
  std::vector<uint8_t> small_before(record_bytes), kept_before(record_bytes);
  {
    FileRecord r(o.processor->records(), false);
    r.Load(small, nullptr);
    // The raw records are copied out because the FileRecord objects end with this block, while the
    // comparison happens after the removal.
    std::memcpy(small_before.data(), r.Header(), record_bytes);
    FileRecord k(o.processor->records(), false);
    k.Load(kept_dir, nullptr);
    std::memcpy(kept_before.data(), k.Header(), record_bytes);
  }
  {
    ntfs_test::Opened w = Place(image, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
    w.processor->SetFileFilter(&selection);
    ASSERT_EQ(CodeOf([&] { w.processor->RemoveUnselectedFiles(); }), 0);
  }
  ASSERT_EQ(NamesOf(image, "/a/f", &links), 2u);
  EXPECT_EQ(links, 2);
  EXPECT_EQ(orvik_test::RunToolOk({"ntfscat", "-f", image, "/a/f"}), content);
  EXPECT_EQ(orvik_test::RunToolOk({"ntfscat", "-f", image, "/small/two"}), two);
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  ntfs_test::Opened q = Place(image);
  ASSERT_EQ(CodeOf([&] { q.processor->ReadSuperblock(); q.processor->ReadControlStructures(0, nullptr); }), 0);
  EXPECT_EQ(q.processor->volume_flags() & 0x8, 0u) << "no cluster left owned by nothing";
  // Every extension record that held only a removed name is free: at most
  // the base, the two kept names' records and the list remain of the file.
  const uint32_t in_use_after = q.processor->mft_bitmap().CountSet(0, q.processor->records().record_count());
  // The number of records in use must fall by at least the link count less 2: by 3 for 5 links, by
  // 38 for 40. Writing it as sums on both sides avoids an unsigned subtraction that could wrap.
  EXPECT_LE(in_use_after + GetParam(), in_use_before + 2) << in_use_before << " -> " << in_use_after;
  {
    // /small lost one entry: its root and its record shrank by that entry.
    FileRecord r(q.processor->records(), false);
    r.Load(small, nullptr);
    const FileRecordHeaderView before(small_before.data()), after(r.Header());
    EXPECT_LT(after.bytes_in_use(), before.bytes_in_use());
    const uint8_t i30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
    const uint8_t* root = ntfs_test::AttrBytes(r.FindAttr(kAttrIndexRoot, 0, i30, 4));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(CheckIndexRoot(AttributeView(root), q.processor->sector_size(), q.processor->sectors_per_block()), 0u);
    // The root's offset in the new record is applied to the old copy, which works because the
    // attributes in front of it did not change size. The entry for "one" takes 16 + 66 + 2 * 3 =
    // 88 bytes, so the record and the attribute should both shrink by 88.
    EXPECT_EQ(before.bytes_in_use() - after.bytes_in_use(), AttributeView(small_before.data() + (root - r.Header())).length() -
                                                                AttributeView(root).length());
    // /c kept every entry: its record is byte for byte what it was.
    FileRecord k(q.processor->records(), false);
    k.Load(kept_dir, nullptr);
    // The comparison covers the full record length and not just the bytes in use, so a change in
    // the unused tail counts as well.
    EXPECT_EQ(std::memcmp(k.Header(), kept_before.data(), record_bytes), 0);
  }
  orvik_test::Mount m(image, mnt, "ntfs-3g", "ro");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(std::filesystem::exists(mnt + "/gone"));
  EXPECT_FALSE(std::filesystem::exists(mnt + "/small/one"));
  EXPECT_TRUE(std::filesystem::exists(mnt + "/small/three"));
  EXPECT_EQ(std::filesystem::hard_link_count(mnt + "/c/short"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Links, NtfsRemovalExtensionNames, ::testing::Values(5u, 40u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return std::to_string(i.param); });

}  // namespace

namespace {

using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// The selection that leaves out /gone and keeps the rest.
Bitmap SelectAllBut(const std::string& image, const std::string& left_out) {
  // Only EXPECT checks can stand here, since ASSERT needs a function returning void. After a
  // failure the function still returns a bitmap, and the caller's test goes on but is marked as
  // failed.
  ntfs_test::Opened l = Place(image);
  EXPECT_EQ(CodeOf([&] { l.processor->ReadSuperblock(); }), 0);
  Collector c;
  c.answer = [&](const std::string& path) { return path == left_out ? 3 : 1; };
  EXPECT_EQ(CodeOf([&] { l.processor->SetFileTraversal(&c, 0, false); }), 0);
  Bitmap selection;
  l.processor->GetExcludedBitmap(selection);
  return selection;
}

TEST(NtfsRemoval, EmptiesTheLogAndRefusesKeptFilesThatShareClusters) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img"), mnt = dir.Join("mnt");
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 4096);
  std::filesystem::create_directories(mnt);
  {
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    std::filesystem::create_directories(mnt + "/gone");
    orvik_test::WriteSeededFile(mnt + "/gone/x", 30000, 1);
    orvik_test::WriteSeededFile(mnt + "/a", 20000, 2);
    orvik_test::WriteSeededFile(mnt + "/b", 20000, 3);
  }
  const std::string pristine = dir.Join("pristine.img");
  std::filesystem::copy_file(image, pristine);
  // The selection is a bitmap over record numbers. It also fits the pristine copy, because that
  // copy was made from the same bytes before the removal, so every file has the same record number
  // in both images.
  const Bitmap selection = SelectAllBut(image, "/gone");
  {
    ntfs_test::Opened w = Place(image, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
    w.processor->SetFileFilter(&selection);
    ASSERT_EQ(CodeOf([&] { w.processor->RemoveUnselectedFiles(); }), 0);
  }
  // Inode 2 is $LogFile, read by number because it is a system file.
  const std::string log = orvik_test::RunToolOk({"ntfscat", "-f", "-i", "2", image});
  // An empty string would also give npos in the search below, so that check means something only
  // when ntfscat returned data.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find_first_not_of('\xFF'), std::string::npos) << "the log is empty";
  EXPECT_EQ(orvik_test::RunTool({"ntfsfix", "-n", image}).status, 0);

  // /a's $DATA made to name /b's clusters: both are kept, so the rebuilt
  // cluster bitmap cannot hold them and the removal refuses.
  uint32_t a = 0, b = 0;
  {
    ntfs_test::Opened l = Place(pristine);
    ASSERT_EQ(CodeOf([&] { l.processor->ReadSuperblock(); }), 0);
    a = RecordOf(*l.processor, "/a");
    b = RecordOf(*l.processor, "/b");
  }
  {
    ntfs_test::Opened w = Place(pristine, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); w.processor->LoadMFT(); }), 0);
    FileRecord ra(w.processor->records(), false), rb(w.processor->records(), false);
    ra.Load(a, nullptr);
    rb.Load(b, nullptr);
    uint8_t* da = ntfs_test::AttrBytes(ra.FindAttr(kAttrData, 0, nullptr, 0));
    const uint8_t* db = ntfs_test::AttrBytes(rb.FindAttr(kAttrData, 0, nullptr, 0));
    // The null tests come first so that no view is read through a null pointer. Both attributes
    // must be non-resident, because a resident one holds its data in the record and has no mapping
    // pairs to copy.
    ASSERT_TRUE(da != nullptr && db != nullptr && AttributeView(da).non_resident() && AttributeView(db).non_resident());
    const uint32_t pairs_a = AttributeView(da).length() - AttributeView(da).mapping_pairs_offset();
    const uint32_t pairs_b = AttributeView(db).length() - AttributeView(db).mapping_pairs_offset();
    // The pairs are overwritten in place, so equal room is required: a longer list would run past
    // the end of /a's attribute. Both files have 20000 bytes, which is 5 clusters of 4096 each, so
    // their lists can be the same size.
    ASSERT_EQ(pairs_a, pairs_b);
    std::memcpy(da + AttributeView(da).mapping_pairs_offset(), AttributeView(db).mapping_pairs(), pairs_b);
    // Until this call the change exists only in the buffer of ra; the removal below opens the
    // image afresh and reads it from there.
    ra.Save(nullptr);
  }
  ntfs_test::Opened w = Place(pristine, 512, true);
  ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
  w.processor->SetFileFilter(&selection);
  EXPECT_EQ(CodeOf([&] { w.processor->RemoveUnselectedFiles(); }), kCorruptRunListCode);
}

}  // namespace

namespace {

using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// Report runs on the reporter's own thread.
class LastReport final : public ProgressSink {
 public:
  // The three values change under one lock, so they always belong to the same report.
  void Report(uint32_t step, uint32_t, uint64_t bytes_done, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    step_ = step;
    bytes_ = bytes_done;
  }
  // Each getter locks separately, so values fetched one after another could come from different
  // reports while the reporter runs. The test reads them only after the processor's block has
  // ended.
  uint32_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  uint32_t step() {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_;
  }
  uint64_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  uint32_t count_ = 0, step_ = 0;  // guarded by mutex_
  uint64_t bytes_ = 0;             // guarded by mutex_
};

TEST(NtfsRemovalProgress, ReportsEveryWrittenSectorToTheEnd) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  const std::string copy = fx.dir.Join("copy.img");
  // The copy is made before the first run changes the image, so both runs start from identical
  // bytes and the sector count of the first can serve as the total of the second.
  std::filesystem::copy_file(fx.image, copy);
  const Bitmap selection = SelectAllBut(fx.image, "/many");
  // A first run gives the sectors the removal writes on this volume.
  uint64_t written = 0;
  {
    ntfs_test::Opened w = Place(fx.image, 512, true);
    ASSERT_EQ(CodeOf([&] { w.processor->ReadSuperblock(); }), 0);
    w.processor->SetFileFilter(&selection);
    ASSERT_EQ(CodeOf([&] { w.processor->RemoveUnselectedFiles(); }), 0);
    written = w.processor->sectors_written();
  }
  ASSERT_GT(written, 0u);
  LastReport sink;
  {
    Common::Error error;
    // The disk is declared before the processor and so is destroyed after it; the processor is
    // given only a raw pointer. The placement is made by hand here to pass the sink.
    std::unique_ptr<FileDisk> disk(FileDisk::Open(copy, true, 512, error));
    ASSERT_NE(disk, nullptr);
    NTFSProcessor p;
    p.SetPlacement(disk.get(), 0, 0, disk->GetSectorCount(), nullptr, &sink, nullptr, nullptr);
    ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0);
    p.SetFileFilter(&selection);
    p.StartProgress(written);
    ASSERT_EQ(CodeOf([&] { p.RemoveUnselectedFiles(); p.CheckCopiedSectorCount(); }), 0);
  }
  EXPECT_GT(sink.count(), 2u);
  // Steps run up to 1000 for the full total, so the last report has to stand exactly at the end,
  // with the byte count equal to the sectors of the first run times 512.
  EXPECT_EQ(sink.step(), 1000u);
  EXPECT_EQ(sink.bytes(), written * 512);
  EXPECT_EQ(orvik_test::Md5OfFile(copy), orvik_test::Md5OfFile(fx.image)) << "the same removal both times";
}

}  // namespace

namespace {

using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// Every FILE record of a file left out ends free (the in-use flag cleared,
// the sequence number one higher) and out of the MFT bitmap: a reader that
// walks the MFT rather than the indexes finds only the kept files.
TEST(NtfsRemoval, RecordsOfRemovedFilesEndFreeAndOutOfTheMftBitmap) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  const Bitmap selection =
      SelectionOf(fx.image, [](const std::string& path) { return path == "/many" || path == "/Dir" ? 3 : 1; });
  // HasFailure also sees EXPECT failures, which HasFatalFailure would let pass, so the removal
  // does not run with a selection that may be wrong.
  if (HasFailure()) return;
  // The records in use before, with their sequence numbers.
  std::map<uint32_t, uint16_t> removed;
  ntfs_test::Opened b = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { b.processor->ReadSuperblock(); b.processor->ReadControlStructures(0, nullptr); }), 0);
  for (uint32_t n = kSystemRecords; n < b.processor->records().record_count(); ++n) {
    // Records the bitmap shows as free are skipped before loading, so the test does not depend on
    // what they contain.
    if (!b.processor->mft_bitmap().Test(n)) continue;
    FileRecord r(b.processor->records(), false);
    ASSERT_EQ(CodeOf([&] { r.Load(n, nullptr); }), 0) << n;
    // An extension record is judged by the base record it belongs to, because the selection is
    // kept per file. A clear bit means the file is left out.
    if (r.InUse() && !selection.Test(r.BaseRecord()))
      removed[n] = FileRecordHeaderView(r.Header()).sequence_number();
  }
  // The checks below loop over this map and would pass without testing anything if it were empty.
  ASSERT_GT(removed.size(), 300u) << "the files of /many and /Dir";
  RemoveLeftOut(fx.image, selection);
  if (HasFailure()) return;
  ntfs_test::Opened q = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { q.processor->ReadSuperblock(); q.processor->ReadControlStructures(0, nullptr); }), 0);
  for (const auto& [n, sequence] : removed) {
    FileRecord r(q.processor->records(), false);
    // A freed record must still load as a valid FILE record; only then can its flag and sequence
    // number be compared.
    ASSERT_EQ(CodeOf([&] { r.Load(n, nullptr); }), 0) << n;
    EXPECT_FALSE(r.InUse()) << n;
    EXPECT_FALSE(q.processor->mft_bitmap().Test(n)) << n;
    // The sum is computed as int, so the cast brings it back to the 16 bits of the field: a record
    // that had 5 must now have 6. References that still carry the 5 no longer match the record.
    EXPECT_EQ(FileRecordHeaderView(r.Header()).sequence_number(), static_cast<uint16_t>(sequence + 1)) << n;
  }
  const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", fx.image});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
}

}  // namespace
