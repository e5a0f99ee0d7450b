// CopyVolume with a file selection on populated mkntfs volumes: the destination holds exactly the selection (checked by ntfsfix, ntfsresize, ntfsls and a manifest through the ntfs-3g mount), the source is unchanged, the progress ends at the announced total, and the refusals write nothing.
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"

#include <orvik/engine.h>
#include <orvik/file_listing.h>
#include <orvik/progress_sink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ntfs_resize_test::CheckVolume;
using ntfs_resize_test::Volume;

constexpr uint64_t kBytes = ntfs_resize_test::kSharedVolumeBytes;

class NtfsCopySelection : public ntfs_resize_test::SharedVolumeTest<NtfsCopySelection> {};

// Every report, in order; Report runs on the reporter's own thread.
class ProgressRecorder final : public resizer::ProgressSink {
 public:
  void Report(uint32_t step, uint32_t, uint64_t bytes_done, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(step);
    bytes_.push_back(bytes_done);
  }
  std::vector<uint32_t> steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  std::vector<uint64_t> bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> steps_;  // guarded by mutex_
  std::vector<uint64_t> bytes_;  // guarded by mutex_
};

// The texts of the error and of its inner causes, narrowed, one per line.
std::string ChainText(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; !e.IsEmpty(); e = e.Inner()) {
    Common::Utf16String text;
    e.GetText(text);
    out.append(text.begin(), text.end());
    out += '\n';
  }
  return out;
}

orvik::VolumeLocation At(const std::string& path) {
  orvik::VolumeLocation where;
  where.path = path;
  return where;
}

// The selection of /d1 without /d1/d2, and /frag2: the kept files keep their
// contents, the directories above them stay, nothing else is named.
TEST_F(NtfsCopySelection, DestinationHoldsExactlyTheSelectionAndProgressEndsAtTheTotal) {
  const Volume& v = *volume_;
  const ntfs_resize_test::D1Frag2Selection chosen(v);
  const orvik::FileSelection& selection = chosen.selection;
  const ntfs_resize_test::Manifest& expected = chosen.expected;
  const ntfs_test::Listing& listing = chosen.listing;
  ASSERT_GT(expected.size(), 90u);
  const std::string source_md5 = orvik_test::Md5OfFile(v.image);

  struct Case {
    const char* what;
    uint64_t bytes;
    uint32_t cluster;  // 0: keep
  };
  const Case cases[] = {{"same size", kBytes, 0}, {"a third", kBytes / 3, 0}, {"1 KiB clusters", kBytes, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = v.dir.Join("selected.img");
    std::filesystem::remove(out);
    orvik_test::MakeImage(out, c.bytes);
    orvik::CopyOptions options;
    options.cluster_size = c.cluster;
    options.selection = &selection;
    ProgressRecorder sink;
    orvik::OperationControl control;
    control.progress = &sink;
    const Common::Error e = orvik::CopyVolume(At(v.image), At(out), options, control);
    ASSERT_EQ(e.GetCode(), 0) << ChainText(e);
    EXPECT_EQ(orvik_test::Md5OfFile(v.image), source_md5);
    CheckVolume(out, expected, listing, v.dir.Join("check"));
    if (c.cluster != 0) {
      EXPECT_EQ(orvik_test::ReadBytes(out, 13, 1)[0], c.cluster / 512);
    }
    // The run ends with its last thousandth and nothing is reported after
    // it: the copy's own check proved every written sector was announced.
    const std::vector<uint32_t> steps = sink.steps();
    const std::vector<uint64_t> bytes = sink.bytes();
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps.front(), 0u);
    EXPECT_EQ(steps.back(), 1000u);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 1000u), 1);
    EXPECT_GT(bytes.back(), 0u);
    EXPECT_LT(bytes.back(), c.bytes);
  }
}

// A selection is refused, with nothing written anywhere, on a copy whose
// destination is the source's own storage and on a resize in place.
TEST_F(NtfsCopySelection, OverlappingCopyAndResizeInPlaceAreRefused) {
  const Volume& v = *volume_;
  const std::string image = v.Copy("refused.img", kBytes * 2);
  const std::string md5 = orvik_test::Md5OfFile(image);
  orvik::FileSelection selection;
  selection.select = {"/d1"};
  orvik::CopyOptions options;
  options.selection = &selection;
  orvik::VolumeLocation from = At(image), later = At(image);
  from.size = kBytes / 512;
  later.start = kBytes / 512;
  const std::string link = v.dir.Join("refused-link.img");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(image, link);
  struct Case {
    const char* what;
    Common::Error error;
  };
  const Case cases[] = {
      {"onto itself", orvik::CopyVolume(from, from, options, orvik::OperationControl())},
      {"behind itself in one image", orvik::CopyVolume(from, later, options, orvik::OperationControl())},
      {"through a link", orvik::CopyVolume(from, At(link), options, orvik::OperationControl())},
      {"resize in place", orvik::ResizeVolume(from, kBytes / 1024, options, orvik::OperationControl())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.GetCode(), 0x70008);
    EXPECT_NE(ChainText(c.error).find("selected files"), std::string::npos) << ChainText(c.error);
  }
  EXPECT_EQ(orvik_test::Md5OfFile(image), md5);
}

}  // namespace
