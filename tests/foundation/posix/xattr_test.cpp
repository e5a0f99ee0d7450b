// Extended attributes of record 7: listing, backup of whole values, one-call restore, hostile items.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"
#include "foundation/posix/posix_restore.h"
#include "mounted_image.h"
#include "record_memory.h"

namespace {

using namespace posix_test;

// Makes the unsigned error constants comparable with GetCode() without a signed/unsigned mismatch.
int Code(unsigned code) { return static_cast<int>(code); }

// The pattern repeats only after 61 bytes, so a value that lost or shifted a piece will not
// compare equal unless the shift is a multiple of 61. With seed 'k' (107) the bytes run up to 167
// and so leave the ASCII range.
std::string Value(size_t length, char seed) {
  std::string value(length, '\0');
  for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>(seed + (i * 7) % 61);
  return value;
}

void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// The value, or "<absent>".
std::string GetXattr(const std::string& path, const std::string& name) {
  // Larger than the 64 KiB Linux allows for one value, so a single call is enough. An empty value
  // gives "", which stays distinct from "<absent>"; any error counts as absent.
  std::vector<char> buffer(70000);
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return "<absent>";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// Backs up one entry of `dir` through "BKUP".
Common::Error Backup(posix_dir& dir, const std::string& name, MemorySink& sink, uint32_t flags = 0) {
  // The identifier's bytes include the closing zero: "f" becomes two bytes.
  std::string bytes = name + '\0';
  the_identifier id(Wide(name).c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  bkup_record request;
  request.request.sink = &sink;
  request.request.flags = flags;
  request.entry = &id;
  dir.control(&request);
  return dir.error();
}

// Takes the records by value, so a test can go on using its sink's records after restoring them.
// The outcome is read from the directory object, since control() is not used for a return value.
Common::Error Restore(posix_dir& dir, const std::string& name, std::vector<MemoryRecord> records) {
  MemorySource source(std::move(records));
  // request.name is only a pointer, so the converted string needs a variable that outlives the
  // control() call.
  U16 wide = Wide(name);
  rstr_record request;
  request.request.source = &source;
  request.name = wide.c_str();
  dir.control(&request);
  return dir.error();
}

class XAttrTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each test gets a fresh file system with two directories on it, so attributes and files of one
  // test cannot reach another. ea_inode is there for values larger than an ext4 block.
  void SetUp() override {
    fs_ = GetParam() ? MountedFs::Ext4(64, {"-b", "4096", "-O", "ea_inode"}) : MountedFs::Tmpfs();
    ASSERT_TRUE(fs_->ok());
    ASSERT_EQ(mkdir(fs_->Join("src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fs_->Join("dst").c_str(), 0755), 0);
    src_.reset(new posix_dir(fs_->Join("src")));
    dst_.reset(new posix_dir(fs_->Join("dst")));
  }

  // Declared first and therefore destroyed last, after the two posix_dir objects that refer to
  // directories on it.
  std::unique_ptr<MountedFs> fs_;
  std::unique_ptr<posix_dir> src_;
  std::unique_ptr<posix_dir> dst_;
};

TEST_P(XAttrTest, ItemsInListOrderWithWholeValues) {
  std::string path = fs_->Join("src/f");
  // The temporary stream is closed at the end of this statement, so the byte is in the file before
  // the backup reads it.
  std::ofstream(path) << "x";
  SetXattr(path, "user.aaaaaa", "abc");
  SetXattr(path, "user.bbbbbb", "");
  MemorySink sink;
  ASSERT_EQ(Backup(*src_, "f", sink).GetCode(), 0);
  std::vector<const MemoryRecord*> sevens = OfType(sink.records, kRecordXAttrs);
  // One record holds all attributes of the entry, and it comes last.
  ASSERT_EQ(sevens.size(), 1u);
  EXPECT_EQ(sink.records.back().type, static_cast<uint32_t>(kRecordXAttrs));

  std::vector<std::string> names;
  // The expected order is whatever the system lists, not the alphabetical or creation order. Names
  // outside user.* are filtered out because the system may add some of its own.
  ASSERT_EQ(RestoreHelpers::ListXAttrNames(path, names).GetCode(), 0);
  std::vector<std::string> user;
  for (const std::string& n : names) {
    if (n.rfind("user.", 0) == 0) user.push_back(n);
  }
  ASSERT_EQ(user.size(), 2u);
  // Two items of 10 + 12 + 3 and 10 + 12 + 0 bytes, in the order listed.
  const std::vector<unsigned char>& bytes = sevens[0]->bytes;
  size_t at = 0;
  std::vector<std::pair<std::string, std::string>> items;
  // An item is a 2-byte name length, an 8-byte value length, both little-endian, then the name
  // with its zero and the value. With only the two user items, `at` goes from 0 to 25 or 22,
  // depending on their order, and ends at 47.
  while (at + 10 <= bytes.size()) {
    uint32_t l = bytes[at] | bytes[at + 1] << 8;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[at + 2 + i]) << (8 * i);
    // The stored length counts the closing zero, so the name itself is one byte shorter; the zero
    // is checked on the next line.
    std::string name(reinterpret_cast<const char*>(&bytes[at + 10]), l - 1);
    EXPECT_EQ(bytes[at + 10 + l - 1], 0);
    items.emplace_back(name, std::string(reinterpret_cast<const char*>(&bytes[at + 10 + l]), v));
    at += 10 + l + v;
  }
  // No stray bytes may follow the last item.
  EXPECT_EQ(at, bytes.size());
  std::vector<std::pair<std::string, std::string>> user_items;
  for (const auto& item : items) {
    if (item.first.rfind("user.", 0) == 0) user_items.push_back(item);
  }
  ASSERT_EQ(user_items.size(), 2u);
  EXPECT_EQ(user_items[0].first, user[0]);
  EXPECT_EQ(user_items[1].first, user[1]);

  ASSERT_EQ(Restore(*dst_, "f", sink.records).GetCode(), 0);
  EXPECT_EQ(GetXattr(fs_->Join("dst/f"), "user.aaaaaa"), "abc");
  // An attribute that was dropped would read as "<absent>", so this also proves that the empty one
  // exists.
  EXPECT_EQ(GetXattr(fs_->Join("dst/f"), "user.bbbbbb"), "");
}

TEST_P(XAttrTest, LargeValuesSurviveTheRoundTrip) {
  std::string path = fs_->Join("src/big");
  std::ofstream(path) << "y";
  const std::string big = Value(60 * 1024, 'A');
  // One byte more than 16 KiB, so the length is no round block size.
  const std::string odd = Value(16385, 'k');
  SetXattr(path, "user.big", big);
  SetXattr(path, "user.odd", odd);
  // The trusted namespace is open only to privileged processes, so the test has to run as root.
  SetXattr(path, "trusted.kept", "t");
  MemorySink sink;
  ASSERT_EQ(Backup(*src_, "big", sink).GetCode(), 0);
  EXPECT_EQ(sink.outstanding_blocks, 0);
  ASSERT_EQ(Restore(*dst_, "big", sink.records).GetCode(), 0);
  EXPECT_EQ(GetXattr(fs_->Join("dst/big"), "user.big"), big);
  EXPECT_EQ(GetXattr(fs_->Join("dst/big"), "user.odd"), odd);
  EXPECT_EQ(GetXattr(fs_->Join("dst/big"), "trusted.kept"), "t");
}

// Changing a file's owner makes the kernel drop its file capabilities, so a
// restore that set them before the owner would lose them.
TEST_P(XAttrTest, FileCapabilitiesOutliveTheOwnerChange) {
  std::string path = fs_->Join("src/ping");
  std::ofstream(path) << "binary";
  // The source needs the same order as a restore: content, owner and mode first, the capability
  // after them, or the kernel would drop it here already.
  ASSERT_EQ(chown(path.c_str(), 1000, 100), 0);
  ASSERT_EQ(chmod(path.c_str(), 0750), 0);
  // Revision 2 with the effective flag, CAP_NET_RAW permitted.
  const unsigned char capability[20] = {1, 0, 0, 2, 0, 0x20, 0, 0};
  // The length is passed explicitly because the value contains zero bytes, and the array's
  // unlisted tail is zero as well.
  const std::string value(reinterpret_cast<const char*>(capability), sizeof capability);
  SetXattr(path, "security.capability", value);
  SetXattr(path, "user.other", "o");
  MemorySink sink;
  ASSERT_EQ(Backup(*src_, "ping", sink).GetCode(), 0);
  ASSERT_EQ(Restore(*dst_, "ping", sink.records).GetCode(), 0);
  std::string restored = fs_->Join("dst/ping");
  EXPECT_EQ(GetXattr(restored, "security.capability"), value);
  EXPECT_EQ(GetXattr(restored, "user.other"), "o");
  struct stat st {};
  ASSERT_EQ(lstat(restored.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_P(XAttrTest, EmptyRecordAndDirectoriesAndLinks) {
  // No attributes: an empty record 7 that restores nothing.
  std::ofstream(fs_->Join("src/plain")) << "z";
  MemorySink sink;
  ASSERT_EQ(Backup(*src_, "plain", sink).GetCode(), 0);
  std::vector<const MemoryRecord*> sevens = OfType(sink.records, kRecordXAttrs);
  // The record is written even when there is nothing to list.
  ASSERT_EQ(sevens.size(), 1u);
  ASSERT_EQ(Restore(*dst_, "plain", sink.records).GetCode(), 0);

  // The directory itself (null identifier).
  SetXattr(fs_->Join("src"), "user.dir", "d");
  // request.entry stays unset, which selects the directory that src_ stands for.
  MemorySink self;
  bkup_record request;
  request.request.sink = &self;
  src_->control(&request);
  ASSERT_TRUE(src_->good());
  // The new name comes from the request, so a directory's records can be restored as "copy"
  // beneath another directory.
  ASSERT_EQ(Restore(*dst_, "copy", self.records).GetCode(), 0);
  EXPECT_EQ(GetXattr(fs_->Join("dst/copy"), "user.dir"), "d");

  // A link's own attributes are read, not its target's.
  SetXattr(fs_->Join("src/plain"), "user.target", "not mine");
  ASSERT_EQ(symlink("plain", fs_->Join("src/link").c_str()), 0);
  MemorySink link;
  ASSERT_EQ(Backup(*src_, "link", link).GetCode(), 0);
  sevens = OfType(link.records, kRecordXAttrs);
  ASSERT_EQ(sevens.size(), 1u);
  std::string bytes(sevens[0]->bytes.begin(), sevens[0]->bytes.end());
  EXPECT_EQ(bytes.find("user.target"), std::string::npos);
}

// Each case is a record 7 whose lengths or name break the item layout; the restore must report the
// listed code and leave no file behind.
TEST_P(XAttrTest, HostileItemsAreRefused) {
  // The lengths `l` and `v` are written as given, independent of the real sizes, so a header can
  // lie. For l = 300 the first two bytes are 2C 01.
  auto item = [](uint16_t l, uint64_t v, const std::string& name, const std::string& value) {
    std::vector<unsigned char> out;
    out.push_back(static_cast<unsigned char>(l));
    out.push_back(static_cast<unsigned char>(l >> 8));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  // Strings with inner zeros are built with an explicit length, as a plain literal would end at
  // the first one. A value length of 2^40 is refused as corrupt, whereas a believable 10 with only
  // 3 bytes present ends as end of file. The header cut short has 3 of its 10 bytes and counts as
  // corrupt.
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    unsigned code;
  } cases[] = {
      {"name length 0", item(0, 1, "", "v"), Common::kFileCorrupted},
      {"name length 1", item(1, 1, std::string(1, '\0'), "v"), Common::kFileCorrupted},
      {"name too long", item(300, 0, std::string(299, 'u') + '\0', ""), Common::kFileCorrupted},
      {"name without its 0", item(7, 0, "user.ab", ""), Common::kFileCorrupted},
      {"name with an inner 0", item(7, 0, std::string("use\0.a\0", 7), ""), Common::kFileCorrupted},
      {"value too long", item(7, 1ull << 40, std::string("user.a\0", 7), ""), Common::kFileCorrupted},
      {"value shorter than said", item(7, 10, std::string("user.a\0", 7), "abc"), Common::kFileEndOfFile},
      {"header cut short", std::vector<unsigned char>{7, 0, 1}, Common::kFileCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The data record comes first, so the refusal arrives when the restore has already been given
    // content for the file.
    Common::Error error = Restore(*dst_, "hostile", {DataRecord("d"), RawRecord(kRecordXAttrs, c.bytes)});
    EXPECT_EQ(error.GetCode(), Code(c.code));
    struct stat st;
    // The name must not exist afterwards, which also lets the next case use it again.
    EXPECT_NE(lstat(fs_->Join("dst/hostile").c_str(), &st), 0);
  }
}

// Runs each test on both file systems, with true standing for ext4.
INSTANTIATE_TEST_SUITE_P(FileSystems, XAttrTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ext4" : "Tmpfs"; });

}  // namespace
