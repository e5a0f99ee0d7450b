// The exported engine calls given what a careless or hostile caller gives them: the source as output, FIFOs, damaged volumes, cancellation; the error value, the path it names and the source left as it was.
#include <orvik/engine.h>
#include <orvik/messages.h>

#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// The first two codes also tell the sides apart: in these tests a source that cannot be used gives
// the read error, and an output that cannot be used gives the write error.
constexpr int kReadError = 0x70003;
constexpr int kWriteError = 0x70004;
constexpr int kInvalidFormat = 0x70005;
constexpr int kInvalidPartitionSize = 0x70006;
constexpr int kUnsupportedVersion = 0x7000A;
constexpr int kCanceled = 0x70022;

// The path an error names, as UTF-8.
std::string TokenOf(const Common::Error& e) {
  // An error without a token gives a null pointer here; the loop then counts nothing and the
  // result is empty, so a table row with an empty token also matches an error that names no path.
  const unsigned short* token = e.GetWideString("token");
  size_t units = 0;
  while (token != nullptr && token[units] != 0) ++units;
  return orvik::Utf16ToUtf8(token, units);
}

// The text of the error's cause, as UTF-8.
std::string CauseOf(const Common::Error& e) {
  Common::Utf16String text;
  e.Inner().GetText(text);
  return orvik::Utf16ToUtf8(text.data(), text.size());
}

orvik::VolumeLocation At(const std::string& path) {
  orvik::VolumeLocation where;
  where.path = path;
  return where;
}

// GoogleTest builds a new fixture for each test, so every test gets its own folder, images and
// checksums, and can leave files behind without affecting the next.
class EntryPointsSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.Join("src.img");
    orvik_test::MakeImage(src_, 4 << 20);
    RunToolOk({"mkswap", "-L", "src", src_});
    out_ = dir_.Join("out.img");
    orvik_test::MakeRandomImage(out_, 1 << 20, 6);
    ASSERT_EQ(symlink(src_.c_str(), J("link.img").c_str()), 0);
    // A hard link is a second name for the same inode. Resolving symbolic links would not reveal
    // that it is the source, so this name demands a comparison of the files themselves.
    ASSERT_EQ(link(src_.c_str(), J("hard.img").c_str()), 0);
    ASSERT_EQ(symlink(src_.c_str(), J("\u65E5\u672C.img").c_str()), 0);
    ASSERT_EQ(mkfifo(J("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(J("folder").c_str(), 0755), 0);
    // One byte short of a 512-byte sector, so the file holds no whole sector.
    orvik_test::MakeImage(J("small.img"), 511);
    orvik_test::MakeImage(J("blank.img"), 4 << 20);
    orvik_test::MakeImage(J("badsb.img"), 8 << 20);
    RunToolOk({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", J("badsb.img")});
    // The Ext superblock starts at byte 1024 and its first field is the 32-bit little-endian inode
    // count, which becomes 1. The magic number further on stays intact, so the volume is still
    // recognised as Ext but fails validation.
    orvik_test::WriteBytes(J("badsb.img"), 1024, {1, 0, 0, 0});
    orvik_test::MakeImage(J("csum.img"), 8 << 20);
    RunToolOk({"mke2fs", "-q", "-F", "-t", "ext4", "-O", "metadata_csum", J("csum.img")});
    // Taken last, when every image has its final content; a checksum taken earlier would report
    // the setup's own writes as damage.
    for (const std::string& path : Kept()) sums_.push_back(Md5OfFile(path));
  }

  std::string J(const std::string& name) const { return dir_.Join(name); }
  // The checksums are matched to these paths by position, so the order must stay the same between
  // calls. The FIFO cannot be listed, since opening one for reading waits for a writer.
  std::vector<std::string> Kept() const { return {src_, out_, J("badsb.img"), J("csum.img"), J("blank.img")}; }
  void ExpectInputsUnchanged() {
    const std::vector<std::string> kept = Kept();
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Md5OfFile(kept[i]), sums_[i]) << kept[i];
  }

  ScratchDir dir_;
  std::string src_, out_;
  std::vector<std::string> sums_;
};

TEST_F(EntryPointsSafetyTest, ImageRefusesOutputsThatAreNoPlaceForIt) {
  // The token is compared whole, the cause only by its beginning: an empty cause therefore accepts
  // any text, while an empty token demands that no path is named.
  const struct {
    std::string source, output;
    int code;
    std::string token, cause;  // the path named and the start of the cause's text
  } cases[] = {
      {src_, src_, kWriteError, src_, "is the source"},
      {src_, J("link.img"), kWriteError, J("link.img"), "is the source"},
      {J("link.img"), J("hard.img"), kWriteError, J("hard.img"), "is the source"},
      {src_, J("fifo"), kWriteError, J("fifo"), "is a FIFO"},
      {src_, "/dev/null", kWriteError, "/dev/null", "is a character device"},
      {src_, J("folder"), kWriteError, J("folder"), "is a directory"},
      {J("fifo"), out_, kReadError, J("fifo"), "is a FIFO"},
      {J("small.img"), out_, kInvalidPartitionSize, J("small.img"), "holds 511 bytes"},
      {J("missing.img"), out_, kReadError, J("missing.img"), "No such file or directory"},
      // A path that is not ASCII is named as it was given (UTF-8), in the
      // token as in the cause.
      {J("\u00E9t\u00E9.img"), out_, kReadError, J("\u00E9t\u00E9.img"), "No such file or directory"},
      {J("\U0001F600.img"), out_, kReadError, J("\U0001F600.img"), "No such file or directory"},
      {src_, J("\u65E5\u672C.img"), kWriteError, J("\u65E5\u672C.img"), "is the source " + src_ + " itself"},
      {J("\u65E5\u672C.img"), J("\u65E5\u672C.img"), kWriteError, J("\u65E5\u672C.img"),
       "is the source " + J("\u65E5\u672C.img") + " itself"},
      // The source is refused before the output is touched.
      {J("csum.img"), out_, kUnsupportedVersion, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.output);
    const Common::Error e = orvik::ImageVolume(At(c.source), c.output, orvik::OperationControl());
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(TokenOf(e), c.token);
    EXPECT_EQ(CauseOf(e).substr(0, c.cause.size()), c.cause);
    // Checked after each row, so that a changed file is reported under the row that changed it.
    ExpectInputsUnchanged();
  }
  EXPECT_EQ(orvik::CheckOutputIsNotSource(src_, J("hard.img")).GetCode(), kWriteError);
  // An output that does not exist yet is accepted, as is an existing file unrelated to the source.
  EXPECT_EQ(orvik::CheckOutputIsNotSource(src_, J("new.img")).GetCode(), 0);
  EXPECT_EQ(orvik::CheckOutputIsNotSource(src_, out_).GetCode(), 0);
}

// Nothing opens the other end of the FIFO, so a call that opened it in blocking mode would hang
// the test instead of failing it.
TEST_F(EntryPointsSafetyTest, CopyRefusesFifosOnEitherSideWithoutBlocking) {
  orvik::VolumeLocation fifo = At(J("fifo")), blank = At(J("blank.img")), src = At(src_);
  EXPECT_EQ(orvik::CopyVolume(fifo, blank, orvik::OperationControl()).GetCode(), kReadError);
  const Common::Error e = orvik::CopyVolume(src, fifo, orvik::OperationControl());
  EXPECT_EQ(e.GetCode(), kWriteError);
  EXPECT_EQ(TokenOf(e), J("fifo"));
  orvik::VolumeSummary summary;
  EXPECT_EQ(orvik::DetectVolume(fifo, summary).GetCode(), kReadError);
  EXPECT_EQ(orvik::CheckVolume(fifo, summary).GetCode(), kReadError);
  EXPECT_EQ(orvik::GuessFSFromSuperBlock(J("fifo").c_str()), nullptr);
  EXPECT_EQ(orvik::GuessFSFromSuperBlock(J("folder").c_str()), nullptr);
  ExpectInputsUnchanged();
}

TEST_F(EntryPointsSafetyTest, CheckNeverCallsUnformattedOrRefusedSpaceSound) {
  orvik::VolumeSummary s;
  // Unformatted space: no error, but nothing was checked.
  ASSERT_EQ(orvik::CheckVolume(At(J("blank.img")), s).GetCode(), 0);
  // Code 0 alone does not mean a sound volume: here it comes with type 0 and checked false, so a
  // caller has to look at those fields too.
  EXPECT_EQ(s.type, 0u);
  EXPECT_FALSE(s.checked);
  EXPECT_TRUE(s.rejected_family.empty());
  // An Ext superblock that fails validation: the Ext processor's refusal.
  s = orvik::VolumeSummary();
  const Common::Error bad = orvik::CheckVolume(At(J("badsb.img")), s);
  EXPECT_EQ(bad.GetCode(), kInvalidFormat);
  EXPECT_EQ(s.rejected_family, "ext2/ext3/ext4");
  EXPECT_EQ(s.type_name, "ext2");
  EXPECT_FALSE(s.checked);
  // Detection still answers "none", and says what it saw.
  s = orvik::VolumeSummary();
  // The same damaged image gives an error from CheckVolume but code 0 from DetectVolume, which
  // puts the refusal into the summary's rejection instead.
  ASSERT_EQ(orvik::DetectVolume(At(J("badsb.img")), s).GetCode(), 0);
  EXPECT_EQ(s.type, 0u);
  EXPECT_EQ(s.checks, "superblock");
  EXPECT_EQ(s.rejected_family, "ext2/ext3/ext4");
  EXPECT_EQ(s.rejection.GetCode(), kInvalidFormat);
  // A refused feature: the refusing type is named.
  s = orvik::VolumeSummary();
  EXPECT_EQ(orvik::CheckVolume(At(J("csum.img")), s).GetCode(), kUnsupportedVersion);
  EXPECT_EQ(s.type_name, "ext4");
  // A sound swap area is checked.
  s = orvik::VolumeSummary();
  ASSERT_EQ(orvik::CheckVolume(At(src_), s).GetCode(), 0);
  EXPECT_TRUE(s.checked);
  EXPECT_EQ(s.checks, "superblock, control structures");
  ExpectInputsUnchanged();
}

TEST_F(EntryPointsSafetyTest, CancelledImageStopsWithCanceledAndRawImagesKeepHoles) {
  const std::string raw = J("raw.img"), image = J("image.img");
  orvik_test::MakeImage(raw, 16 << 20);
  orvik_test::WriteBytes(raw, 5 << 20, std::vector<uint8_t>(4096, 0x11));
  // The flag is set before the call, so the cancellation does not depend on timing. The control
  // holds only a pointer to it, so the flag must outlive the control's use, and clearing it is
  // enough to reuse the same control for the second run.
  std::atomic<bool> cancel{true};
  orvik::OperationControl control;
  control.cancel = &cancel;
  EXPECT_EQ(orvik::ImageVolume(At(raw), image, control).GetCode(), kCanceled);
  cancel = false;
  ASSERT_EQ(orvik::ImageVolume(At(raw), image, control).GetCode(), 0);
  EXPECT_EQ(Md5OfFile(image), Md5OfFile(raw));
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The 4096 data bytes
  // need 8 units and the limit of 64 KiB allows 128, which leaves room for rounding; an image
  // written without holes would take 32768 for its 16 MiB. The checksum above cannot show this,
  // since holes read as zeros.
  EXPECT_LE(uint64_t(st.st_blocks) * 512, 64u << 10);
}

}  // namespace
