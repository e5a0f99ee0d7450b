// Ext file listing, the caller's decisions, the selected image and the incremental hashes, checked against debugfs and e2fsck on mke2fs volumes.
#include "tests/fs/ext/ext_test_support.h"

#include <orvik/file_listing.h>

#include "engine/engine_errors.h"
#include "foundation/files/entry_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace {

using orvik_test::CodeOf;
using orvik_test::RunTool;
using orvik_test::RunToolOk;

// A fixed tree: files, directories, a symbolic link, a hard link, a FIFO, a
// sparse file, a long name and two device nodes (one by debugfs).
void MakeTree(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  for (const char* d : {"/a", "/a/b", "/c", "/empty"}) ::mkdir((root + d).c_str(), 0750);
  orvik_test::WriteSeededFile(root + "/a/b/one", 6, 1);
  orvik_test::WriteSeededFile(root + "/a/big", 300000, 2);
  orvik_test::WriteSeededFile(root + "/c/g", 2, 3);
  orvik_test::WriteSeededFile(root + "/c/" + std::string(200, 'n'), 5000, 4);
  ::symlink("../a/big", (root + "/c/lnk").c_str());
  ::link((root + "/a/big").c_str(), (root + "/c/hard").c_str());
  ::mkfifo((root + "/fifo").c_str(), 0640);
  {
    std::ofstream sparse(root + "/sparse", std::ios::binary);
    sparse.seekp(5 << 20);
    sparse.put('z');
  }
  ::chown((root + "/c/g").c_str(), 1234, 5678);
  // A large device number takes the new encoding.
  ::mknod((root + "/blk").c_str(), S_IFBLK | 0600, makedev(259, 70000));
}

std::string MakeVolume(const orvik_test::ScratchDir& dir, const std::string& type, const std::string& block) {
  const std::string tree = dir.Join("tree"), image = dir.Join(type + ".img");
  if (access(tree.c_str(), F_OK) != 0) MakeTree(tree);
  std::vector<std::string> options = {"-t", type, "-b", block, "-d", tree};
  if (type == "ext4") options.insert(options.end(), {"-O", ext_test::kExt4Features});
  ext_test::MakeExt(image, 32 << 20, options);
  ext_test::Debugfs(image, "cd /\nmknod chr c 8 3\n");
  return image;
}

orvik::VolumeLocation At(const std::string& image) {
  orvik::VolumeLocation where;
  where.path = image;
  return where;
}

// debugfs "stat" fields of one inode.
std::map<std::string, std::string> Stat(const std::string& image, uint64_t inode) {
  const std::string out = RunTool({"debugfs", "-R", "stat <" + std::to_string(inode) + ">", image}).out;
  std::map<std::string, std::string> f;
  std::istringstream in(out);
  std::string word, last;
  while (in >> word) {
    if (!last.empty() && last.back() == ':') f.emplace(last.substr(0, last.size() - 1), word);
    last = word;
  }
  return f;
}

uint64_t InodeOf(const std::string& image, const std::string& path) {
  const std::string out = RunTool({"debugfs", "-R", "stat " + path, image}).out;
  const size_t at = out.find("Inode: ");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 7));
}

// Every path below `dir` as debugfs "ls -p" names it, without lost+found's contents.
void DebugfsPaths(const std::string& image, const std::string& dir, std::set<std::string>& out) {
  std::istringstream in(RunTool({"debugfs", "-R", "ls -p " + (dir.empty() ? "/" : dir), image}).out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '/');) f.push_back(c);
    if (f.size() < 6 || f[1] == "0" || f[5] == "." || f[5] == "..") continue;
    const std::string path = dir + "/" + f[5];
    out.insert(path);
    if (f[2].size() == 6 && f[2].substr(0, 2) == "04" && path != "/lost+found") DebugfsPaths(image, path, out);
  }
}

TEST(ExtListing, EveryEntryEqualsDebugfsStatOnExt2Ext3Ext4) {
  orvik_test::ScratchDir dir;
  for (const auto& [type, block] : std::vector<std::pair<std::string, std::string>>{
           {"ext2", "1024"}, {"ext3", "4096"}, {"ext4", "1024"}}) {
    SCOPED_TRACE(type);
    const std::string image = MakeVolume(dir, type, block);
    std::vector<orvik::FileEntry> entries;
    ASSERT_EQ(orvik::ListVolume(At(image), entries).GetCode(), 0);
    std::set<std::string> listed, expected;
    DebugfsPaths(image, "", expected);
    for (const orvik::FileEntry& e : entries) {
      listed.insert(e.path);
      auto s = Stat(image, e.file_id);
      EXPECT_EQ(e.size, std::stoull(s["Size"])) << e.path;
      EXPECT_EQ(e.uid, std::stoul(s["User"])) << e.path;
      EXPECT_EQ(e.gid, std::stoul(s["Group"])) << e.path;
      EXPECT_EQ(e.links, std::stoul(s["Links"])) << e.path;
      EXPECT_EQ(e.mode & 07777, std::stoul(s["Mode"], nullptr, 8)) << e.path;
      const std::string mtime = s["mtime"].substr(0, s["mtime"].find(':'));
      EXPECT_EQ(e.modification_time, static_cast<int64_t>(std::stoull(mtime, nullptr, 16)) * 1000) << e.path;
      const std::string ctime = s["ctime"].substr(0, s["ctime"].find(':'));
      EXPECT_EQ(e.change_time, static_cast<int64_t>(std::stoull(ctime, nullptr, 16)) * 1000) << e.path;
      const std::string& t = s["Type"];
      const uint32_t want = t == "directory" ? 128 : t == "symlink" ? 5 : t == "FIFO" ? 3 : t == "character" ? 1
                          : t == "block" ? 2 : 0;
      EXPECT_EQ(e.type, want) << e.path;
    }
    EXPECT_EQ(listed, expected);
    const auto find = [&](const std::string& p) {
      for (const auto& e : entries)
        if (e.path == p) return e;
      return orvik::FileEntry();
    };
    EXPECT_EQ(find("/chr").device_major, 8u);
    EXPECT_EQ(find("/chr").device_minor, 3u);
    EXPECT_EQ(find("/blk").device_major, 259u);
    EXPECT_EQ(find("/blk").device_minor, 70000u);
    EXPECT_EQ(find("/sparse").size, (5u << 20) + 1);
    EXPECT_EQ(find("/c/hard").file_id, find("/a/big").file_id);
  }
}

// Decides by path; records what it was asked.
class Decider final : public resizer::FileTraversalCallback {
 public:
  explicit Decider(std::function<int(const std::string&)> f) : f_(std::move(f)) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    std::string path;
    for (const unsigned short* p = e->get_path(); *p != 0; ++p) path.push_back(static_cast<char>(*p));
    asked.insert(path);
    return f_(path);
  }
  std::set<std::string> asked;

 private:
  std::function<int(const std::string&)> f_;
};

TEST(ExtListing, DecisionsZeroToFourAndOutOfRange) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeVolume(dir, "ext4", "4096");
  std::map<std::string, uint32_t> ino;
  {
    std::vector<orvik::FileEntry> entries;
    ASSERT_EQ(orvik::ListVolume(At(image), entries).GetCode(), 0);
    for (const auto& e : entries) ino[e.path] = static_cast<uint32_t>(e.file_id - 1);
  }
  struct Case {
    const char* name;
    std::function<int(const std::string&)> decide;
    std::set<std::string> kept;       // non-reserved paths kept
    std::set<std::string> not_asked;  // paths never offered
  };
  const std::vector<Case> cases = {
      {"drop everything", [](const std::string& p) { return p == "/lost+found" ? 1 : 3; }, {"/lost+found"}, {"/a/b"}},
      {"0 keeps a directory, not its entries", [](const std::string& p) { return p == "/a" ? 0 : 3; },
       {"/lost+found", "/a"}, {"/a/b", "/a/big"}},
      {"1 enters", [](const std::string& p) { return p == "/a" ? 1 : p == "/a/big" ? 0 : 3; },
       {"/lost+found", "/a", "/a/big"}, {"/a/b/one"}},
      {"2 keeps all below without asking", [](const std::string& p) { return p == "/a" ? 2 : 3; },
       {"/lost+found", "/a", "/a/b", "/a/b/one", "/a/big"}, {"/a/b", "/a/big"}},
      {"4 keeps the directories above a kept file",
       [](const std::string& p) { return p == "/a" || p == "/a/b" ? 4 : p == "/a/b/one" ? 0 : 3; },
       {"/lost+found", "/a", "/a/b", "/a/b/one"}, {}},
      {"4 with nothing kept below drops the directory",
       [](const std::string& p) { return p == "/a" || p == "/a/b" || p == "/empty" ? 4 : 3; }, {"/lost+found"}, {}},
      {"a hard link met twice", [](const std::string& p) { return p == "/c" ? 1 : p == "/c/hard" || p == "/a" ? 1 : p == "/a/big" ? 0 : 3; },
       {"/lost+found", "/a", "/a/big", "/c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ext_test::Opened o = ext_test::Place(image, resizer::kFSExt4);
    ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
    Decider decider(c.decide);
    ASSERT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&decider, 7, false); }), 0);
    Bitmap kept;
    o.processor->GetExcludedBitmap(kept);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_TRUE(kept.Test(i)) << "reserved " << i;
    for (const auto& [path, index] : ino) {
      if (path == "/c/hard") continue;  // the same inode as /a/big
      EXPECT_EQ(kept.Test(index), c.kept.count(path) != 0) << path;
    }
    for (const auto& p : c.not_asked) EXPECT_EQ(decider.asked.count(p), 0u) << p;
    Bitmap used;
    o.processor->GetBitmap(used);
    EXPECT_GT(used.CountSet(0, used.End()), 0u);
  }
  ext_test::Opened o = ext_test::Place(image, resizer::kFSExt4);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  Decider five([](const std::string&) { return 5; });
  EXPECT_EQ(CodeOf([&] { o.processor->SetFileTraversal(&five, 0, false); }), resizer::kCanceledCode);
}

TEST(ExtListing, SelectedImageIsCleanAndHoldsExactlyTheSelection) {
  orvik_test::ScratchDir dir;
  for (const std::string type : {"ext2", "ext3", "ext4"}) {
    SCOPED_TRACE(type);
    const std::string image = MakeVolume(dir, type, type == "ext3" ? "1024" : "4096");
    ext_test::Debugfs(image, "ea_set /c/g user.note kept\n");
    const std::string out = dir.Join(type + ".out");
    orvik::FileSelection selection;
    selection.select = {"/a/b/one", "/c"};
    selection.exclude = {"/c/lnk"};
    ASSERT_EQ(orvik::ImageSelectedFiles(At(image), out, selection, orvik::OperationControl()).GetCode(), 0);
    EXPECT_EQ(RunTool({"e2fsck", "-fn", out}).status, 0) << RunTool({"e2fsck", "-fn", out}).out;
    std::set<std::string> paths;
    DebugfsPaths(out, "", paths);
    // /a/big stays as the other name of the kept /c/hard.
    const std::string long_name = "/c/" + std::string(200, 'n');
    EXPECT_EQ(paths, (std::set<std::string>{"/lost+found", "/a", "/a/b", "/a/b/one", "/a/big", "/c", "/c/g",
                                            "/c/hard", long_name}));
    for (const std::string& p : std::vector<std::string>{"/a/b/one", "/c/g", "/c/hard", long_name}) {
      const std::string from = dir.Join("from"), to = dir.Join("to");
      RunToolOk({"debugfs", "-R", "dump " + p + " " + from, image});
      RunToolOk({"debugfs", "-R", "dump " + p + " " + to, out});
      EXPECT_EQ(orvik_test::Md5OfFile(from), orvik_test::Md5OfFile(to)) << p;
    }
    EXPECT_EQ(Stat(out, InodeOf(out, "/c/hard"))["Links"], "2");
    EXPECT_NE(RunTool({"debugfs", "-R", "ea_get /c/g user.note", out}).out.find("kept"), std::string::npos);
    if (type != "ext2") {
      EXPECT_EQ(ext_test::DumpHeader(out)["Journal inode"], "8");
    }
  }
}


// A hard-linked file whose other name lies in a directory that is dropped
// keeps one link: the dropped directory's entry is gone with it.
TEST(ExtListing, HardLinkInADroppedDirectoryLosesThatLink) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeVolume(dir, "ext4", "4096");
  const std::string out = dir.Join("out");
  orvik::FileSelection selection;
  selection.select = {"/c/hard"};
  ASSERT_EQ(orvik::ImageSelectedFiles(At(image), out, selection, orvik::OperationControl()).GetCode(), 0);
  EXPECT_EQ(RunTool({"e2fsck", "-fn", out}).status, 0) << RunTool({"e2fsck", "-fn", out}).out;
  std::set<std::string> paths;
  DebugfsPaths(out, "", paths);
  EXPECT_EQ(paths, (std::set<std::string>{"/lost+found", "/c", "/c/hard"}));
  EXPECT_EQ(Stat(out, InodeOf(out, "/c/hard"))["Links"], "1");
}

TEST(ExtListing, NameWithSlashIsRefusedByListingAndSelection) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeVolume(dir, "ext2", "1024");
  // debugfs links the name as given, "/" included.
  ext_test::Debugfs(image, "cd /\nmknod /evil p\n");
  std::vector<orvik::FileEntry> entries;
  EXPECT_EQ(orvik::ListVolume(At(image), entries).GetCode(), resizer::kCorruptDirectoryCode);
  orvik::FileSelection selection;
  const std::string out = dir.Join("out");
  EXPECT_EQ(orvik::ImageSelectedFiles(At(image), out, selection, orvik::OperationControl()).GetCode(),
            resizer::kCorruptDirectoryCode);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST(ExtListing, HashesSeeMetadataChangesOnly) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeVolume(dir, "ext4", "1024");
  orvik::HashState state;
  std::vector<uint8_t> changed;
  uint32_t bits = 0;
  orvik::HashReport report;
  ASSERT_EQ(orvik::HashVolume(At(image), state, changed, bits, report).GetCode(), 0);
  EXPECT_GT(report.records, 5u);
  EXPECT_EQ(report.unchanged_records, 0u);
  const uint64_t records = report.records;
  auto run = [&] {
    EXPECT_EQ(orvik::HashVolume(At(image), state, changed, bits, report).GetCode(), 0);
    return report.unchanged_records;
  };
  // The access time is not digested.
  ext_test::Debugfs(image, "sif /a/big atime 20200101\n");
  EXPECT_EQ(run(), records);
  // A block of /a/big: changed blocks exclude it while it is unchanged.
  const std::string map = RunToolOk({"debugfs", "-R", "bmap /a/big 0", image});
  const uint32_t block = static_cast<uint32_t>(std::stoul(map));
  auto is_changed = [&](uint32_t b) { return b < bits && ((changed[b / 8] >> (b % 8)) & 1) != 0; };
  EXPECT_FALSE(is_changed(block));
  ext_test::Debugfs(image, "sif /a/big mtime 20200101\n");
  EXPECT_EQ(run(), records - 1);
  EXPECT_TRUE(is_changed(block));
  EXPECT_EQ(run(), records);
}


TEST(ExtListing, SelectedImageOfAJournalledVolumeHoldsTheReplayedState) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeVolume(dir, "ext3", "1024"), reference = dir.Join("ref.img");
  // A committed transaction that rewrites the first block of /a/b/one and of
  // /c/g, not yet replayed.
  const uint32_t one = static_cast<uint32_t>(std::stoul(RunToolOk({"debugfs", "-R", "bmap /a/b/one 0", image})));
  const uint32_t g = static_cast<uint32_t>(std::stoul(RunToolOk({"debugfs", "-R", "bmap /c/g 0", image})));
  std::vector<uint8_t> block(2048, 'J');
  block[0] = 'n', block[1] = 'e', block[2] = 'w';
  {
    std::ofstream(dir.Join("J"), std::ios::binary).write(reinterpret_cast<const char*>(block.data()), 2048);
  }
  ext_test::Debugfs(image, "jo\njw -b " + std::to_string(one) + "," + std::to_string(g) + " " + dir.Join("J") +
                               "\njc\n");
  ASSERT_NE(ext_test::DumpHeader(image)["Filesystem features"].find("needs_recovery"), std::string::npos);
  RunToolOk({"cp", "--sparse=always", image, reference});
  ASSERT_EQ(RunTool({"e2fsck", "-E", "journal_only", "-y", reference}).status, 0);
  orvik::FileSelection selection;
  selection.select = {"/a/b"};
  const std::string out = dir.Join("out.img");
  ASSERT_EQ(orvik::ImageSelectedFiles(At(image), out, selection, orvik::OperationControl()).GetCode(), 0);
  EXPECT_EQ(ext_test::DumpHeader(out)["Filesystem features"].find("needs_recovery"), std::string::npos);
  EXPECT_EQ(RunTool({"e2fsck", "-fn", out}).status, 0) << RunTool({"e2fsck", "-fn", out}).out;
  const std::string from = dir.Join("from"), to = dir.Join("to");
  RunToolOk({"debugfs", "-R", "dump /a/b/one " + from, reference});
  RunToolOk({"debugfs", "-R", "dump /a/b/one " + to, out});
  EXPECT_EQ(orvik_test::Md5OfFile(from), orvik_test::Md5OfFile(to));
  EXPECT_EQ(orvik_test::ReadBytes(to, 0, 3), (std::vector<uint8_t>{'n', 'e', 'w'}));
}


// Replaces the first occurrence of the entry name `from` (length byte, type
// byte, name) in the root directory's first block with `to`.
void RenameInPlace(const std::string& image, const std::string& from, const std::string& to) {
  const uint32_t root = static_cast<uint32_t>(std::stoul(RunToolOk({"debugfs", "-R", "bmap <2> 0", image})));
  std::vector<uint8_t> block = orvik_test::ReadBytes(image, uint64_t{root} * 1024, 1024);
  for (size_t i = 8; i + 8 + from.size() <= block.size(); i += 4) {
    if (block[i + 6] != from.size() || std::string(block.begin() + i + 8, block.begin() + i + 8 + from.size()) != from)
      continue;
    std::copy(to.begin(), to.end(), block.begin() + i + 8);
    orvik_test::WriteBytes(image, uint64_t{root} * 1024, block);
    return;
  }
  FAIL() << "no entry " << from;
}

TEST(ExtListing, UnsafeNamesOnACraftedVolumeAreRefused) {
  const struct {
    const char* from;
    std::string to;
  } cases[] = {{"zz", ".."}, {"zz", "a/"}, {"zz", std::string("a\0", 2)}, {"q", "."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    orvik_test::ScratchDir dir;
    const std::string tree = dir.Join("t"), image = dir.Join("v.img");
    ::mkdir(tree.c_str(), 0755);
    orvik_test::WriteSeededFile(tree + "/zz", 10, 1);
    orvik_test::WriteSeededFile(tree + "/q", 10, 2);
    ext_test::MakeExt(image, 4 << 20, {"-t", "ext2", "-b", "1024", "-O", "^dir_index", "-d", tree});
    std::vector<orvik::FileEntry> entries;
    ASSERT_EQ(orvik::ListVolume(At(image), entries).GetCode(), 0);
    RenameInPlace(image, c.from, c.to);
    EXPECT_EQ(orvik::ListVolume(At(image), entries).GetCode(), resizer::kCorruptDirectoryCode);
  }
}

TEST(ExtListing, ChangedBlocksGrowByExactlyTheBlocksOfAChangedFile) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeVolume(dir, "ext2", "1024");
  orvik::HashState state;
  std::vector<uint8_t> before, after;
  uint32_t bits = 0;
  orvik::HashReport report;
  ASSERT_EQ(orvik::HashVolume(At(image), state, before, bits, report).GetCode(), 0);
  ASSERT_EQ(orvik::HashVolume(At(image), state, before, bits, report).GetCode(), 0);
  std::set<uint32_t> file;
  std::istringstream in(RunToolOk({"debugfs", "-R", "blocks /a/big", image}));
  for (uint32_t b; in >> b;) file.insert(b);
  ASSERT_EQ(file.size(), 296u);  // 293 data and 3 mapping blocks
  ext_test::Debugfs(image, "sif /a/big mtime 20200102\n");
  uint32_t bits_after = 0;
  ASSERT_EQ(orvik::HashVolume(At(image), state, after, bits_after, report).GetCode(), 0);
  ASSERT_EQ(bits_after, bits);
  std::set<uint32_t> grown;
  for (uint32_t b = 0; b < bits; ++b) {
    const bool was = (before[b / 8] >> (b % 8)) & 1, is = (after[b / 8] >> (b % 8)) & 1;
    EXPECT_FALSE(was && !is) << b;
    if (is && !was) grown.insert(b);
  }
  EXPECT_EQ(grown, file);
  // A block pointer moved to a free block changes the digest too.
  const std::string ffb = RunToolOk({"debugfs", "-R", "ffb 1 20000", image});
  const std::string spare = std::to_string(std::stoul(ffb.substr(ffb.find(':') + 1)));
  const uint64_t records = report.records;
  ext_test::Debugfs(image, "sif /a/b/one block[0] " + spare + "\n");
  ASSERT_EQ(orvik::HashVolume(At(image), state, after, bits_after, report).GetCode(), 0);
  EXPECT_EQ(report.unchanged_records, records - 1);
}


TEST(ExtListing, DotDotNamingAnotherParentIsCorrupt) {
  orvik_test::ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/a").c_str(), 0755);
  ::mkdir((tree + "/a/b").c_str(), 0755);
  ext_test::MakeExt(image, 4 << 20, {"-t", "ext2", "-b", "1024", "-d", tree});
  std::vector<orvik::FileEntry> entries;
  ASSERT_EQ(orvik::ListVolume(At(image), entries).GetCode(), 0);
  // The ".." entry (the second, at byte 12) of /a/b names the root instead of /a.
  const uint32_t block = static_cast<uint32_t>(std::stoul(RunToolOk({"debugfs", "-R", "bmap /a/b 0", image})));
  orvik_test::WriteBytes(image, uint64_t{block} * 1024 + 12, {2, 0, 0, 0});
  EXPECT_EQ(orvik::ListVolume(At(image), entries).GetCode(), resizer::kCorruptDirectoryCode);
}

// The streaming call hands over the same entries in the same order as the
// call that returns them all.
TEST(ExtListing, StreamedEntriesEqualTheReturnedOnes) {
  orvik_test::ScratchDir dir;
  const std::string image = MakeVolume(dir, "ext4", "4096");
  std::vector<orvik::FileEntry> entries;
  ASSERT_EQ(orvik::ListVolume(At(image), entries).GetCode(), 0);
  std::vector<std::pair<std::string, uint64_t>> streamed;
  ASSERT_EQ(orvik::ListVolume(At(image), [&](const orvik::FileEntry& e) { streamed.emplace_back(e.path, e.file_id); })
                .GetCode(),
            0);
  ASSERT_EQ(streamed.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(streamed[i].first, entries[i].path);
    EXPECT_EQ(streamed[i].second, entries[i].file_id);
  }
  EXPECT_GT(entries.size(), 3u);
}

}  // namespace
