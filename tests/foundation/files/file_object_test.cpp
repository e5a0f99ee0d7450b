// The file-object family: sticky errors, default operations, buf_ifile reads and seeks.
#include "foundation/common/catalogue.h"
#include "foundation/files/buf_ifile.h"
#include "foundation/files/file_errors.h"
#include "foundation/files/file_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Text = std::basic_string<unsigned short>;

// Returns the text by value so that it can be compared directly with a catalogue entry.
Text ErrorText(const Common::Error& error) {
  Text text;
  error.GetText(text);
  return text;
}

Text Catalogue(unsigned index) { return Text(Common::CatalogueText(index)); }

// A random-access stream over a string, with a write side: the smallest
// rio_file, so the defaults of every optional operation are reachable.
class StringFile : public rio_file {
 public:
  explicit StringFile(std::string data) : data_(std::move(data)) {}
  void read(void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    // Nothing is left at or beyond the end, and that is not an error. The check also keeps the
    // subtraction below from wrapping when a seek has gone past the data.
    if (position_ >= data_.size()) return;
    // With 10 bytes and position 8, a request for 4 copies 2.
    size_t n = std::min<size_t>(length, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    *done = static_cast<uint32_t>(n);
  }
  // Accepts nothing and reports 0 bytes written; it exists because the interface requires it.
  void write(const void*, uint32_t, uint32_t* done) override { *done = 0; }
  void set_size(uint64_t size) override { data_.resize(size); }
  uint64_t seek_set(uint64_t p) override { return position_ = p; }
  // A negative distance works through unsigned wraparound: -1 becomes the largest 64-bit value,
  // and adding that steps back by one.
  uint64_t seek_cur(int64_t d) override { return position_ += static_cast<uint64_t>(d); }
  uint64_t seek_end(int64_t d) override { return position_ = data_.size() + static_cast<uint64_t>(d); }
  uint64_t position() const { return position_; }

 private:
  std::string data_;
  uint64_t position_ = 0;
};

TEST(FileObject, DefaultOptionalOperationsRecordNotSupportedOnce) {
  struct Case {
    const char* what;
    // The argument is the file to act on, so one case can run on a good file and on one that
    // already holds an error.
    std::function<void(StringFile&)> call;
  };
  const std::vector<Case> cases = {
      {"control", [](StringFile& f) { f.control(nullptr); }},
      {"unlock", [](StringFile& f) { f.unlock(0, 1); }},
      {"lock_shared", [](StringFile& f) { f.lock_shared(0, 1, true); }},
      {"lock_exclusive", [](StringFile& f) { f.lock_exclusive(0, 1, false); }},
  };
  for (const Case& c : cases) {
    // A new file for each case, because an error stays once it is recorded.
    StringFile file("abc");
    ASSERT_TRUE(file.good()) << c.what;
    c.call(file);
    EXPECT_FALSE(file.good()) << c.what;
    EXPECT_EQ(file.error().GetCode(), Common::kFileNotSupported) << c.what;
    // The text is checked beside the code, so an error with the right number but the wrong message
    // fails too.
    EXPECT_EQ(ErrorText(file.error()), Catalogue(160)) << c.what;

    // A held error stays: the default does not replace it.
    StringFile held("abc");
    // A different code from the one the default would record, so a replacement would be noticed.
    held.set_file_error(7, 0x103000FF, Common::kFileReadError);
    c.call(held);
    EXPECT_EQ(held.error().GetCode(), Common::kFileReadError) << c.what;
  }
}

TEST(FileObject, FlushDoesNothing) {
  StringFile file("abc");
  file.flush();
  // Unlike the optional operations above, flush has a default that counts as success.
  EXPECT_TRUE(file.good());
}

TEST(FileObject, OneErrorSharedByEveryCapability) {
  // rio_file reaches file_object through i_file, o_file and raccess_file; all
  // of them see the one error.
  StringFile file("abc");
  file_object& through_input = static_cast<i_file&>(file);
  file_object& through_output = static_cast<o_file&>(file);
  file_object& through_seek = static_cast<raccess_file&>(file);
  // Recorded through the output side and then read through the other two. With a separate
  // file_object in each capability, those would still be good.
  through_output.set_file_error(1, 0x103000FF, Common::kFileWriteError);
  EXPECT_EQ(through_input.error().GetCode(), Common::kFileWriteError);
  EXPECT_EQ(through_seek.error().GetCode(), Common::kFileWriteError);
  // Same address, hence a single shared base object; this depends on the capabilities inheriting
  // file_object virtually.
  EXPECT_EQ(&through_input, &through_output);
}

TEST(FileObject, TakeErrorHandsItOnAndLeavesTheObjectGood) {
  StringFile file("abc");
  file.set_file_error(1, 0x103000FF, Common::kFileNotFound);
  // The error moves to the caller and the file returns to the good state, so it can be used again.
  Common::Error taken = file.take_error();
  EXPECT_EQ(taken.GetCode(), Common::kFileNotFound);
  EXPECT_EQ(ErrorText(taken), Catalogue(135));
  EXPECT_TRUE(file.good());
  // A second take finds nothing, which is reported as an error with code 0.
  EXPECT_EQ(file.take_error().GetCode(), 0);
}

TEST(FileObject, RandomAccessSizeAndRewindComeFromSeeks) {
  StringFile file("0123456789");
  // A position other than 0 or the end is needed to see whether get_size() puts it back.
  file.seek_set(4);
  sized_file& sized = file;
  // StringFile defines no get_size(), so the default has to find 10 by seeking and then return to
  // position 4.
  EXPECT_EQ(sized.get_size(), 10u);
  EXPECT_EQ(file.position(), 4u);  // the size query leaves the position alone
  sized.rewind();
  EXPECT_EQ(file.position(), 0u);
}

TEST(FileErrors, EveryCodeHasItsCatalogueText) {
  // Pairs of error code and catalogue index. The codes are not contiguous: 0x40010 and 0x40012
  // have no entry and are tested as unknown below.
  const std::vector<std::pair<unsigned, unsigned>> table = {
      {0x40001, 143}, {0x40002, 118}, {0x40003, 162}, {0x40004, 113}, {0x40005, 151}, {0x40006, 140},
      {0x40007, 139}, {0x40008, 148}, {0x40009, 149}, {0x4000a, 109}, {0x4000b, 137}, {0x4000c, 142},
      {0x4000d, 108}, {0x4000e, 160}, {0x4000f, 102}, {0x40011, 135}, {0x40013, 98},  {0x40014, 97},
  };
  for (const auto& [code, index] : table) {
    EXPECT_EQ(Common::FileErrorMessageIndex(code), static_cast<int>(index)) << std::hex << code;
    Common::Error error = Common::MakeFileError(3, 0x103000FF, code);
    EXPECT_EQ(error.GetCode(), static_cast<int>(code));
    EXPECT_EQ(ErrorText(error), Catalogue(index)) << std::hex << code;
    // Two empty strings would also compare equal, so this catches a catalogue entry without text.
    EXPECT_FALSE(ErrorText(error).empty()) << std::hex << code;
  }
  // The two gaps in the range and the values just before and after it. An unknown code gives -1 or
  // null, so callers must check before using the result.
  for (unsigned unknown : {0x40000u, 0x40010u, 0x40012u, 0x40015u}) {
    EXPECT_EQ(Common::FileErrorMessageIndex(unknown), -1) << std::hex << unknown;
    EXPECT_EQ(Common::FileErrorMessage(unknown), nullptr) << std::hex << unknown;
  }
}

// Each byte equals its index, so a value that was read also tells where it came from.
std::vector<unsigned char> Ten() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }

TEST(BufIfile, ReadsAreCutAtTheEndWithoutError) {
  const std::vector<unsigned char> data = Ten();
  buf_ifile<unsigned char> file(data.data(), 10, false);
  unsigned char out[8] = {};
  // Starts at a value no read here returns, which shows that read sets the count even when it is
  // 0.
  uint32_t done = 99;
  // From 8, a request for 4 of the ten bytes gives 2 and stops at 10; a repeated read then gives
  // 0.
  file.seek_set(8);
  file.read(out, 4, &done);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(file.position(), 10u);
  file.read(out, 4, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(file.good());
  // Three before the end of ten bytes is 7, so a request for 8 yields the last three.
  EXPECT_EQ(file.seek_end(-3), 7u);
  file.read(out, 8, &done);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(out[0], 7);
}

TEST(BufIfile, SeeksAreUncheckedAndReadsFarOutsideFindNothing) {
  const std::vector<unsigned char> data = Ten();
  buf_ifile<unsigned char> file(data.data(), 10, false);
  unsigned char out[4] = {};
  uint32_t done = 99;
  struct Case {
    const char* what;
    // Returns the position reported by the seek itself, which is compared before the read.
    std::function<uint64_t()> seek;
    uint64_t position;
  };
  const std::vector<Case> cases = {
      {"before the start", [&] { return file.seek_set(0), file.seek_cur(-5); }, ~uint64_t{0} - 4},
      {"far past the end", [&] { return file.seek_end(1000); }, 1010},
      {"at the end", [&] { return file.seek_set(10); }, 10},
      {"largest position", [&] { return file.seek_set(~uint64_t{0}); }, ~uint64_t{0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.seek(), c.position) << c.what;
    // At the largest position, position + 4 would wrap around to 3 and look as if it lay inside
    // the buffer. The read therefore has to compare the position with the size before adding
    // anything.
    file.read(out, 4, &done);
    EXPECT_EQ(done, 0u) << c.what;
    // Neither a seek outside the data nor the empty read after it counts as a failure.
    EXPECT_TRUE(file.good()) << c.what;
  }
  // get_size through the seeks, position kept.
  file.seek_set(3);
  EXPECT_EQ(file.get_size(), 10u);
  EXPECT_EQ(file.position(), 3u);
}

TEST(BufIfile, CopyOutlivesTheCallersBuffer) {
  std::vector<unsigned char> data = Ten();
  buf_ifile<unsigned char> copied(data.data(), 10, true);
  buf_ifile<unsigned char> borrowed(data.data(), 10, false);
  // The size stays 10, so the vector refills its storage in place and the pointer held by borrowed
  // remains valid.
  data.assign(10, 0xEE);
  unsigned char a[10] = {}, b[10] = {};
  uint32_t done = 0;
  copied.read(a, 10, &done);
  EXPECT_EQ(done, 10u);
  borrowed.read(b, 10, &done);
  // The value from before the refill: the third constructor argument, true, made the file take its
  // own copy.
  EXPECT_EQ(a[9], 9);
  EXPECT_EQ(b[9], 0xEE);  // reads the caller's buffer as it is now
}

TEST(BufIfile, LocksAreNotSupported) {
  const std::vector<unsigned char> data = Ten();
  buf_ifile<unsigned char> file(data.data(), 10, false);
  // buf_ifile leaves locking to the file defaults, so even a range within the data is refused.
  file.lock_shared(0, 10, false);
  EXPECT_EQ(file.error().GetCode(), Common::kFileNotSupported);
  file.unlock(0, 10);  // keeps the first error
  EXPECT_EQ(file.error().GetCode(), Common::kFileNotSupported);
}

}  // namespace
