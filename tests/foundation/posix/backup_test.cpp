// Backup of one entry into records 1, 4, 5, 6 and 7, and the POSIX entry record's layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/buf_ifile.h"
#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/posix/backup_entry.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"
#include "mounted_image.h"
#include "record_memory.h"

namespace {

using namespace posix_test;

int Code(unsigned code) { return static_cast<int>(code); }

// Puts the little-endian number at offset at together. The top byte is widened before the shift
// because a byte of 0x80 or more shifted by 24 would reach the sign bit of an int. Indexing is
// unchecked, so at + 3 must lie inside the record.
uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Keeps the order in which the sink got the records, so comparing the result with a list checks
// both which records were written and their sequence.
std::vector<uint32_t> Types(const MemorySink& sink) {
  std::vector<uint32_t> types;
  for (const MemoryRecord& r : sink.records) types.push_back(r.type);
  return types;
}

// Runs one backup through posix_dir::control and returns the error the directory holds afterwards.
// The identifier carries the name twice, as UTF-16 and as raw bytes; the byte count includes the
// terminating 0, so "f" is passed as 2 bytes. Everything the request points to is local or owned
// by the caller and has to live until control returns.
Common::Error Backup(posix_dir& dir, const std::string& name, MemorySink& sink, uint32_t flags = 0,
                     transfer_callback* callback = nullptr) {
  std::string bytes = name + '\0';
  the_identifier id(Wide(name).c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  bkup_record request;
  request.request.sink = &sink;
  request.request.callback = callback;
  request.request.flags = flags;
  request.entry = &id;
  dir.control(&request);
  return dir.error();
}

// Entry information that knows only what the test gives it.
class GivenEntry : public i_dir::iterator {
 public:
  void next() override {}
  file_identifier* get_identifier() override { return nullptr; }
  const unsigned short* get_name() override { return nullptr; }
  uint64_t get_size() override { return 0; }
  uint32_t get_type() override { return type; }
  uint32_t get_mode() override { return mode; }
  // An empty target is reported as null, which is how the table below produces a link without a
  // target.
  const unsigned short* get_link_target() override { return target.empty() ? nullptr : target.c_str(); }

  uint32_t type = 0;
  // All bits set stands for a mode that is not known; the table below pairs it with several types.
  uint32_t mode = 0xFFFFFFFFu;
  U16 target;
};

// Gives each test its own tmpfs mount and a posix_dir on it. The directory is declared after the
// mount, so it is destroyed first, while the mount still exists. A failed assertion in SetUp keeps
// the test body from running.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = MountedFs::Tmpfs();
    ASSERT_TRUE(fs_->ok());
    dir_.reset(new posix_dir(fs_->path()));
  }
  std::unique_ptr<MountedFs> fs_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(BackupTest, RecordsOfAFileByFlags) {
  std::ofstream(fs_->Join("f")) << "content";
  // The flags work independently: kTransferNoData drops record 4, kTransferDataOnly drops 1, 5 and
  // 6. Record 7 ends the sequence in each row, even when both flags leave nothing else.
  const struct {
    uint32_t flags;
    std::vector<uint32_t> types;
  } cases[] = {
      {0, {1, 4, 5, 6, 7}},
      {kTransferNoData, {1, 5, 6, 7}},
      {kTransferDataOnly, {4, 7}},
      {kTransferDataOnly | kTransferNoData, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    MemorySink sink;
    ASSERT_EQ(Backup(*dir_, "f", sink, c.flags).GetCode(), 0);
    EXPECT_EQ(Types(sink), c.types);
    EXPECT_EQ(sink.outstanding_blocks, 0);
    for (const MemoryRecord& r : sink.records) {
      if (r.type == kRecordData) {
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "content");
      }
      if (r.type == kRecordAttributes) {
        EXPECT_EQ(r.bytes, std::vector<unsigned char>({0, 0, 0, 0}));
      }
      // A regular file needs only the fixed 20 bytes: total size at 0, a link length at 4 that is
      // 0 here, and the mode at 16. Only the file-type bits of the mode are compared, since the
      // permission bits depend on the umask.
      if (r.type == kRecordPosixEntry) {
        ASSERT_EQ(r.bytes.size(), 20u);
        EXPECT_EQ(Le32(r.bytes, 0), 20u);
        EXPECT_EQ(Le32(r.bytes, 4), 0u);
        EXPECT_EQ(Le32(r.bytes, 16) & S_IFMT, static_cast<uint32_t>(S_IFREG));
      }
    }
  }
}

TEST_F(BackupTest, DirectoryLinkAndNodes) {
  ASSERT_EQ(mkdir(fs_->Join("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink("abcde", fs_->Join("l").c_str()), 0);
  // Creating a block device node needs privilege, so this test cannot pass for an ordinary user.
  ASSERT_EQ(mknod(fs_->Join("b").c_str(), S_IFBLK | 0600, makedev(8, 17)), 0);
  ASSERT_EQ(mkfifo(fs_->Join("p").c_str(), 0644), 0);

  MemorySink dir;
  ASSERT_EQ(Backup(*dir_, "d", dir).GetCode(), 0);
  // A directory has neither data nor record 5, so its POSIX entry record is at index 1.
  EXPECT_EQ(Types(dir), std::vector<uint32_t>({1, 6, 7}));
  EXPECT_EQ(Le32(dir.records[0].bytes, 0), kAttributeDirectory);
  EXPECT_EQ(Le32(dir.records[1].bytes, 4), 128u);

  MemorySink link;
  ASSERT_EQ(Backup(*dir_, "l", link).GetCode(), 0);
  std::vector<const MemoryRecord*> six = OfType(link.records, kRecordPosixEntry);
  ASSERT_EQ(six.size(), 1u);
  const std::vector<unsigned char>& r = six[0]->bytes;
  // 34 bytes are the fixed 20, a 2-byte length and six UTF-16 units: five letters and the closing
  // 0. The length at offset 20 counts only the 5 letters. Letter i starts at 22 + 2 * i, which
  // puts 'e' at 30 and the 0 unit at 32.
  ASSERT_EQ(r.size(), 34u);
  EXPECT_EQ(Le32(r, 0), 34u);
  EXPECT_EQ(Le32(r, 4), 5u);
  EXPECT_EQ(r[20] | r[21] << 8, 5);
  EXPECT_EQ(r[22], 'a');
  EXPECT_EQ(r[30], 'e');
  EXPECT_EQ(r[32] | r[33] << 8, 0);

  MemorySink block;
  ASSERT_EQ(Backup(*dir_, "b", block).GetCode(), 0);
  six = OfType(block.records, kRecordPosixEntry);
  ASSERT_EQ(six.size(), 1u);
  // A device adds two 32-bit numbers to the fixed 20 bytes, major at 20 and minor at 24, matching
  // makedev(8, 17).
  ASSERT_EQ(six[0]->bytes.size(), 28u);
  EXPECT_EQ(Le32(six[0]->bytes, 20), 8u);
  EXPECT_EQ(Le32(six[0]->bytes, 24), 17u);
  EXPECT_TRUE(OfType(block.records, kRecordData).empty());

  MemorySink fifo;
  ASSERT_EQ(Backup(*dir_, "p", fifo).GetCode(), 0);
  six = OfType(fifo.records, kRecordPosixEntry);
  ASSERT_EQ(six.size(), 1u);
  // A fifo has nothing to add to the fixed part.
  EXPECT_EQ(six[0]->bytes.size(), 20u);
}

TEST_F(BackupTest, ProgressIsTheRunningTotal) {
  // 40000 bytes: two full steps of 16384 and a rest of 7232. The last report is therefore the file
  // size and not a multiple of the step, while the data still arrives as one record.
  const size_t size = 2 * 16384 + 7232;
  std::ofstream(fs_->Join("big")) << std::string(size, 'r');
  MemorySink sink;
  ScriptedCallback callback;
  ASSERT_EQ(Backup(*dir_, "big", sink, 0, &callback).GetCode(), 0);
  EXPECT_EQ(callback.reports, std::vector<uint64_t>({16384, 32768, size}));
  EXPECT_EQ(OfType(sink.records, kRecordData)[0]->bytes.size(), size);
}

TEST_F(BackupTest, CancelAndSinkFailures) {
  std::ofstream(fs_->Join("f")) << std::string(40000, 'c');
  MemorySink sink;
  ScriptedCallback callback;
  // 40000 bytes give three progress reports, so a limit of two is reached while data is still
  // being transferred.
  callback.cancel_after = 2;
  EXPECT_EQ(Backup(*dir_, "f", sink, 0, &callback).GetCode(), Code(Common::kFileCanceled));
  EXPECT_EQ(sink.outstanding_blocks, 0);

  // Covers each record type an ordinary file produces. The directory object is reused after every
  // failure, so an earlier error must not stop the next backup.
  for (uint32_t refused : {1u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(refused);
    MemorySink refusing;
    refusing.refuse_type = refused;
    EXPECT_EQ(Backup(*dir_, "f", refusing).GetCode(), Code(Common::kFileWriteError));
  }
}

TEST_F(BackupTest, MissingEntriesAndNamesThatLeaveTheDirectory) {
  MemorySink sink;
  EXPECT_EQ(Backup(*dir_, "absent", sink).GetCode(), Code(Common::kFileNotFound));
  // These names are refused with an open error, unlike a plain name that does not exist. The
  // shared sink stays empty throughout, so not even record 1 is written before the name is
  // accepted.
  for (const char* bad : {"..", ".", "a/b", "../x"}) {
    EXPECT_EQ(Backup(*dir_, bad, sink).GetCode(), Code(Common::kFileOpenError)) << bad;
  }
  EXPECT_TRUE(sink.records.empty());
}

// Calls WriteEntryRecords directly with made-up entries. No row ends with record 7, unlike a
// backup through posix_dir::control. Without a mode, types 0 and 128 get no POSIX entry record,
// but types 3 and 5 do. The target "xyz" takes 20 + 2 + 4 * 2 = 30 bytes.
TEST(BackupRecords, EntriesWithoutModeOrTarget) {
  const struct {
    uint32_t type;
    uint32_t mode;
    const char* target;
    std::vector<uint32_t> records;
    uint32_t attributes;
    size_t posix_size;
  } cases[] = {
      {0, 0xFFFFFFFFu, "", {1}, 0, 0},
      {128, 0xFFFFFFFFu, "", {1}, 0x10, 0},
      {3, 0xFFFFFFFFu, "", {1, 6}, 0, 20},
      {5, 0xFFFFFFFFu, "", {1, 6}, 0, 24},  // no target: one 0 unit
      {5, 0120777, "xyz", {1, 6}, 0, 30},
  };
  for (const auto& c : cases) {
    GivenEntry entry;
    entry.type = c.type;
    entry.mode = c.mode;
    entry.target = Wide(c.target);
    MemorySink sink;
    backup_request request{&sink, nullptr, 0};
    ASSERT_EQ(RestoreHelpers::WriteEntryRecords(nullptr, &entry, request).GetCode(), 0);
    EXPECT_EQ(Types(sink), c.records) << c.type;
    EXPECT_EQ(Le32(sink.records[0].bytes, 0), c.attributes);
    // A size of 0 marks rows without record 6, where records[1] does not exist.
    if (c.posix_size != 0) {
      ASSERT_EQ(sink.records[1].bytes.size(), c.posix_size);
      EXPECT_EQ(Le32(sink.records[1].bytes, 0), c.posix_size);
      if (c.type == kEntrySymlink) {
        // The target ends with a 0 unit.
        EXPECT_EQ(sink.records[1].bytes[c.posix_size - 2] | sink.records[1].bytes[c.posix_size - 1], 0);
      }
    }
  }
  // A missing sink is a write error, a missing entry an open error.
  backup_request no_sink{nullptr, nullptr, 0};
  GivenEntry entry;
  EXPECT_EQ(RestoreHelpers::WriteEntryRecords(nullptr, &entry, no_sink).GetCode(), Code(Common::kFileWriteError));
  MemorySink sink;
  backup_request request{&sink, nullptr, 0};
  EXPECT_EQ(RestoreHelpers::WriteEntryRecords(nullptr, nullptr, request).GetCode(), Code(Common::kFileOpenError));
}

// Length counts target units without the closing 0 and matters for kind 5: length 5 gives 20 + 2 +
// 6 * 2 = 34, length 0 gives 24. Kinds 1 and 2 have room for the two device numbers.
TEST(BackupRecords, AllocatedRecordSizes) {
  const struct {
    uint32_t kind;
    uint32_t length;
    uint32_t size;
  } cases[] = {{1, 0, 28}, {2, 0, 28}, {3, 0, 20}, {4, 0, 20}, {0, 0, 20}, {128, 0, 20}, {5, 5, 34}, {5, 0, 24}};
  for (const auto& c : cases) {
    std::unique_ptr<unsigned char[]> record = RestoreHelpers::AllocatePosixEntryRecord(c.kind, c.length);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(RestoreHelpers::GetLe32(record.get()), c.size) << c.kind;
    EXPECT_EQ(RestoreHelpers::GetLe32(record.get() + 4), c.kind);
  }
  // The length field is 16 bits wide, so 70000 units exceed its limit of 65535 and no record is
  // made.
  EXPECT_EQ(RestoreHelpers::AllocatePosixEntryRecord(5, 70000), nullptr);
}

}  // namespace
