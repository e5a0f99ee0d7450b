// One writer per volume: a run is refused as busy while another holds the volume, and racing runs never damage it or lose a label.
#include "family_volumes.h"

#include <orvik/file_listing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

using orvik_test::CheckWithPeer;
using orvik_test::Families;
using orvik_test::Family;
using orvik_test::Md5OfFile;
using orvik_test::RunOrvik;
using orvik_test::ScratchDir;
using orvik_test::ToolResult;

// The second runs of the table, on `image` (scratch outputs in `dir`).
std::vector<std::vector<std::string>> SecondRuns(const Family& f, const std::string& image, const ScratchDir& dir) {
  return {{"label", image, "NEW"},
          {"copy", image, dir.Join("copy.img")},
          {"image", image, dir.Join("image.img")},
          {"resize", image, "--size", std::to_string(f.shrunk)}};
}

// An OFD lock on the whole of `path` (exclusive: as a writing run holds it).
int HoldLock(const std::string& path, bool exclusive) {
  const int fd = open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock = {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(VolumeLockTest, RunsOnAHeldVolumeAreRefusedAsBusyBeforeTouchingIt) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  for (const Family& f : Families()) {
    SCOPED_TRACE(f.name);
    const std::string image = dir.Join(std::string(f.name) + ".img");
    orvik_test::MakeVolume(f, image, tree);
    const std::string md5 = Md5OfFile(image);
    orvik_test::MakeImage(dir.Join("copy.img"), f.sectors * 512);
    // Held as a resize holds it: every other run is refused.
    const int held = HoldLock(image, true);
    ASSERT_GE(held, 0);
    std::vector<std::vector<std::string>> runs = SecondRuns(f, image, dir);
    runs.push_back({"check", image});
    runs.push_back({"list", image});
    for (const std::vector<std::string>& run : runs) {
      SCOPED_TRACE(run[0]);
      const ToolResult r = RunOrvik(run);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("busy: another operation holds " + image), std::string::npos) << r.err;
      EXPECT_EQ(Md5OfFile(image), md5);
    }
    close(held);
    // Held by a reader: readers share it, writers are refused.
    const int shared = HoldLock(image, false);
    ASSERT_GE(shared, 0);
    EXPECT_EQ(RunOrvik({"check", image}).status, 0);
    const ToolResult label = RunOrvik({"label", image, "NEW"});
    EXPECT_NE(label.err.find("busy: another operation holds"), std::string::npos) << label.err;
    close(shared);
    EXPECT_EQ(Md5OfFile(image), md5);
  }
}

TEST(VolumeLockTest, ALoopDeviceAndItsBackingFileShareOneLock) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const Family& f = Families()[1];
  const std::string image = dir.Join("fat.img");
  orvik_test::MakeVolume(f, image, tree);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string md5 = Md5OfFile(image);
  const int held = HoldLock(image, true);
  ASSERT_GE(held, 0);
  const ToolResult r = RunOrvik({"label", loop.path(), "NEW"});
  EXPECT_NE(r.err.find("busy: another operation holds " + loop.path()), std::string::npos) << r.err;
  close(held);
  // A listing of the device holds its reader's lock until it ends: a writer
  // that starts meanwhile (an exclusive lock taken on the backing file while
  // the entries stream) is refused.
  int entries = 0, refused = 0;
  const Common::Error e = orvik::ListVolume(orvik::VolumeLocation{loop.path(), 0, 0, 0}, [&](const orvik::FileEntry&) {
    ++entries;
    const int writer = HoldLock(image, true);
    if (writer < 0) ++refused;
    else close(writer);
  });
  EXPECT_EQ(e.GetCode(), 0);
  EXPECT_GT(entries, 0);
  EXPECT_EQ(refused, entries) << "a writer got the volume while it was being listed";
  const int after = HoldLock(image, true);
  EXPECT_GE(after, 0) << "the listing's lock outlived it";
  if (after >= 0) close(after);
  loop.Detach();
  EXPECT_EQ(Md5OfFile(image), md5);
}

// A resize in place raced by a second run started a few ms later: the
// second is refused as busy or runs after it; the volume is sound and a
// label that was reported written is there.
TEST(VolumeLockTest, RacingRunsNeverDamageTheVolumeOrLoseALabel) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  std::mt19937 random(36);
  constexpr int kTrials = 4;
  int busy = 0;
  for (const Family& f : Families()) {
    const std::string image = dir.Join(std::string(f.name) + ".img");
    const std::string pristine = dir.Join(std::string(f.name) + "-pristine.img");
    orvik_test::MakeVolume(f, pristine, tree);
    const std::string listing = RunOrvik({"list", pristine}).out;
    for (size_t pair = 0; pair < SecondRuns(f, image, dir).size(); ++pair) {
      for (int trial = 0; trial < kTrials; ++trial) {
        const std::vector<std::string> second = SecondRuns(f, image, dir)[pair];
        SCOPED_TRACE(std::string(f.name) + " resize+" + second[0] + " trial " + std::to_string(trial));
        orvik_test::RunToolOk({"cp", "--sparse=always", pristine, image});
        orvik_test::MakeImage(dir.Join("copy.img"), f.sectors * 512);
        orvik_test::Spawned first({orvik_test::OrvikPath(), "resize", image, "--size", std::to_string(f.shrunk)},
                                  dir.Join("first.out"), dir.Join("first.err"));
        ASSERT_TRUE(first.ok());
        usleep(static_cast<useconds_t>(random() % 30000));
        const ToolResult r = RunOrvik(second);
        const int status = first.Wait();
        const std::string first_err = orvik_test::ReadWholeFile(dir.Join("first.err"));
        // Each run is refused as busy or done in full; one of them ran.
        const bool first_refused = first_err.find("busy: another operation holds") != std::string::npos;
        const bool refused = r.err.find("busy: another operation holds") != std::string::npos;
        busy += refused || first_refused;
        EXPECT_FALSE(refused && first_refused);
        if (!first_refused) {
          EXPECT_EQ(status, 0) << first_err;
        }
        if (!refused) {
          EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_TRUE(refused || first_refused || second[0] == "resize" || r.status == 0);
        // An NTFS volume shrunk inside a larger file is judged on a file of its own size.
        std::string judged = image;
        const bool shrunk = !first_refused || (second[0] == "resize" && !refused);
        if (std::string(f.name) == "ntfs" && shrunk) {
          judged = dir.Join("judged.img");
          orvik_test::RunToolOk({"cp", "--sparse=always", image, judged});
          orvik_test::RunToolOk({"truncate", "-s", std::to_string(f.shrunk * 512), judged});
        }
        const ToolResult check = CheckWithPeer(f, judged);
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(RunOrvik({"list", image}).out, listing);
        if (second[0] == "label") {
          EXPECT_EQ(orvik_test::PeerLabel(f, judged), refused ? "OLD" : "NEW");
        }
      }
    }
  }
  // Some trials overlapped (the shrinks take long enough for it).
  EXPECT_GT(busy, 0);
}

}  // namespace
