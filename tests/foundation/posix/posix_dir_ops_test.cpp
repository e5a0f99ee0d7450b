// POSIX directory operations: opening with locks, creating and changing entries, errno mapping, control records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/files/file_errors.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"
#include "foundation/posix/posix_file.h"
#include "record_memory.h"
#include "support/scratch.h"

namespace {

using posix_test::Narrow;
using posix_test::Wide;

// Exercises the changing side of posix_dir: opens, creations, removals, modes, times and control
// records. Tests that touch the disk prepare entries with plain system calls, act through the
// class, and read the outcome back with lstat or a stream, so the class is not its own witness.
// Failures are read from dir.error(), where the outer code names the failed operation or its cause
// and the inner errors lead down to errno. The same dir object often serves several calls in a
// row, which also shows that a success clears the error left before it.
int Code(unsigned code) { return static_cast<int>(code); }

// An existing file is emptied first. The stream closes on return, so the bytes are in the file
// before the test's next step.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A missing file yields "" just like an empty one, so a comparison with "" alone does not prove
// that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at a link itself instead of its target. If the entry is missing, the test is marked failed
// but goes on with an all-zero result.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(PosixDirErrors, ErrnoTable) {
  // EBUSY, ENODEV and ENOMEDIUM share kFileNotReady, so only the errno kept in the inner error
  // tells them apart.
  const struct {
    int error_number;
    unsigned code;
  } cases[] = {{ENOENT, Common::kFileNotFound},   {ENOMEM, Common::kFileNoMemory},
               {EACCES, Common::kFileAccessDenied}, {EEXIST, Common::kFileExists},
               {EBUSY, Common::kFileNotReady},    {ENODEV, Common::kFileNotReady},
               {ENOMEDIUM, Common::kFileNotReady}, {ENOSPC, Common::kFileDiskFull},
               {EROFS, Common::kFileReadOnly},    {EIO, Common::kFileWriteError}};
  for (const auto& c : cases) {
    // The code passed in is kFileWriteError, which the EIO row gets back; in the other rows the
    // errno decides the code instead.
    Common::Error error = posix_dir::error_from_errno(5, 0xEEEE0201, Common::kFileWriteError, c.error_number);
    EXPECT_EQ(error.GetCode(), Code(c.code)) << c.error_number;
    EXPECT_EQ(error.SiteLow(), 5u);
    EXPECT_EQ(error.Inner().GetNumber("code"), static_cast<uint64_t>(c.error_number));
  }
}

TEST(PosixDirOpen, SharedReadersExcludeAWriter) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("f"), "data");
  posix_dir dir(scratch.path());
  // Both readers and the writer belong to one process, so the locks have to conflict between
  // separate opens. Classic fcntl record locks, which are owned by the process, would let the
  // writer in.
  std::unique_ptr<ri_file> first(dir.open_file_read(Wide("f").c_str(), false));
  std::unique_ptr<ri_file> second(dir.open_file_read(Wide("f").c_str(), false));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  // The refusal is layered: the open error outside, access denied within it, and EWOULDBLOCK
  // innermost. Both readers must still be alive here, because closing them would release their
  // locks.
  EXPECT_EQ(dir.open_file_write(Wide("f").c_str(), false), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileOpenError));
  Common::Error inner = dir.error().Inner();
  EXPECT_EQ(inner.GetCode(), Code(Common::kFileAccessDenied));
  EXPECT_EQ(inner.Inner().GetNumber("code"), static_cast<uint64_t>(EWOULDBLOCK));

  // Without locks the writer gets in.
  std::unique_ptr<ro_file> unlocked(dir.open_file_write(Wide("f").c_str(), true));
  EXPECT_NE(unlocked, nullptr);
}

TEST(PosixDirOpen, CreateTruncatesOnlyUnderTheLock) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("busy"), "keep me");
  posix_dir dir(scratch.path());
  std::unique_ptr<ri_file> reader(dir.open_file_read(Wide("busy").c_str(), false));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(dir.create_file(Wide("busy").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileCreateError));
  // Opening with O_TRUNC would have emptied the file before the lock was even tried, so the
  // refused create must leave all seven bytes in place.
  EXPECT_EQ(ReadFile(scratch.Join("busy")), "keep me");
  reader.reset();

  attribute_record attributes;
  attributes.mode = 0600;
  std::unique_ptr<rio_file> created(dir.create_file(Wide("new").c_str(), false, &attributes));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(Lstat(scratch.Join("new")).st_mode & 0777, 0600u);
  // With true no lock is asked for, and the existing content is dropped at once.
  std::unique_ptr<rio_file> again(dir.create_file(Wide("busy").c_str(), true, nullptr));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReadFile(scratch.Join("busy")), "");
}

TEST(PosixDirOpen, CreateInAMissingFolderKeepsTheErrnoCode) {
  orvik_test::ScratchDir scratch;
  posix_dir dir(scratch.path());
  EXPECT_EQ(dir.create_file(Wide("nowhere/f").c_str(), false, nullptr), nullptr);
  // The missing folder shows as the outer code itself, unlike a lock conflict, which is reported
  // as kFileCreateError.
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotFound));
}

TEST(PosixDirOpen, CreateNeverWritesThroughASymlink) {
  orvik_test::ScratchDir scratch;
  ASSERT_EQ(mkdir(scratch.Join("target").c_str(), 0755), 0);
  WriteFile(scratch.Join("outside"), "secret");
  // The link sits inside the directory and points out of it. A plain creating open would follow it
  // and empty the outside file.
  ASSERT_EQ(symlink(scratch.Join("outside").c_str(), scratch.Join("target/planted").c_str()), 0);
  posix_dir dir(scratch.Join("target"));
  EXPECT_EQ(dir.create_file(Wide("planted").c_str(), false, nullptr), nullptr);
  EXPECT_FALSE(dir.good());
  EXPECT_EQ(ReadFile(scratch.Join("outside")), "secret");
}

TEST(PosixDirChange, EntriesAreMadeAndRemoved) {
  orvik_test::ScratchDir scratch;
  posix_dir dir(scratch.path());
  dir.create_dir(Wide("d").c_str(), nullptr);
  ASSERT_TRUE(dir.good());
  EXPECT_TRUE(S_ISDIR(Lstat(scratch.Join("d")).st_mode));
  // A directory that is already there gives kFileExists, which lets a caller tell it from a name
  // taken by something else.
  dir.create_dir(Wide("d").c_str(), nullptr);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileExists));

  // The link's name comes first, then its text. The text is stored as given: resolving "d/../x" to
  // "x" would change what the link means once d is itself a link.
  dir.create_symlink(Wide("l").c_str(), Wide("d/../x").c_str());
  ASSERT_TRUE(dir.good());
  char text[64] = {};
  // readlink adds no terminating 0; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink(scratch.Join("l").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "d/../x");

  WriteFile(scratch.Join("f"), "x");
  // The new name comes first and the existing file second, the reverse of link(2). Both names then
  // share one inode, hence the link count of 2.
  dir.create_hard_link(Wide("g").c_str(), Wide("f").c_str());
  ASSERT_TRUE(dir.good());
  EXPECT_EQ(Lstat(scratch.Join("f")).st_nlink, 2u);

  dir.rename(Wide("g").c_str(), Wide("h").c_str());
  ASSERT_TRUE(dir.good());
  EXPECT_EQ(ReadFile(scratch.Join("h")), "x");
  dir.remove_file(Wide("h").c_str());
  EXPECT_TRUE(dir.good());
  dir.remove_file(Wide("h").c_str());
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotFound));
  // The failed removal above left an error in dir, and good() holds again only because this
  // success clears it.
  dir.remove_dir(Wide("d").c_str());
  EXPECT_TRUE(dir.good());
  dir.remove_dir(Wide("d").c_str());
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotFound));

  dir.create_node(Wide("p").c_str(), kEntryFifo, 0640, 0, 0);
  ASSERT_TRUE(dir.good());
  struct stat st = Lstat(scratch.Join("p"));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Type 9 is refused with kFileCreateError, and the error replaces the success of the FIFO before
  // it.
  dir.create_node(Wide("q").c_str(), 9, 0640, 0, 0);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileCreateError));
}

TEST(PosixDirChange, DirectoryOverAnotherKindIsRefused) {
  orvik_test::ScratchDir scratch;
  ASSERT_EQ(mkdir(scratch.Join("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink(scratch.Join("elsewhere").c_str(), scratch.Join("dirlink").c_str()), 0);
  WriteFile(scratch.Join("file"), "");
  posix_dir dir(scratch.path());
  // A stat that follows links would take dirlink for a directory and answer kFileExists. Judged by
  // the entry itself, both names are of another kind and give kFileCreateError.
  for (const char* name : {"dirlink", "file"}) {
    dir.create_dir(Wide(name).c_str(), nullptr);
    EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileCreateError)) << name;
  }
}

TEST(PosixDirChange, ModeAndOwner) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("f"), "");
  WriteFile(scratch.Join("aim"), "");
  // The mode is set outright because the one WriteFile leaves depends on the umask.
  ASSERT_EQ(chmod(scratch.Join("aim").c_str(), 0600), 0);
  ASSERT_EQ(symlink("aim", scratch.Join("l").c_str()), 0);
  posix_dir dir(scratch.path());
  // 04751 includes the set-user-ID bit, so the check masks with 07777; 0777 would hide its loss.
  dir.set_mode(Wide("f").c_str(), 04751);
  ASSERT_TRUE(dir.good());
  EXPECT_EQ(Lstat(scratch.Join("f")).st_mode & 07777, 04751u);

  // chmod follows links, so a careless call would open up aim to everyone. The link is refused and
  // aim must keep 0600.
  dir.set_mode(Wide("l").c_str(), 0777);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotSupported));
  EXPECT_EQ(Lstat(scratch.Join("aim")).st_mode & 0777, 0600u);

  dir.set_mode(Wide("gone").c_str(), 0644);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotFound));

  attribute_record attributes;
  attributes.mode = 0640;
  dir.set_attributes(Wide("f").c_str(), &attributes);
  // All twelve mode bits are replaced, not merged: going from 04751 to 0640 also clears the
  // set-user-ID bit.
  EXPECT_EQ(Lstat(scratch.Join("f")).st_mode & 07777, 0640u);

  // Only a privileged process may give files away. The target's owner is then 0 because root
  // created it, which shows that the change stopped at the link.
  if (geteuid() == 0) {
    dir.set_owner(Wide("l").c_str(), 1234, 4321);
    ASSERT_TRUE(dir.good());
    EXPECT_EQ(Lstat(scratch.Join("l")).st_uid, 1234u);
    EXPECT_EQ(Lstat(scratch.Join("aim")).st_uid, 0u);
  }
}

// A rescue system may run without /proc mounted: modes must still be set
// (and a link still left alone). The check runs in a child with a private
// mount namespace whose /proc is taken away.
TEST(PosixDirChange, ModeWithoutProc) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("f"), "");
  ASSERT_EQ(chmod(scratch.Join("f").c_str(), 0600), 0);
  WriteFile(scratch.Join("aim"), "");
  ASSERT_EQ(chmod(scratch.Join("aim").c_str(), 0600), 0);
  ASSERT_EQ(symlink("aim", scratch.Join("l").c_str()), 0);
  // Test assertions made in the child would not reach the parent, so it answers by exit status: 10
  // to 13 for a failed setup, 1 for a mode not set, 2 for a wrong answer on the link, 0 for
  // success.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // A new namespace may still share mount events with the old one. Without making the whole tree
    // private, the unmount below could take /proc from the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    // A lazy unmount works even while /proc is in use or has mounts beneath it.
    if (umount2("/proc", MNT_DETACH) != 0) _exit(12);
    // Another /proc could lie under the one removed, and then the test would prove nothing.
    if (access("/proc/self/fd", F_OK) == 0) _exit(13);
    posix_dir dir(scratch.path());
    dir.set_mode(Wide("f").c_str(), 04751);
    if (!dir.good()) _exit(1);
    dir.set_mode(Wide("l").c_str(), 0777);
    // _exit runs no destructors, so the child's copy of scratch cannot disturb the folder the
    // parent is about to check.
    _exit(dir.error().GetCode() == Code(Common::kFileNotSupported) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The namespace separates mounts, not file contents, so the child's change is visible here.
  EXPECT_EQ(Lstat(scratch.Join("f")).st_mode & 07777, 04751u);
  EXPECT_EQ(Lstat(scratch.Join("aim")).st_mode & 07777, 0600u);
}

TEST(PosixDirChange, FreeSpace) {
  orvik_test::ScratchDir scratch;
  posix_dir dir(scratch.path());
  uint64_t total = 0, free = 0, available = 0;
  dir.get_fs_info(&total, &free, &available);
  EXPECT_TRUE(dir.good());
  EXPECT_GT(total, 0u);
  // Free space can include blocks reserved for root, which are not available to ordinary users.
  EXPECT_LE(available, free);
  EXPECT_LE(free, total);
  posix_dir missing(scratch.Join("none"));
  missing.get_fs_info(&total, &free, &available);
  EXPECT_EQ(missing.error().GetCode(), Code(Common::kFileNotFound));
  // The variables still held the first call's numbers, so a zero sum shows that a failed query
  // clears all three.
  EXPECT_EQ(total + free + available, 0u);
}

TEST(PosixDirControl, SetTimes) {
  orvik_test::ScratchDir scratch;
  WriteFile(scratch.Join("f"), "");
  WriteFile(scratch.Join("aim"), "");
  ASSERT_EQ(symlink("aim", scratch.Join("l").c_str()), 0);
  struct stat before = Lstat(scratch.Join("aim"));
  posix_dir dir(scratch.path());
  // Times are in milliseconds since 1970 and must be split by rounding down, as nanoseconds cannot
  // be negative: -1 becomes second -1 plus 999000000 ns, not second 0 minus 1000000 ns.
  const struct {
    int64_t modification;
    int64_t access;
    long mtime_seconds;
    long mtime_nanoseconds;
  } cases[] = {{1500, 2000, 1, 500000000},
               {-1, 0, -1, 999000000},  // 1969-12-31 23:59:59.999
               {-315619200000LL + 250, 5, -315619200, 250000000}};  // 1960
  // The record keeps only a pointer to the text, so the string needs a variable that outlives the
  // control call.
  posix_test::U16 name = Wide("f");
  for (const auto& c : cases) {
    stme_record record;
    record.name = name.c_str();
    record.modification = c.modification;
    record.access = c.access;
    dir.control(&record);
    ASSERT_TRUE(dir.good()) << c.modification;
    struct stat st = Lstat(scratch.Join("f"));
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime_seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.mtime_nanoseconds);
  }

  // A link gets its own times; its target keeps its own.
  posix_test::U16 link = Wide("l");
  stme_record record;
  record.name = link.c_str();
  // One day after the start of 1970, far from the present time that aim received when it was
  // written.
  record.modification = 86400000;
  dir.control(&record);
  EXPECT_TRUE(dir.good());
  EXPECT_EQ(Lstat(scratch.Join("l")).st_mtim.tv_sec, 86400);
  EXPECT_EQ(Lstat(scratch.Join("aim")).st_mtim.tv_sec, before.st_mtim.tv_sec);

  posix_test::U16 absent = Wide("absent");
  record.name = absent.c_str();
  dir.control(&record);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotFound));
}

TEST(PosixDirControl, NamesThatLeaveTheDirectoryAreRefused) {
  orvik_test::ScratchDir scratch;
  ASSERT_EQ(mkdir(scratch.Join("in").c_str(), 0755), 0);
  WriteFile(scratch.Join("victim"), "");
  struct stat before = Lstat(scratch.Join("victim"));
  posix_dir dir(scratch.Join("in"));
  // A record may name just one entry directly inside the directory. The first name would reach the
  // victim next door, and the others are no single entry either.
  for (const char* bad : {"../victim", "..", ".", "", "a/b"}) {
    posix_test::U16 name = Wide(bad);
    stme_record times;
    times.name = name.c_str();
    // One second after the start of 1970, so a change to the victim could not pass unnoticed.
    times.modification = 1000;
    dir.control(&times);
    EXPECT_FALSE(dir.good()) << bad;
    EXPECT_EQ(Lstat(scratch.Join("victim")).st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
  // A record whose name was not set is refused too.
  stme_record none;
  dir.control(&none);
  EXPECT_FALSE(dir.good());
}

TEST(PosixDirControl, SystemPathReportsTheNearestExistingAncestor) {
  orvik_test::ScratchDir scratch;
  ASSERT_EQ(mkdir(scratch.Join("a").c_str(), 0755), 0);
  struct stat st = Lstat(scratch.Join("a"));
  // Only a exists. The path is still reported in full with a closing slash, while the device
  // numbers come from a, where b and c would be created.
  posix_dir dir(scratch.Join("a/b/c"));
  gsyp_record record;
  dir.control(&record);
  ASSERT_TRUE(dir.good());
  EXPECT_EQ(Narrow(record.path), scratch.Join("a/b/c/"));
  EXPECT_EQ(record.major, major(st.st_dev));
  EXPECT_EQ(record.minor, minor(st.st_dev));
}

TEST(PosixDirControl, UnknownTagReplacesAHeldError) {
  posix_dir dir("/");
  // Planting an error first shows that control neither gives up because of it nor leaves it as the
  // answer.
  dir.set_file_error(1, 0xEEEE0202, Common::kFileReadError);
  // control takes an untyped pointer and tells records apart by the tag in their first word; the
  // rest is padding.
  uint32_t record[4] = {MakeControlTag("ZZZZ"), 0, 0, 0};
  dir.control(record);
  EXPECT_EQ(dir.error().GetCode(), Code(Common::kFileNotSupported));
}

}  // namespace
