// The NTFS file listing, selection and incremental hashes on volumes filled through ntfs-3g, against ntfsls and the mount.
#include "foundation/common/utf8.h"
#include "foundation/files/entry_info.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file_listing.h"
#include "fs/ntfs/ntfs_index_traversal.h"
#include "fs/ntfs/ntfs_processor.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using ntfs_test::CodeOf;
using ntfs_test::Place;

#define SKIP_WITHOUT_NTFS_TOOLS()                                                              \
  do {                                                                                         \
    if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";  \
    if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount"; \
  } while (0)

std::string Utf8(const unsigned short* text) {
  std::string out;
  if (text != nullptr) Common::WideToUtf8(out, text, 0xFFFF);
  return out;
}

struct Seen {
  uint64_t size = 0;
  uint32_t type = 0;
  int64_t mtime = 0;
  std::string short_name;
  uint32_t links = 0;
};

// Records every entry and answers with `answer(path)` (1 when not given).
class Collector final : public FileTraversalCallback {
 public:
  std::map<std::string, Seen> seen;
  std::vector<std::string> order;
  std::function<int(const std::string&)> answer;
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    const std::string path = Utf8(e->get_path());
    EXPECT_EQ(Utf8(e->get_name()), path.substr(path.rfind('/') + 1));
    EXPECT_EQ(seen.count(path), 0u) << path << " offered twice";
    Seen& s = seen[path];
    s.size = e->get_size();
    s.type = e->get_type();
    s.mtime = e->get_modification_time();
    s.short_name = Utf8(e->get_short_name());
    s.links = e->get_link_count();
    order.push_back(path);
    return answer ? answer(path) : 1;
  }
};

// ntfsls -R -l -a -F in UTC: path -> (size, directory, "Mon DD HH:MM YYYY").
struct ToolEntry {
  uint64_t size;
  bool directory;
  std::string time;
};
std::map<std::string, ToolEntry> NtfsLs(const std::string& image) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string out = orvik_test::RunTool({"ntfsls", "-R", "-l", "-a", "-F", "-f", image}).out;
  std::map<std::string, ToolEntry> entries;
  std::istringstream in(out);
  std::string line, directory;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.back() == ':') {
      directory = line.substr(0, line.size() - 1);
      while (!directory.empty() && directory.back() == '/') directory.pop_back();
      continue;
    }
    std::istringstream f(line);
    ToolEntry e{};
    std::string mon, day, hm, year;
    f >> e.size >> mon >> day >> hm >> year;
    std::string name;
    std::getline(f, name);
    name = name.substr(1);
    e.directory = !name.empty() && name.back() == '/';
    if (e.directory) name.pop_back();
    if (name == "." || name == "..") continue;
    e.time = mon + " " + day + " " + hm + " " + year;
    entries[directory + "/" + name] = e;
  }
  return entries;
}

std::string ToolTime(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%b %d %H:%M %Y", &tm);
  return text;
}

// The fixture: directories, a long name with its DOS name, page files in the
// root and below it, a hibernation file, a file dated 1960, a hard link, a
// compressed directory, and enough files in one directory for index blocks.
struct Fixture {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("v.img");
  std::string mnt = dir.Join("mnt");
  int64_t old_mtime_ms = 0;
  bool compressed = false;
  void Make(uint32_t cluster = 4096) {
    ntfs_test::MakeNtfs(image, 24 << 20, 512, cluster);
    std::filesystem::create_directories(mnt);
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    std::filesystem::create_directories(mnt + "/Dir/Inner");
    std::filesystem::create_directories(mnt + "/sub");
    std::filesystem::create_directories(mnt + "/many");
    ntfs_test::WriteFile(mnt + "/Dir/LongFileName.txt", 9000, 1);
    ASSERT_EQ(setxattr((mnt + "/Dir/LongFileName.txt").c_str(), "system.ntfs_dos_name", "LONGFI~1.TXT", 12, 0), 0);
    ntfs_test::WriteFile(mnt + "/Dir/Inner/deep", 5000, 2);
    ntfs_test::WriteFile(mnt + "/pagefile.sys", 65536, 3);
    ntfs_test::WriteFile(mnt + "/hiberfil.sys", 32768, 4);
    ntfs_test::WriteFile(mnt + "/sub/pagefile.sys", 20000, 5);
    ntfs_test::WriteFile(mnt + "/sub/keep", 7000, 6);
    ntfs_test::WriteFile(mnt + "/old", 3000, 7);
    ASSERT_EQ(link((mnt + "/Dir/LongFileName.txt").c_str(), (mnt + "/sub/hl").c_str()), 0);
    for (int i = 0; i < 300; ++i) ntfs_test::WriteFile(mnt + "/many/file_with_a_long_name_" + std::to_string(i), 600, i);
    // Compression where ntfs-3g allows it (clusters up to 4 KiB): new files inherit it.
    std::filesystem::create_directories(mnt + "/comp");
    const uint8_t attrib_be[4] = {0x00, 0x00, 0x08, 0x10};
    compressed = setxattr((mnt + "/comp").c_str(), "system.ntfs_attrib_be", attrib_be, 4, 0) == 0;
    for (int i = 0; i < 3; ++i) {
      std::ofstream f(mnt + "/comp/c" + std::to_string(i));
      for (int k = 0; k < 4000; ++k) f << "compressible text " << k % 7 << "\n";
    }
    struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (mnt + "/old").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat((mnt + "/old").c_str(), &st), 0);
    old_mtime_ms = int64_t{st.st_mtime} * 1000;
  }
};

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
    req0 = v.processor->req_blocks(0);
    return v.processor->used_clusters().CountSet(0, v.processor->block_count());
  };
  uint32_t req_with = 0, req_without = 0;
  const uint32_t with = used(false, req_with), without = used(true, req_without);
  EXPECT_EQ(with - without, 16u + 8u);
  EXPECT_EQ(req_with, req_without);
  ntfs_test::Opened v = Place(fx.image);
  v.processor->ReadSuperblock();
  v.processor->SetExcludeSwapFiles(true);
  std::unique_ptr<NTFSProcessor::FileList> list;
  ASSERT_EQ(CodeOf([&] { v.processor->LoadMFT(); list = v.processor->BuildExcludedFileList(); }), 0);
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
  ASSERT_EQ(selection.End(), o.processor->record_count());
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
class CountingTraverser final : public NTFSProcessor::IndexTraverser {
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
  void VisitAttribute(const uint8_t*) override { ++attributes; }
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
  FileRecord record(*q.processor, false);
  record.Load(many, nullptr);
  AttrListContext view(record);
  CountingTraverser t;
  ASSERT_EQ(CodeOf([&] { q.processor->TraverseIndex(view, i30, 4, t); }), 0);
  EXPECT_EQ(t.attributes, 3u) << "root, allocation and bitmap";
  // 300 names plus one DOS name each would be 600; ntfs-3g makes POSIX names only.
  uint32_t ends = static_cast<uint32_t>(t.vcns.size());
  EXPECT_EQ(t.entries, 300u + ends);
  ASSERT_GE(t.vcns.size(), 3u);
  EXPECT_EQ(t.vcns[0], 0xFFFFFFFFu);
  for (size_t i = 2; i < t.vcns.size(); ++i) EXPECT_LT(t.vcns[i - 1], t.vcns[i]);
  EXPECT_EQ(t.batches, 1u) << "one batch of blocks (the root is finished with it)";
  // The root index of a small directory: one batch, root entries only.
  FileRecord inner(*q.processor, false);
  inner.Load(kRecordRoot, nullptr);
  AttrListContext root_view(inner);
  CountingTraverser r;
  ASSERT_EQ(CodeOf([&] { q.processor->TraverseIndex(root_view, i30, 4, r); }), 0);
  EXPECT_GE(r.batches, 1u);
}

}  // namespace

namespace {

struct HashRun {
  Bitmap records, changed;
  AlignedBuffer digests;
};

void Hash(const std::string& image, HashRun& run) {
  ntfs_test::Opened o = Place(image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  ASSERT_EQ(CodeOf([&] { o.processor->CalculateIncrementalHashes(run.changed, run.digests, run.records); }), 0);
  Bitmap incremental;
  o.processor->GetIncrementalBitmap(incremental);
  EXPECT_TRUE(incremental.Test(0)) << "the boot sector's cluster is always carried";
}

TEST(NtfsHashes, AccessTimeKeepsDigestsAndAnOverwriteChangesThem) {
  SKIP_WITHOUT_NTFS_TOOLS();
  if (!orvik_test::HaveTool("ntfscp")) GTEST_SKIP() << "ntfscp is not installed";
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  HashRun run;
  Hash(fx.image, run);
  if (HasFatalFailure()) return;
  const uint32_t hashed = run.records.CountSet(0, run.records.End());
  EXPECT_GE(hashed, 8u) << "the files with non-resident data (small ones live in their records)";
  EXPECT_EQ(run.digests.Size(), size_t{hashed} * 16);
  EXPECT_EQ(run.records.CountSet(0, 16), 0u) << "system records are never hashed";
  const uint32_t first_changed = run.changed.CountSet(0, run.changed.End());
  EXPECT_GT(first_changed, 0u) << "everything is new the first time";

  // Only access times change (reads under strict access times): every
  // digest stays, nothing is changed.
  struct stat before_read {};
  {
    orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g", "atime");
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(stat((fx.mnt + "/sub/keep").c_str(), &before_read), 0);
    sleep(1);
    for (const char* f : {"/sub/keep", "/Dir/Inner/deep"}) {
      std::ifstream in(fx.mnt + f, std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(all.empty());
    }
  }
  {
    orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g", "ro");
    ASSERT_TRUE(m.ok());
    struct stat after {};
    ASSERT_EQ(stat((fx.mnt + "/sub/keep").c_str(), &after), 0);
    EXPECT_GT(after.st_atime, before_read.st_atime) << "the read changed the access time";
    EXPECT_EQ(after.st_mtime, before_read.st_mtime);
  }
  const std::vector<uint8_t> before(run.digests.Get(), run.digests.Get() + run.digests.Size());
  Hash(fx.image, run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(std::vector<uint8_t>(run.digests.Get(), run.digests.Get() + run.digests.Size()), before);
  EXPECT_EQ(run.changed.CountSet(0, run.changed.End()), 0u);

  // An ntfscp overwrite changes that file's digest and only its clusters.
  const std::string src = fx.dir.Join("new");
  ntfs_test::WriteFile(src, 12000, 99);
  orvik_test::RunToolOk({"ntfscp", "-f", fx.image, src, "/sub/keep"});
  Hash(fx.image, run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.records.CountSet(0, run.records.End()), hashed);
  EXPECT_EQ(run.changed.CountSet(0, run.changed.End()), 3u) << "12000 bytes in 4 KiB clusters";
}

}  // namespace

namespace {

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

TEST(NtfsRemoval, RemovingASelectionLeavesExactlyTheSelectionForEveryReader) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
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

}  // namespace

namespace {

// The image in memory; reads without a buffer (the snapshot copy) do
// nothing; GetSnapshotPosition hands out the queued positions, then none.
class SnapshotDisk final : public Fdisk::SimpleDisk {
 public:
  SnapshotDisk(const std::string& image, std::vector<uint64_t> positions) : positions_(std::move(positions)) {
    std::ifstream in(image, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    SetSectorSize(512);
    SetSectorCount(bytes_.size() / 512);
  }
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (count > GetSectorCount() || sector > GetSectorCount() - count)
      return Common::Error(1, 0x6010FF03, 0x70001, "Internal error: refused");
    if (buffer == nullptr) return Common::Error();
    if (op == Fdisk::DiskOp::Read) std::memcpy(buffer, bytes_.data() + sector * 512, count * 512);
    return Common::Error();
  }
  Common::Error PrepareSnapshot(uint32_t) override { return Common::Error(); }
  Common::Error DeclareSnapshotLayout(uint32_t, uint32_t, uint64_t, const uint8_t* used) override {
    declared = used != nullptr;
    return Common::Error();
  }
  bool declared = false;
  Common::Error GetSnapshotPosition(SimpleDisk*& owner, uint64_t& position) override {
    owner = this;
    position = next_ < positions_.size() ? positions_[next_++] : UINT64_MAX;
    return Common::Error();
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> positions_;
  size_t next_ = 0;
};

std::string TextOf(const Common::Error& e) {
  Common::Utf16String text;
  e.GetText(text);
  return Utf8(text.c_str());
}

TEST(NtfsSnapshot, CheckInSnapshotOrderAgreesWithTheFullCheckAndRefusesRepeatedBlocks) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  // The reference: the full check.
  ntfs_test::Opened o = Place(fx.image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->ReadControlStructures(0, nullptr); }), 0);
  PartitionInformation want;
  o.processor->GetPartitionInformation(want);
  Bitmap want_used;
  o.processor->GetBitmap(want_used);
  const uint32_t spc = o.processor->sectors_per_block();
  const uint64_t mft_sector = uint64_t{o.processor->mft_cluster()} * spc;
  // The $Bitmap data's first sector.
  uint64_t bitmap_sector = 0;
  {
    FileRecord r(*o.processor, false);
    r.Load(kRecordBitmap, nullptr);
    const uint8_t* data = r.FindAttr(kAttrData, 0, nullptr, 0);
    ASSERT_NE(data, nullptr);
    Runlist runs(*o.processor, data);
    uint32_t lcn = 0, length = 0;
    ASSERT_TRUE(runs.Next(lcn, length));
    bitmap_sector = uint64_t{lcn} * spc;
  }
  struct Case {
    const char* what;
    std::vector<uint64_t> positions;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"no positions", {}, nullptr},
      {"MFT, bitmap and a position outside every area",
       {mft_sector + 40 * 2, bitmap_sector, 0, mft_sector}, nullptr},
      {"one record twice", {mft_sector + 16 * 2, mft_sector + 16 * 2 + 1}, "Internal error: file record already processed"},
      {"one $Bitmap cluster twice", {bitmap_sector, bitmap_sector + 1}, "Internal error: block bitmap block already processed"},
  };
  for (const Case& c : cases) {
    SnapshotDisk disk(fx.image, c.positions);
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0) << c.what;
    std::string text;
    try {
      p.Copy();
    } catch (const Common::Error& e) {
      text = TextOf(e);
    }
    if (c.error != nullptr) {
      EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
      continue;
    }
    EXPECT_EQ(text, "") << c.what;
    EXPECT_TRUE(disk.declared) << "the metadata areas go into the snapshot";
    PartitionInformation got;
    p.GetPartitionInformation(got);
    EXPECT_EQ(got.file_count, want.file_count) << c.what;
    EXPECT_EQ(got.directory_count, want.directory_count) << c.what;
    EXPECT_EQ(got.free_blocks, want.free_blocks) << c.what;
    EXPECT_EQ(p.volume_flags() & 0x8, 0u) << c.what;
    // The bitmap handed out afterwards holds the owned clusters only, as the full check's does.
    Bitmap used;
    p.GetBitmap(used);
    ASSERT_EQ(used.End(), want_used.End()) << c.what;
    EXPECT_EQ(std::memcmp(used.Data(), want_used.Data(), (used.End() + 7) / 8), 0) << c.what;
  }
}

}  // namespace
