// Restore of one entry through "RSTR": creation rule, data, times, owner and mode, hostile records and names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/files/file_errors.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"
#include "foundation/posix/restore_entry.h"
#include "mounted_image.h"
#include "record_memory.h"
#include "support/scratch.h"

namespace {

using namespace posix_test;

// Restores single entries from in-memory records into a directory on a mounted file system and
// then inspects the result with lstat, readlink and plain reads. Restore wraps a name and a record
// list into one request, runs it through posix_dir::control and returns the directory's error. The
// records are taken in order: early ones settle what kind of entry is made, later ones add data,
// times, owner and mode. Failure tests check two things together, the error code and that no
// partly made entry stays behind. RestoreTest supplies a fresh target directory for each test.
int Code(unsigned code) { return static_cast<int>(code); }

// A missing file also gives an empty string, so an empty result does not prove that the file
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat looks at the name itself, so a link whose target is missing still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// On failure the test goes on with an all-zero stat, whose mode matches no file type.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sends one "RSTR" request for `name` with the given records.
Common::Error Restore(posix_dir& dir, const std::string& name, std::vector<MemoryRecord> records,
                      transfer_callback* callback = nullptr, uint32_t flags = 0) {
  // The request holds plain pointers to the source and the wide name, so both have to live until
  // control() returns.
  MemorySource source(std::move(records));
  U16 wide = Wide(name);
  rstr_record request;
  request.request.source = &source;
  request.request.callback = callback;
  request.request.flags = flags;
  request.name = wide.c_str();
  dir.control(&request);
  return dir.error();
}

std::vector<unsigned char> Win32Sparse(const std::vector<std::pair<uint64_t, std::string>>& blocks) {
  std::vector<unsigned char> out;
  auto put = [&out](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  for (const auto& [offset, data] : blocks) {
    put(9, 4);
    put(0, 4);
    // The size counts the 8-byte offset as well as the data, so a 4096-byte block is announced as
    // 4104.
    put(data.size() + 8, 8);
    put(0, 4);
    put(offset, 8);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// The target is a subdirectory of the mount, which leaves room beside it for files that a restore
// must not reach.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = MountedFs::Tmpfs();
    ASSERT_TRUE(fs_->ok());
    ASSERT_EQ(mkdir(fs_->Join("target").c_str(), 0755), 0);
    dir_.reset(new posix_dir(fs_->Join("target")));
  }
  std::string In(const std::string& name) const { return fs_->Join("target/" + name); }

  // Declared before dir_ so that it is destroyed after it, and the mount outlasts the directory
  // object that uses it.
  std::unique_ptr<MountedFs> fs_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(RestoreTest, DirectoryFromAttributesThenItsPosixRecord) {
  Common::Error error = Restore(*dir_, "d", {AttributesRecord(0x10), PosixRecord(128, 1234, 567, 040710)});
  ASSERT_EQ(error.GetCode(), 0);
  struct stat st = Lstat(In("d"));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 567u);
  // Restoring into an existing directory is fine.
  EXPECT_EQ(Restore(*dir_, "d", {PosixRecord(128, 0, 0, 040755)}).GetCode(), 0);
}

TEST_F(RestoreTest, FileWithDataTimesOwnerAndMode) {
  const int64_t t = -315619200000LL + 123;  // 1960-01-01 plus 123 ms
  // The negative time travels through the record's unsigned field and must come back as the same
  // signed value. Both file times take the modification value; the 42 after it goes unused because
  // the modification time is not 0.
  Common::Error error = Restore(*dir_, "f",
                                {AttributesRecord(0), DataRecord("hello world"), TimesRecord(t, 42),
                                 PosixRecord(0, 77, 88, 0100640)});
  ASSERT_EQ(error.GetCode(), 0);
  struct stat st = Lstat(In("f"));  // before reading, which moves the access time
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 77u);
  EXPECT_EQ(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000, t);
  EXPECT_EQ(st.st_atim.tv_sec * 1000 + st.st_atim.tv_nsec / 1000000, t);
  EXPECT_EQ(ReadFile(In("f")), "hello world");
}

TEST_F(RestoreTest, TimesFallBackAndCanBeSkipped) {
  // A modification time of 0 makes the second value count: 86400000 ms is second 86400 for both
  // file times.
  ASSERT_EQ(Restore(*dir_, "c", {TimesRecord(0, 86400000)}).GetCode(), 0);
  struct stat st = Lstat(In("c"));
  EXPECT_EQ(st.st_mtim.tv_sec, 86400);
  EXPECT_EQ(st.st_atim.tv_sec, 86400);

  ASSERT_EQ(Restore(*dir_, "n", {TimesRecord(86400000, 0)}, nullptr, kTransferNoTimes).GetCode(), 0);
  // With times skipped, the file keeps the time of its creation, far later than the thirty years
  // after 1970 used as the bound.
  EXPECT_GT(Lstat(In("n")).st_mtim.tv_sec, 86400 * 365 * 30);
}

TEST_F(RestoreTest, NoRecordsGiveAnEmptyFile) {
  ASSERT_EQ(Restore(*dir_, "empty", {}).GetCode(), 0);
  struct stat st = Lstat(In("empty"));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(RestoreTest, NodesAndLinks) {
  const struct {
    const char* name;
    MemoryRecord record;
    mode_t type;
  } cases[] = {
      {"fifo", PosixRecord(3, 0, 0, 010640), S_IFIFO},
      {"sock", PosixRecord(4, 0, 0, 0140600), S_IFSOCK},
      {"chr", DeviceRecord(1, 020600, 1, 3), S_IFCHR},
      {"blk", DeviceRecord(2, 060660, 7, 200), S_IFBLK},
      {"link", LinkRecord("../somewhere/else"), S_IFLNK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Restore(*dir_, c.name, {c.record}).GetCode(), 0);
    struct stat st = Lstat(In(c.name));
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type != S_IFLNK) {
      // The mode follows four 4-byte fields, so it starts at byte 16, and its two low bytes cover
      // all of 07777. For "blk", 060660 leaves 0660. Links are left out because Linux gives them a
      // fixed mode.
      EXPECT_EQ(st.st_mode & 07777, (c.record.bytes[16] | (c.record.bytes[17] << 8)) & 07777u);
    }
  }
  EXPECT_EQ(major(Lstat(In("blk")).st_rdev), 7u);
  EXPECT_EQ(minor(Lstat(In("blk")).st_rdev), 200u);
  // readlink adds no terminator; the zeroed buffer and the size less one make sure there is one.
  char text[64] = {};
  ASSERT_GT(readlink(In("link").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "../somewhere/else");
}

// All ones in the mode field means the producer knew no mode: the entry
// must not end up with every permission bit, set-uid included.
TEST_F(RestoreTest, UnknownModeIsNotAppliedAsEveryBit) {
  const uint32_t none = 0xFFFFFFFFu;
  // umask can be read just by setting it, so the old value is put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  const struct {
    const char* name;
    std::vector<MemoryRecord> records;
    mode_t type;
    mode_t mode;
  } cases[] = {
      {"fifo", {PosixRecord(3, none, none, none)}, S_IFIFO, 0600},
      {"sock", {PosixRecord(4, none, none, none)}, S_IFSOCK, 0600},
      {"chr", {DeviceRecord(1, none, 1, 3)}, S_IFCHR, 0600},
      {"file", {DataRecord("data"), PosixRecord(0, none, none, none)}, S_IFREG, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Restore(*dir_, c.name, c.records).GetCode(), 0);
    struct stat st = Lstat(In(c.name));
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    // These modes are creation defaults and so pass through the umask: 0644 stays 0644 under 022
    // but becomes 0600 under 077.
    EXPECT_EQ(st.st_mode & 07777, c.mode & ~mask);
  }
  EXPECT_EQ(ReadFile(In("file")), "data");
}

TEST_F(RestoreTest, ConflictingRecordsRemoveTheHalfMadeFile) {
  // The data record has already made a regular file when the link record asks for another kind of
  // entry, so there is something to remove.
  Common::Error error = Restore(*dir_, "x", {DataRecord("data"), LinkRecord("t")});
  EXPECT_EQ(error.GetCode(), Code(Common::kFileCorrupted));
  EXPECT_FALSE(Exists(In("x")));
  EXPECT_EQ(dir_->error().GetCode(), Code(Common::kFileCorrupted));
}

TEST_F(RestoreTest, SparseWin32StreamKeepsItsHole) {
  std::string piece(4096, 'z');
  ASSERT_EQ(Restore(*dir_, "sparse", {RawRecord(kRecordWin32Stream, Win32Sparse({{0, piece}, {1048576, piece}}))})
                .GetCode(),
            0);
  struct stat st = Lstat(In("sparse"));
  EXPECT_EQ(st.st_size, 1048576 + 4096);
  // st_blocks counts units of 512 bytes. The two pieces need 8192 bytes, and the limit of 16384
  // would be broken at once if the gap of about 1 MiB were filled in.
  EXPECT_LE(st.st_blocks * 512, 4 * 4096);
  std::string content = ReadFile(In("sparse"));
  EXPECT_EQ(content.substr(0, 4096), piece);
  EXPECT_EQ(content.substr(4096, 1048576 - 4096), std::string(1048576 - 4096, '\0'));
  EXPECT_EQ(content.substr(1048576), piece);

  // Offsets must not run backwards: the second block at 4096 lies before the first at 8192.
  Common::Error error =
      Restore(*dir_, "backwards", {RawRecord(kRecordWin32Stream, Win32Sparse({{8192, piece}, {4096, piece}}))});
  EXPECT_EQ(error.GetCode(), Code(Common::kFileCorrupted));
  EXPECT_FALSE(Exists(In("backwards")));
}

TEST_F(RestoreTest, RawDataLeavesZeroBlocksAsHoles) {
  // The data is 4096 + 32768 + 100 + 12288 = 49252 bytes, of which two 4096-byte blocks hold
  // something other than 0. It ends in zeros, so the size has to come out right even when nothing
  // is written for the tail.
  std::string data = std::string(4096, 'a') + std::string(8 * 4096, '\0') + std::string(100, 'b') +
                     std::string(3 * 4096, '\0');
  ASSERT_EQ(Restore(*dir_, "holes", {DataRecord(data)}).GetCode(), 0);
  EXPECT_EQ(ReadFile(In("holes")), data);
  struct stat st = Lstat(In("holes"));
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_LE(st.st_blocks * 512, 3 * 4096);
}

TEST_F(RestoreTest, CancelRemovesThePartFile) {
  ScriptedCallback callback;
  // cancelled() compares after counting, so the first three questions get false and the fourth
  // gets true.
  callback.cancel_after = 3;  // the entry loop's second question
  Common::Error error = Restore(*dir_, "cut", {DataRecord("first"), DataRecord("second")}, &callback);
  EXPECT_EQ(error.GetCode(), Code(Common::kFileCanceled));
  EXPECT_FALSE(Exists(In("cut")));
}

TEST_F(RestoreTest, HostileRecordsAreRefusedWithoutHarm) {
  // Builds a normal 20-byte record, overwrites its size field with the claimed size and appends
  // the tail, so that claim and contents can disagree.
  auto sized = [](uint32_t size, uint32_t kind, std::vector<unsigned char> tail) {
    MemoryRecord r = PosixRecord(kind, 0, 0, 0644);
    for (int i = 0; i < 4; ++i) r.bytes[i] = static_cast<unsigned char>(size >> (8 * i));
    r.bytes.insert(r.bytes.end(), tail.begin(), tail.end());
    return r;
  };
  // Two kinds of failure are told apart. A record that runs out of bytes gives kFileEndOfFile,
  // such as a claimed 64 with 23 present, or 15 bytes where two times need 16. A record that
  // contradicts itself gives kFileCorrupted: a device of 24 bytes has room for one number instead
  // of two, and the link count 0xE8, 0x03 means 1000 units in a 30-byte record.
  const struct {
    const char* what;
    MemoryRecord record;
    unsigned code;
  } cases[] = {
      {"huge size", sized(0xFFFFFFF0u, 0, {}), Common::kFileCorrupted},
      {"size past the record", sized(64, 0, {1, 2, 3}), Common::kFileEndOfFile},
      {"device without numbers", sized(24, 1, {1, 0, 0, 0}), Common::kFileCorrupted},
      {"link longer than its record", sized(30, 5, {0xE8, 0x03, 'a', 0, 'b', 0, 0, 0, 0, 0}),
       Common::kFileCorrupted},
      {"link without its end", sized(28, 5, {2, 0, 'a', 0, 'b', 0, 'c', 0}), Common::kFileCorrupted},
      {"link with a 0 inside", sized(28, 5, {2, 0, 'a', 0, 0, 0, 0, 0}), Common::kFileCorrupted},
      {"short attributes", RawRecord(kRecordAttributes, {1, 2}), Common::kFileEndOfFile},
      {"short times", RawRecord(kRecordTimes, std::vector<unsigned char>(15, 1)), Common::kFileEndOfFile},
      {"unsupported entry", RawRecord(kRecordUnsupported, {}), Common::kFileNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Common::Error error = Restore(*dir_, "bad", {c.record});
    EXPECT_EQ(error.GetCode(), Code(c.code));
    EXPECT_FALSE(Exists(In("bad")));
  }
}

TEST_F(RestoreTest, NamesThatLeaveTheTargetAreRefused) {
  // This directory has to exist, or the absolute name below would fail for want of a parent and
  // prove nothing.
  ASSERT_EQ(mkdir(fs_->Join("outside").c_str(), 0755), 0);
  for (const std::string& name : {std::string("../escape"), fs_->Join("outside/abs"), std::string(".."),
                                  std::string("."), std::string("sub/x"), std::string("")}) {
    SCOPED_TRACE(name);
    Common::Error error = Restore(*dir_, name, {DataRecord("data"), PosixRecord(0, 0, 0, 0100644)});
    EXPECT_EQ(error.GetCode(), Code(Common::kFileCorrupted));
  }
  rstr_record unnamed;
  MemorySource source({DataRecord("data")});
  unnamed.request.source = &source;
  dir_->control(&unnamed);
  EXPECT_EQ(dir_->error().GetCode(), Code(Common::kFileCorrupted));
  EXPECT_FALSE(Exists(fs_->Join("escape")));
  EXPECT_FALSE(Exists(fs_->Join("outside/abs")));
  std::unique_ptr<i_dir::iterator> listing(dir_->enumerate());
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(listing->error().GetCode(), Code(Common::kFileEndOfFile));  // nothing was made inside either
}

TEST_F(RestoreTest, PlantedLinksAreNotFollowed) {
  std::ofstream(fs_->Join("victim")) << "original";
  ASSERT_EQ(symlink(fs_->Join("victim").c_str(), In("soft").c_str()), 0);
  // A hard link shares the victim's inode, so even a writer that refuses symbolic links would
  // change the victim by truncating the file in place. The entry has to be replaced by a new file
  // for both names to pass.
  ASSERT_EQ(link(fs_->Join("victim").c_str(), In("hard").c_str()), 0);
  for (const char* name : {"soft", "hard"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Restore(*dir_, name, {DataRecord("replaced"), PosixRecord(0, 0, 0, 0100600)}).GetCode(), 0);
    EXPECT_TRUE(S_ISREG(Lstat(In(name)).st_mode));
    EXPECT_EQ(ReadFile(In(name)), "replaced");
  }
  EXPECT_EQ(ReadFile(fs_->Join("victim")), "original");
  EXPECT_EQ(Lstat(fs_->Join("victim")).st_mode & 07777, 0644u & ~022u);

  // A directory record over a planted link to a directory outside fails
  // instead of adopting it.
  ASSERT_EQ(mkdir(fs_->Join("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink(fs_->Join("elsewhere").c_str(), In("dirlink").c_str()), 0);
  EXPECT_EQ(Restore(*dir_, "dirlink", {AttributesRecord(0x10), PosixRecord(128, 5, 5, 040700)}).GetCode(),
            Code(Common::kFileCreateError));
  // A mode change through the link would show 0700 here, and an owner change would show 5 below.
  EXPECT_EQ(Lstat(fs_->Join("elsewhere")).st_mode & 07777, 0755u);
  EXPECT_EQ(Lstat(fs_->Join("elsewhere")).st_uid, 0u);
}

// A directory that cannot set owners, to see what the caller's answer does.
class OwnerFailingDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  void set_owner(const unsigned short*, uint32_t, uint32_t) override {
    set_file_error(1, 0xEEEE0401, Common::kFileAccessDenied);
  }
  // The qualified call runs the o_dir version directly instead of one from posix_dir.
  void set_extra(const unsigned short*, uint32_t) override { ++extras; o_dir::set_extra(nullptr, 0); }
  int extras = 0;
};

TEST_F(RestoreTest, SkippingAnOwnerFailureKeepsTheEntry) {
  // The callback's answer decides: kAnswerSkip drops the owner error and keeps the file, while 0
  // and 1 both end the restore with that error and remove the file.
  const struct {
    uint32_t answer;
    int code;
    bool kept;
  } cases[] = {{RestoreHelpers::kAnswerSkip, 0, true}, {0, Code(Common::kFileAccessDenied), false},
               {1, Code(Common::kFileAccessDenied), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    OwnerFailingDir dir(fs_->Join("target"));
    ScriptedCallback callback;
    callback.answer = c.answer;
    U16 name = Wide("owned");
    MemorySource source({AttributesRecord(0x20), DataRecord("kept?"), PosixRecord(0, 9, 9, 0100600)});
    restore_request request{&source, &callback, 0};
    Common::Error error;
    {
      // The inner block ends the processor's life before the checks, so whatever its destructor
      // does has happened when the entry is looked for.
      RestoreHelpers::CommonRestoreChunkProcessor processor(&dir, name.c_str());
      error = processor.ProcessChunk(request);
    }
    EXPECT_EQ(error.GetCode(), c.code);
    // One question for two failing steps: the owner failure is put to the callback, the set_extra
    // failure is not.
    EXPECT_EQ(callback.errors_asked, 1);
    EXPECT_EQ(dir.extras, 1);  // set_extra is not supported here: still restored
    EXPECT_EQ(Exists(In("owned")), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(In("owned")), "kept?");
    }
    // Clears the name for the next case; where the restore already removed the file, the failure
    // of unlink does not matter.
    unlink(In("owned").c_str());
  }
}

TEST(RestoreFullDisk, ShortWriteIsDiskFull) {
  std::unique_ptr<MountedFs> fs = MountedFs::Ext4(2, {"-b", "1024", "-O", "^has_journal", "-m", "0"});
  ASSERT_TRUE(fs->ok());
  posix_dir dir(fs->path());
  // 4 MiB cannot fit on a 2 MiB file system. posix_file shows a full disk as a short count without
  // an error, so it is the restore that has to turn this into kFileDiskFull.
  std::string data(4 << 20, 'q');
  Common::Error error = Restore(dir, "big", {DataRecord(data)});
  EXPECT_EQ(error.GetCode(), Code(Common::kFileDiskFull));
  EXPECT_FALSE(Exists(fs->Join("big")));
}

}  // namespace
