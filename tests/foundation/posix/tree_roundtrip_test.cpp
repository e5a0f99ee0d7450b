// A whole tree backed up entry by entry through "BKUP" and restored through "RSTR" onto another file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/files/file_identifier.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"
#include "mounted_image.h"
#include "record_memory.h"
#include "support/scratch.h"

namespace {

using namespace posix_test;

// One backed-up entry: where it lives (relative to the tree's root), its
// name as the listing gave it, and its records.
struct SavedEntry {
  // Empty for entries of the tree's top level, otherwise a path with a leading slash, such as
  // "/a/b" for the entry "c", so that a root path and this string can simply be joined.
  std::string parent;
  // Together with the records this is all RestoreTree passes on, so even a name with odd bytes has
  // to come back from these two.
  U16 name;
  std::vector<MemoryRecord> records;
};

// O_TRUNC is left out on purpose of the callers: a second call on the same path adds to the file,
// and writing past the end leaves a hole. Empty `bytes` just creates the file.
void WriteAt(const std::string& path, off_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A xorshift generator: the same seed gives the same bytes in each run, so a failure can be
// repeated. The state must not be zero, since shifts and xors would keep it zero for the whole
// string; seed 0 starts from 1.
std::string Random(size_t length, unsigned seed) {
  std::string out(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Millisecond times (the records carry milliseconds), without following links.
void SetTimes(const std::string& path, int64_t milliseconds) {
  // Division truncates towards zero, but the nanoseconds handed to utimensat may not be negative.
  // For -315619199544 ms this yields -315619199 s and -544 ms, which the branch below turns into
  // -315619200 s and 456 ms.
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  // Access and modification time get the same value.
  struct timespec times[2] = {{seconds, rest * 1000000}, {seconds, rest * 1000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Needs root, for the device nodes and the foreign owners. The umask may trim the modes given
// here; that does no harm, because the restored tree is compared with what the source really
// holds. Times are set last, since writing to a file moves its modification time.
void BuildTree(const std::string& root) {
  auto at = [&root](const std::string& name) { return root + "/" + name; };
  // 102417 bytes, so the last 4096-byte block holds only 17.
  WriteAt(at("plain"), 0, Random(100 * 1024 + 17, 1));
  WriteAt(at("sparse"), 0, Random(4096, 2));
  // Leaves a hole between 4096 and 10485760; the file is 10489856 bytes long with 8192 bytes of
  // data.
  WriteAt(at("sparse"), 10 << 20, Random(4096, 3));
  WriteAt(at("empty"), 0, "");
  ASSERT_EQ(symlink("plain", at("link").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/at/all", at("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0640), 0);
  ASSERT_EQ(mknod(at("sock").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(mknod(at("chr").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(at("blk").c_str(), S_IFBLK | 0660, makedev(7, 240)), 0);
  ASSERT_EQ(mkdir(at("a").c_str(), 0751), 0);
  ASSERT_EQ(mkdir(at("a/b").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at("a/b/c").c_str(), 0755), 0);
  WriteAt(at("a/b/c/deep"), 0, Random(70000, 4));
  WriteAt(at("a/hard1"), 0, Random(5000, 5));
  // Both names are listed and saved as entries of their own. Describe prints neither inode numbers
  // nor link counts, so the comparison covers the contents and metadata of each name, not whether
  // they still share one inode.
  ASSERT_EQ(link(at("a/hard1").c_str(), at("a/hard2").c_str()), 0);
  WriteAt(at("attrs"), 0, "with attributes");
  const std::string one = "1";
  const std::string big = Random(60 * 1024, 6);
  ASSERT_EQ(lsetxattr(at("attrs").c_str(), "user.one", one.data(), one.size(), 0), 0);
  ASSERT_EQ(lsetxattr(at("attrs").c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(lsetxattr(at("attrs").c_str(), "user.big", big.data(), big.size(), 0), 0);
  ASSERT_EQ(lsetxattr(at("a/b").c_str(), "user.folder", "f", 1, 0), 0);
  // The bytes FF and FE never occur in valid UTF-8, so this name has no regular conversion to
  // 16-bit text.
  WriteAt(at("bad\xff\xfe" "name"), 0, "odd bytes");
  ASSERT_EQ(lsetxattr(at("bad\xff\xfe" "name").c_str(), "user.odd", "o", 1, 0), 0);
  // An invalid directory name with a validly named file inside: the odd bytes must also survive as
  // part of a parent path.
  ASSERT_EQ(mkdir(at("dir\xe9").c_str(), 0755), 0);
  WriteAt(at("dir\xe9/caf\xc3\xa9"), 0, "inside");
  WriteAt(at("old"), 0, "from 1960");
  ASSERT_EQ(chmod(at("plain").c_str(), 04755), 0);
  ASSERT_EQ(lchown(at("plain").c_str(), 1000, 100), 0);
  // Changes the link itself; chown would follow it and overwrite the owner of "plain" set just
  // above.
  ASSERT_EQ(lchown(at("link").c_str(), 1001, 101), 0);
  ASSERT_EQ(lchown(at("a/b").c_str(), 1002, 102), 0);
  ASSERT_EQ(lchown(at("fifo").c_str(), 7, 8), 0);

  // Times the records can carry (whole milliseconds) on every non-directory.
  const char* dated[] = {"plain", "sparse", "empty", "link", "dangling", "fifo", "sock", "chr", "blk",
                         "a/b/c/deep", "a/hard1", "attrs", "bad\xff\xfe" "name", "dir\xe9/caf\xc3\xa9"};
  // Steps of one day and 123 ms give each name its own time, starting with 1600086400246 for
  // "plain", so times swapped between entries would show.
  int64_t t = 1600000000123;
  for (const char* name : dated) SetTimes(at(name), t += 86400123);
  SetTimes(at("old"), -315619200000LL + 456);  // 1960-01-01
}

// Appends a directory before its contents, and RestoreTree relies on that order. A fatal failure
// in a nested call ends only that call, so the caller has to check HasFatalFailure afterwards.
void BackupTree(posix_dir& dir, const std::string& relative, std::vector<SavedEntry>& saved) {
  std::unique_ptr<i_dir::iterator> listing(dir.enumerate());
  ASSERT_NE(listing, nullptr) << relative;
  for (; listing->good(); listing->next()) {
    std::unique_ptr<file_identifier> id(listing->get_identifier());
    ASSERT_NE(id, nullptr);
    const char* native = posix_dir::identifier_name(id.get());
    // An ext4 file system comes with its own lost+found, on the target too. Only the one at the
    // top is skipped.
    if (relative.empty() && std::string(native) == "lost+found") continue;
    SavedEntry entry;
    entry.parent = relative;
    entry.name = listing->get_name();
    MemorySink sink;
    bkup_record request;
    request.request.sink = &sink;
    request.entry = id.get();
    dir.control(&request);
    ASSERT_TRUE(dir.good()) << native;
    entry.records = std::move(sink.records);
    bool directory = listing->get_type() == kEntryDirectory;
    saved.push_back(std::move(entry));
    if (directory) {
      // Opens the entry the iterator stands on, so this has to happen before next().
      std::unique_ptr<posix_dir> sub(dir.open_subdir(listing.get()));
      ASSERT_NE(sub, nullptr);
      // The path is built from the native bytes rather than the 16-bit name, because it must name
      // the real directory on disk.
      BackupTree(*sub, relative + "/" + native, saved);
    }
  }
}

void RestoreTree(const std::string& root, const std::vector<SavedEntry>& saved) {
  for (const SavedEntry& entry : saved) {
    // Opening the parent by path works because its own entry came earlier in `saved` and has been
    // restored by now.
    posix_dir parent(root + entry.parent);
    MemorySource source(entry.records);
    rstr_record request;
    request.request.source = &source;
    request.name = entry.name.c_str();
    parent.control(&request);
    ASSERT_TRUE(parent.good()) << entry.parent << "/" << Narrow(entry.name.c_str()) << " code " << std::hex
                               << parent.error().GetCode();
  }
}

// The tree as find, md5 and getfattr see it, with the root's own path taken out.
std::string Describe(const std::string& root) {
  std::string others =
      orvik_test::RunToolOk({"find", root, "-mindepth", "1", "!", "-type", "d", "-printf", "%P|%y %m %U %G %s %T@ %l\\n"});
  // Directories carry no times in their records.
  std::string dirs = orvik_test::RunToolOk({"find", root, "-mindepth", "1", "-type", "d", "-printf", "%P|%y %m %U %G %s\\n"});
  // Each line starts with the relative path up to '|', which no name in the tree contains.
  std::vector<std::string> lines;
  std::istringstream in(others + dirs);
  for (std::string line; std::getline(in, line);) {
    std::string path = root + "/" + line.substr(0, line.find('|'));
    struct stat st;
    // Only regular files are hashed. lstat keeps links out, and opening the fifo for reading would
    // block.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) line += " md5=" + orvik_test::Md5OfFile(path);
    lines.push_back(line);
  }
  // find lists in directory order, which may differ between the two file systems.
  std::sort(lines.begin(), lines.end());
  // "-m -" takes in all namespaces instead of just user.*, and -h reads links themselves. Without
  // --absolute-names the leading slash would be dropped and the search for `root` below would
  // miss.
  std::string attributes = orvik_test::RunToolOk({"getfattr", "-R", "-d", "-m", "-", "-h", "--absolute-names", root});
  for (size_t at; (at = attributes.find(root)) != std::string::npos;) attributes.replace(at, root.size(), "ROOT");
  // One block per file, in path order (getfattr walks in directory order);
  // long values (the 60 KiB one) are shown by their length and hash.
  std::vector<std::string> blocks;
  std::istringstream attribute_lines(attributes);
  std::string block;
  for (std::string line; std::getline(attribute_lines, line);) {
    if (line.empty()) {
      if (!block.empty()) blocks.push_back(block);
      block.clear();
      continue;
    }
    // The right-hand side is evaluated before the assignment, so length and hash cover the whole
    // original line. The hash need only be stable within one run, as both trees are described in
    // the same process.
    if (line.size() > 120) {
      line = line.substr(0, line.find('=') + 1) + "<" + std::to_string(line.size()) + " chars, hash " +
             std::to_string(std::hash<std::string>()(line)) + ">";
    }
    block += line + "\n";
  }
  // Keeps the last block when the output does not end in an empty line.
  if (!block.empty()) blocks.push_back(block);
  std::sort(blocks.begin(), blocks.end());
  lines.insert(lines.end(), blocks.begin(), blocks.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class TreeRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(TreeRoundTrip, RestoredTreeEqualsTheSource) {
  // Source and target are separate mounts of the same kind, so directory sizes, which Describe
  // prints, can be compared as well. ea_inode lets ext4 store the 60 KiB value, which does not fit
  // in a 4096-byte block.
  std::unique_ptr<MountedFs> source = GetParam() ? MountedFs::Ext4(128, {"-b", "4096", "-O", "ea_inode"})
                                                 : MountedFs::Tmpfs();
  std::unique_ptr<MountedFs> target = GetParam() ? MountedFs::Ext4(128, {"-b", "4096", "-O", "ea_inode"})
                                                 : MountedFs::Tmpfs();
  ASSERT_TRUE(source->ok());
  ASSERT_TRUE(target->ok());
  BuildTree(source->path());
  // An ASSERT inside a helper leaves only the helper; this check stops the test itself.
  if (HasFatalFailure()) return;

  std::vector<SavedEntry> saved;
  posix_dir root(source->path());
  BackupTree(root, "", saved);
  if (HasFatalFailure()) return;
  RestoreTree(target->path(), saved);
  if (HasFatalFailure()) return;

  std::string expected = Describe(source->path());
  std::string restored = Describe(target->path());
  EXPECT_EQ(restored, expected);
  // Guards against an empty success: two listings that both lacked the attributes would also be
  // equal.
  EXPECT_NE(expected.find("user.big="), std::string::npos);
  EXPECT_NE(expected.find("user.empty"), std::string::npos);

  // The sparse file kept its hole, and the 1960 file its date.
  struct stat src {}, dst {};
  ASSERT_EQ(lstat((source->path() + "/sparse").c_str(), &src), 0);
  ASSERT_EQ(lstat((target->path() + "/sparse").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_size, src.st_size);
  EXPECT_LE(dst.st_blocks, src.st_blocks);
  // st_blocks counts units of 512 bytes. The data needs 8 KiB, while a filled hole would take over
  // 10 MiB, so 1 MiB separates the two cases with room for metadata.
  EXPECT_LT(dst.st_blocks * 512, 1 << 20);
  ASSERT_EQ(lstat((target->path() + "/old").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mtim.tv_sec, -315619200);
  EXPECT_EQ(dst.st_mtim.tv_nsec, 456000000);
}

// true selects ext4 and false tmpfs, and the lambda puts that name into the test's name.
INSTANTIATE_TEST_SUITE_P(FileSystems, TreeRoundTrip, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ext4" : "Tmpfs"; });

}  // namespace
