// Engine errors whose text quotes a caller's path (a busy volume, a refusal's reason): the path reads as it was given, whatever its characters.
#include "engine/refusal_reason.h"
#include "engine/volume_lock.h"

#include "support/scratch.h"

#include <orvik/messages.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kWriteError = 0x70004;
constexpr int kSnapshotError = 0x70021;

std::string TextOf(const Common::Error& e) {
  Common::Utf16String text;
  e.GetText(text);
  return orvik::Utf16ToUtf8(text.data(), text.size());
}

TEST(QuotedPathErrors, APathReadsAsItWasGiven) {
  orvik_test::ScratchDir dir;
  for (const std::string name : {"held.img", "\u65E5\u672C.img", "\u00E9t\u00E9.img"}) {
    const std::string path = dir.Join(name);
    SCOPED_TRACE(path);
    orvik_test::MakeImage(path, 4096);
    // A volume held by another open: the second lock is refused as busy.
    resizer::VolumeLock holder, second;
    const int a = open(path.c_str(), O_RDWR | O_CLOEXEC), b = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(holder.Acquire(path, a, true, kWriteError).GetCode(), 0);
    const Common::Error busy = second.Acquire(path, b, true, kWriteError);
    close(b);
    close(a);
    const Common::Error reason =
        resizer::AppendReason(Common::Error(1, 2, kSnapshotError), 3, 4, kSnapshotError, path + " serves no snapshot");
    const struct {
      const char* what;
      Common::Error error;
      int code;
      std::string text;
    } cases[] = {
        {"busy", busy, kWriteError, "busy: another operation holds " + path},
        {"busy as built", resizer::BusyError(1, path, kWriteError), kWriteError, "busy: another operation holds " + path},
        {"appended reason", reason.Inner(), kSnapshotError, path + " serves no snapshot"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(c.error.GetCode(), c.code) << c.what;
      EXPECT_EQ(TextOf(c.error), c.text) << c.what;
    }
  }
}

}  // namespace
