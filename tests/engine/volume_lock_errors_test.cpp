// The refusal of a held volume: the busy error names the path as it was given, whatever its characters.
#include "engine/volume_lock.h"

#include "support/scratch.h"

#include <orvik/messages.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kWriteError = 0x70004;

std::string TextOf(const Common::Error& e) {
  Common::Utf16String text;
  e.GetText(text);
  return orvik::Utf16ToUtf8(text.data(), text.size());
}

TEST(VolumeLockErrors, ABusyVolumeIsNamedAsItWasGiven) {
  orvik_test::ScratchDir dir;
  for (const std::string name : {"held.img", "\u65E5\u672C.img", "\u00E9t\u00E9.img"}) {
    const std::string path = dir.Join(name);
    SCOPED_TRACE(path);
    orvik_test::MakeImage(path, 4096);
    resizer::VolumeLock holder, second;
    const int a = open(path.c_str(), O_RDWR | O_CLOEXEC), b = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(holder.Acquire(path, a, true, kWriteError).GetCode(), 0);
    const Common::Error e = second.Acquire(path, b, true, kWriteError);
    EXPECT_EQ(e.GetCode(), kWriteError);
    EXPECT_EQ(TextOf(e), "busy: another operation holds " + path);
    EXPECT_EQ(TextOf(resizer::BusyError(1, path, kWriteError)), "busy: another operation holds " + path);
    close(b);
    close(a);
  }
}

}  // namespace
