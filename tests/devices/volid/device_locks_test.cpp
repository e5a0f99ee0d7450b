// Device locks: requests to the driver, the counted fast lock, swap areas and mounted volumes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/probe.h>
#include <orvik/startup.h>
#include <orvik/unix_vol_id.h>

#include "devices/driver/driver_link.h"
#include "devices/maps/fake_driver.h"
#include "support/scratch.h"

namespace {

using orvik_test::FakeSession;

UnixVolID RecordOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  UnixVolID vol(::major(st.st_rdev), ::minor(st.st_rdev));
  vol.dev_name = path;
  return vol;
}

void Forget(const UnixVolID& vol) {
  orvik::resources.EraseUnixVolIDResources(static_cast<int>(vol.major), static_cast<int>(vol.minor));
}

TEST(DeviceLocks, FastLockIsCountedAndSentOnce) {
  FakeSession session;
  UnixVolID vol(250, 40);
  EXPECT_TRUE(vol.unlock_fast()) << "releasing a lock never taken succeeds";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(vol.lock_fast());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(vol.unlock_fast());
  EXPECT_TRUE(vol.unlock_fast());
  auto locks = session.driver.Calls(orvik::kQuensaFastLock);
  auto unlocks = session.driver.Calls(orvik::kQuensaFastUnlock);
  ASSERT_EQ(locks.size(), 1u);
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(locks[0].major, 250u);
  EXPECT_EQ(locks[0].minor, 40u);
  EXPECT_EQ(session.driver.Calls().size(), 2u);
}

TEST(DeviceLocks, FastLockFallsBackToABoundConnection) {
  FakeSession session;
  session.driver.Fail(orvik::kQuensaFastLock);
  UnixVolID vol(250, 41);
  ASSERT_TRUE(vol.lock_fast());
  ASSERT_EQ(session.driver.Opened().size(), 2u);
  const int second = session.driver.Opened()[1];
  auto binds = session.driver.Calls(orvik::kQuensaBindConnection);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].fd, second);
  EXPECT_EQ(binds[0].minor, 41u);
  ASSERT_EQ(session.driver.Calls(orvik::kQuensaLockBound).size(), 1u);
  EXPECT_EQ(session.driver.Calls(orvik::kQuensaLockBound)[0].fd, second);

  ASSERT_TRUE(vol.unlock_fast());
  ASSERT_EQ(session.driver.Calls(orvik::kQuensaUnlockBound).size(), 1u);
  EXPECT_EQ(session.driver.Calls(orvik::kQuensaUnlockBound)[0].fd, second);
  EXPECT_TRUE(session.driver.Calls(orvik::kQuensaFastUnlock).empty());
  EXPECT_EQ(session.driver.Closed(), std::vector<int>{second});

  // A bound connection that cannot lock is closed again and the lock fails.
  session.driver.Fail(orvik::kQuensaLockBound);
  EXPECT_FALSE(vol.lock_fast());
  EXPECT_EQ(session.driver.Closed().size(), 2u);
  EXPECT_TRUE(vol.unlock_fast()) << "nothing is held";
}

TEST(DeviceLocks, LockKindsAreTakenAndReleasedOnce) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("v.img"), 1 << 20);
  orvik_test::LoopDevice loop(dir.Join("v.img"));
  ASSERT_TRUE(loop.ok());
  FakeSession session;
  UnixVolID vol = RecordOf(loop.path());
  EXPECT_TRUE(vol.VolUnlock(NoLock)) << "nothing to release";
  EXPECT_TRUE(vol.VolSetLock(FullLock));
  EXPECT_EQ(vol.GetCurrLock(), FullLock);
  EXPECT_TRUE(vol.VolLockFull()) << "already held";
  EXPECT_EQ(session.driver.Calls(orvik::kQuensaFullLock).size(), 1u);
  EXPECT_TRUE(vol.VolUnlock(NoLock));
  EXPECT_EQ(vol.GetCurrLock(), NoLock);
  EXPECT_EQ(session.driver.Calls(orvik::kQuensaFullUnlock).size(), 1u);
  EXPECT_TRUE(vol.VolSetLock(FastLock));
  EXPECT_TRUE(vol.VolUnlock(FastLock));
  EXPECT_EQ(session.driver.Calls(orvik::kQuensaFastLock).size(), 1u);
  EXPECT_EQ(session.driver.Calls(orvik::kQuensaFastUnlock).size(), 1u);
  Forget(vol);
}

TEST(DeviceLocks, FullLockOfAnActiveSwapAreaIsRefusedWithoutARequest) {
  if (!orvik_test::HaveTool("mkswap") || !orvik_test::HaveTool("swapon")) GTEST_SKIP() << "no swap tools";
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("swap.img"), 4 << 20);
  orvik_test::LoopDevice loop(dir.Join("swap.img"));
  ASSERT_TRUE(loop.ok());
  orvik_test::RunToolOk({"mkswap", loop.path()});
  if (orvik_test::RunTool({"swapon", loop.path()}).status != 0) GTEST_SKIP() << "swapon refused";
  FakeSession session;
  UnixVolID vol = RecordOf(loop.path());
  const bool swap = orvik::is_swap(vol.major, vol.minor);
  const bool locked = vol.lock_full();
  orvik_test::RunTool({"swapoff", loop.path()});
  EXPECT_TRUE(swap);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(session.driver.Calls(orvik::kQuensaFullLock).empty());
  EXPECT_FALSE(orvik::is_swap(vol.major, vol.minor));
  EXPECT_TRUE(vol.lock_full()) << "once swapped off it locks";
  EXPECT_TRUE(vol.unlock_full());
}

// With the emulated driver the full lock is an exclusive open, which the
// kernel refuses while the volume is mounted.
TEST(DeviceLocks, MountedStateFollowsTheMount) {
  if (!orvik_test::HaveTool("mke2fs")) GTEST_SKIP() << "no mke2fs";
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("fs.img"), 8 << 20);
  orvik_test::RunToolOk({"mke2fs", "-q", "-F", "-t", "ext2", dir.Join("fs.img")});
  orvik_test::LoopDevice loop(dir.Join("fs.img"));
  ASSERT_TRUE(loop.ok());
  orvik::DriverLink& emulation = orvik::EmulatedDriverLink();
  orvik::SetDriverLinkForTesting(&emulation);
  orvik::GlobQNSSessID = emulation.Open();
  ASSERT_GE(orvik::GlobQNSSessID, 0);
  UnixVolID vol = RecordOf(loop.path());

  EXPECT_FALSE(vol.get_is_mounted());
  int probe = open(loop.path().c_str(), O_RDONLY | O_EXCL);
  EXPECT_GE(probe, 0) << "the test leaves the volume unlocked";
  if (probe >= 0) close(probe);
  {
    mkdir(dir.Join("mnt").c_str(), 0755);
    orvik_test::Mount mount(loop.path(), dir.Join("mnt"), "ext2");
    ASSERT_TRUE(mount.ok());
    EXPECT_TRUE(vol.get_is_mounted());
    EXPECT_FALSE(vol.lock_full());
  }
  EXPECT_FALSE(vol.get_is_mounted());

  // A full lock this process holds stays held across the test.
  ASSERT_TRUE(vol.lock_full());
  EXPECT_FALSE(vol.get_is_mounted());
  probe = open(loop.path().c_str(), O_RDONLY | O_EXCL);
  EXPECT_LT(probe, 0) << "still locked";
  if (probe >= 0) close(probe);
  EXPECT_TRUE(vol.unlock_full());

  emulation.Close(orvik::GlobQNSSessID);
  orvik::GlobQNSSessID = -1;
  orvik::SetDriverLinkForTesting(nullptr);
  Forget(vol);
}

}  // namespace

namespace {

// A write to a composite volume goes past the caller's full lock and takes it again.
TEST(DeviceLocks, CompositeVolumeWriteTakesTheFullLockAgain) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeRandomImage(dir.Join("md.img"), 1 << 20, 3);
  orvik_test::LoopDevice loop(dir.Join("md.img"));
  ASSERT_TRUE(loop.ok());
  FakeSession session;
  UnixVolID vol = RecordOf(loop.path());
  vol.composite_volume = 1;
  vol.sector_size = 512;
  vol.sector_count = 2048;
  vol.rw_method = &UnixVolID::CommonReadWriteOp;
  ASSERT_TRUE(vol.lock_full());
  std::vector<uint8_t> data(4096, 0x5a);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(vol.OpInt(Fdisk::DiskOp::Write, 8, data.data(), 8).GetCode(), 0);
    EXPECT_FALSE(vol.write_unlocked);
  }
  std::vector<std::string> sequence;
  for (const auto& c : session.driver.Calls()) {
    if (c.request == orvik::kQuensaFullLock) sequence.push_back("lock");
    if (c.request == orvik::kQuensaFullUnlock) sequence.push_back("unlock");
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"lock", "unlock", "lock", "unlock", "lock"}));
  EXPECT_EQ(orvik_test::ReadBytes(loop.path(), 8 * 512, 4096), data);
  Forget(vol);
}

}  // namespace
