// Kernel events of loop devices through the emulated driver into the maps and the user callbacks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/mount.h>
#include <orvik/quensa.h>
#include <orvik/startup.h>
#include <orvik/unix_vol_id.h>

#include "devices/maps/dispatcher.h"
#include "devices/driver/driver_link.h"
#include "devices/driver/library_state.h"
#include "devices/maps/notify_handler.h"
#include "devices/maps/startup.h"
#include "support/scratch.h"

namespace {

struct Seen {
  std::mutex m;
  std::vector<quensa_message> records;
  std::vector<quensa_message> Get() {
    std::lock_guard<std::mutex> g(m);
    return records;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m);
    records.clear();
  }
};
void Collect(const quensa_message* r, void* context) {
  Seen* seen = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> g(seen->m);
  seen->records.push_back(*r);
}

template <typename Pred>
bool WaitFor(Pred pred, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

dev_t NumbersOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
}

// Position of the first record of the given type for a device, -1 when none.
int Find(const std::vector<quensa_message>& records, std::initializer_list<uint32_t> types, dev_t dev) {
  for (size_t i = 0; i < records.size(); ++i) {
    const quensa_message& r = records[i];
    if (makedev(r.arg1, r.arg2) != dev) continue;
    for (uint32_t t : types)
      if (r.type == t) return static_cast<int>(i);
  }
  return -1;
}

// Position of the last record of the given type for a device, -1 when none.
int FindLast(const std::vector<quensa_message>& records, uint32_t type, dev_t dev) {
  for (size_t i = records.size(); i-- > 0;)
    if (records[i].type == type && makedev(records[i].arg1, records[i].arg2) == dev) return static_cast<int>(i);
  return -1;
}

const UnixVolID* InMap(const orvik::VolIDMap& map, dev_t dev) {
  for (const auto& kv : map)
    if (makedev(kv.second.major, kv.second.minor) == dev) return &kv.second;
  return nullptr;
}

// The entry of a device of this test: its numbers and its node's name. Other
// processes on the machine attach loop devices too, and the kernel hands the
// numbers of a detached device to the next one.
const UnixVolID* Ours(const orvik::VolIDMap& map, dev_t dev, const std::string& name) {
  const UnixVolID* e = InMap(map, dev);
  return e != nullptr && e->dev_name == name ? e : nullptr;
}

// True when the loop device's backing file is there and is not `image`:
// another process has attached the device since it was detached.
bool BackedByOther(const std::string& backing_attr, const std::string& image) {
  std::ifstream in(backing_attr);
  std::string file;
  if (!std::getline(in, file) || file.empty()) return false;
  char resolved[PATH_MAX];
  const std::string ours = realpath(image.c_str(), resolved) != nullptr ? resolved : image;
  return file != ours && file != image;
}

// Starts the library over a scratch root: its control node there has no
// driver behind it, so the library runs on the emulated driver.
class LibraryOverScratchRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvik::GetBootMediaKind() == orvik::WindowsTypeMedia) GTEST_SKIP() << "runs on an ordinary system";
    orvik::Instance = nullptr;
    orvik::InstanceStopped = false;
    orvik::GlobQNSSessID = -1;
    orvik::ResetChangeEventsSeenForTesting();
    ASSERT_EQ(mkdir(root_.Join("dev").c_str(), 0755), 0);
    orvik::ecodes code = orvik::DriverUnavailableRoot;
    ASSERT_TRUE(orvik::InitInternalsAt(root_.path(), code));
    EXPECT_EQ(code, orvik::NoError);
    ASSERT_NE(orvik::GlobQNSSessID, -1);
    EXPECT_TRUE(orvik::ActiveDriverLink().RelaysKernelEvents()) << "the emulation stands in";
    struct stat st;
    ASSERT_EQ(stat(root_.Join("dev/quensactl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(127, 0));
  }
  void TearDown() override {
    orvik::UnInitInternals();
    if (orvik::GlobQNSSessID != -1) orvik::ActiveDriverLink().Close(orvik::GlobQNSSessID);
    orvik::GlobQNSSessID = -1;
    orvik::Instance = nullptr;
    orvik::InstanceStopped = false;
  }
  orvik_test::ScratchDir root_;
};

TEST_F(LibraryOverScratchRoot, PartitionedLoopDeviceEventsReachCallbacksAndMaps) {
  if (!orvik_test::HaveTool("sfdisk")) GTEST_SKIP() << "no sfdisk";
  Seen seen;
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Collect, &seen));
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("two.img");
  orvik_test::MakeImage(image, 64 << 20);
  orvik_test::RunToolOk({"sfdisk", "-q", image}, "label: dos\n2048,32768\n34816,32768\n");

  orvik_test::LoopDevice::Options options;
  options.partitions = true;
  orvik_test::LoopDevice loop(image, options);
  ASSERT_TRUE(loop.ok());
  // Kernels without the DOS partition parser leave the table to user space.
  if (access(loop.Partition(1).c_str(), F_OK) != 0) orvik_test::RunToolOk({"partx", "-a", loop.path()});
  const dev_t disk = NumbersOf(loop.path());
  const dev_t p1 = NumbersOf(loop.Partition(1));
  const dev_t p2 = NumbersOf(loop.Partition(2));
  ASSERT_NE(p1, 0u);
  ASSERT_NE(p2, 0u);

  // Records of an earlier device with the same numbers (another process's)
  // may still come first; the last ones for the numbers are this test's,
  // and the maps show this test's devices once they are handled. The
  // records are checked as they stood then.
  std::vector<quensa_message> records;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<quensa_message>& r = records = seen.Get();
    const int at1 = FindLast(r, kQuensaVolumeAddedOrRemoved, p1), at2 = FindLast(r, kQuensaVolumeAddedOrRemoved, p2);
    const int disk_seen = Find(r, {kQuensaDiskAddedOrRemoved, kQuensaDiskChanged}, disk);
    const orvik::VolIDMap ds = orvik::getDisks(), vs = orvik::getVolumes();
    const UnixVolID* d = Ours(ds, disk, loop.path());
    return disk_seen >= 0 && at1 > disk_seen && at2 > at1 && d != nullptr && d->sector_count == 131072u &&
           Ours(vs, p1, loop.Partition(1)) != nullptr && Ours(vs, p2, loop.Partition(2)) != nullptr;
  }, 15000));
  const int disk_at = Find(records, {kQuensaDiskAddedOrRemoved, kQuensaDiskChanged}, disk);
  ASSERT_GE(disk_at, 0);
  EXPECT_LT(disk_at, FindLast(records, kQuensaVolumeAddedOrRemoved, p1)) << "the disk comes first";
  EXPECT_LT(FindLast(records, kQuensaVolumeAddedOrRemoved, p1), FindLast(records, kQuensaVolumeAddedOrRemoved, p2));

  orvik::VolIDMap disks = orvik::getDisks(), volumes = orvik::getVolumes();
  const UnixVolID* d = InMap(disks, disk);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sector_count, 131072u);
  EXPECT_EQ(d->dev_name, loop.path());
  const UnixVolID* v1 = InMap(volumes, p1);
  const UnixVolID* v2 = InMap(volumes, p2);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v1->start_sector, 2048u);
  EXPECT_EQ(v1->sector_count, 32768u);
  EXPECT_EQ(v2->start_sector, 34816u);
  EXPECT_EQ(v2->dev_name, loop.Partition(2));
  unsigned disk_index = 0;
  {
    // The lookups read the maps, which the notification thread changes.
    Common::MutexGuard guard(orvik::LibraryMutex);
    EXPECT_TRUE(orvik::DiskIndexbyPart(*v2, disk_index));
  }
  EXPECT_EQ(InMap(disks, disk), &disks.at(disk_index));

  const std::string disk_name = loop.path(), p1_name = loop.Partition(1), p2_name = loop.Partition(2);
  const std::string backing = "/sys/block/" + loop.name() + "/loop/backing_file";
  seen.Clear();
  loop.Detach();
  // A parallel test may attach the freed device number at once; the maps
  // then rightly hold its device under the same numbers and name.
  bool reused = false;
  ASSERT_TRUE(WaitFor([&] {
    auto r = seen.Get();
    const orvik::VolIDMap vs = orvik::getVolumes();
    if (Find(r, {kQuensaVolumeAddedOrRemoved}, p1) < 0 || Find(r, {kQuensaVolumeAddedOrRemoved}, p2) < 0) return false;
    reused = BackedByOther(backing, image);
    return reused ||
           (!Ours(orvik::getDisks(), disk, disk_name) && !Ours(vs, p1, p1_name) && !Ours(vs, p2, p2_name));
  }, 30000));
  if (!reused) {
    volumes = orvik::getVolumes();
    EXPECT_EQ(Ours(volumes, p1, p1_name), nullptr);
    EXPECT_EQ(Ours(volumes, p2, p2_name), nullptr);
  }
  LinuxEx::UnregisterQuensaCallBack(Collect);
}

// Descriptors of the process that point at a device node.
int OpenDescriptorsOf(const std::string& node) {
  int n = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* e = readdir(fds)) {
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (node == target) ++n;
  }
  closedir(fds);
  return n;
}

// A device that is gone from a reload has its open descriptor closed and its
// record of open devices dropped, also while other devices remain.
TEST(MapMerge, VanishedDevicesReleaseTheirDescriptors) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("a.img"), 1 << 20);
  orvik_test::LoopDevice loop(dir.Join("a.img"));
  ASSERT_TRUE(loop.ok());
  const dev_t dev = NumbersOf(loop.path());
  for (orvik::mtypes t : {orvik::DisksMap, orvik::VolumesMap}) {
    UnixVolID gone(::major(dev), ::minor(dev)), stays(250, 7);
    gone.dev_name = loop.path();
    gone.sector_count = 2048;
    stays.dev_name = "/dev/zzstays";
    stays.sector_count = 100;
    ASSERT_TRUE(gone.GetResources()->GetDevice() != nullptr);
    ASSERT_EQ(OpenDescriptorsOf(loop.path()), 1);
    orvik::VolIDMap current{{1, gone}, {2, stays}}, fresh{{1, stays}};
    if (t == orvik::DisksMap) orvik::RefreshDisksMap(current, fresh);
    else orvik::RefreshVolsMap(current, fresh);
    EXPECT_EQ(OpenDescriptorsOf(loop.path()), 0) << t;
    EXPECT_EQ(current.size(), 1u);
    EXPECT_EQ(current.count(2), 1u) << "the device that stays keeps its index";
    EXPECT_EQ(orvik::resources.GetUnixVolIDResources(static_cast<int>(::major(dev)), static_cast<int>(::minor(dev))),
              nullptr);
  }
}

// A callback that unregisters itself, and shut-down while kernel events flow.
std::atomic<int> self_calls{0};
void OnceOnly(const quensa_message*, void*) {
  self_calls++;
  LinuxEx::UnregisterQuensaCallBack(OnceOnly);
}

TEST_F(LibraryOverScratchRoot, ThreadShutDownWhileEventsFlow) {
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(OnceOnly, nullptr));
  Seen seen;
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(Collect, &seen));
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("f.img"), 1 << 20);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop.load()) orvik_test::LoopDevice loop(dir.Join("f.img"));
  });
  WaitFor([&] { return seen.Get().size() >= 2; }, 10000);
  EXPECT_TRUE(orvik::UnInitInternals());
  EXPECT_TRUE(orvik::InstanceStopped);
  const size_t delivered = seen.Get().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  events.join();
  EXPECT_EQ(seen.Get().size(), delivered) << "nothing is handled after the shut-down";
  EXPECT_EQ(self_calls.load(), 1);
  LinuxEx::UnregisterQuensaCallBack(Collect);
}

}  // namespace

namespace {

// A user callback that shuts the library down from the notification thread:
// the dispatcher's reader must finish its delivery and loop safely.
std::atomic<int> shut_down_calls{0};
std::atomic<bool> shut_down_result{false};
void ShutsDown(const quensa_message*, void*) {
  if (shut_down_calls++ != 0) return;
  shut_down_result = orvik::UnInitInternals();
}

TEST_F(LibraryOverScratchRoot, ThreadCallbackShutsTheLibraryDown) {
  ASSERT_TRUE(LinuxEx::RegisterQuensaCallBack(ShutsDown, nullptr));
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("f.img"), 1 << 20);
  {
    orvik_test::LoopDevice loop(dir.Join("f.img"));
    ASSERT_TRUE(loop.ok());
    ASSERT_TRUE(WaitFor([] { return shut_down_calls.load() > 0; }, 10000));
  }
  // The reader leaves its delivery and its loop after the callback returns.
  orvik::WaitForStoppedReaders();
  EXPECT_TRUE(shut_down_result.load());
  EXPECT_TRUE(orvik::InstanceStopped);
  LinuxEx::UnregisterQuensaCallBack(ShutsDown);
}

}  // namespace

namespace {

// A re-read that fails (a loop device without partition scanning refuses
// it) tells the mount-point callbacks after each of its three attempts.
std::atomic<int> mount_point_calls{0};
void CountMountPointCall(unsigned) { mount_point_calls++; }

TEST_F(LibraryOverScratchRoot, FailedReReadCallsTheMountPointCallbacksThreeTimes) {
  orvik_test::ScratchDir dir;
  orvik_test::MakeImage(dir.Join("r.img"), 1 << 20);
  orvik_test::LoopDevice loop(dir.Join("r.img"));
  ASSERT_TRUE(loop.ok());
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  UnixVolID vol(::major(st.st_rdev), ::minor(st.st_rdev));
  vol.dev_name = loop.path();
  vol.DetectGeometry();
  mount_point_calls = 0;
  orvik::AddMPointsCallBack(CountMountPointCall);
  const Common::Error e = vol.OpInt(Fdisk::DiskOp::RereadPartitionTable, 0, nullptr, 0);
  orvik::RemoveMPointsCallBack(CountMountPointCall);
  EXPECT_EQ(e.GetCode(), 0x590009);
  EXPECT_EQ(mount_point_calls.load(), 3);
  orvik::resources.EraseUnixVolIDResources(vol.major, vol.minor);
}

}  // namespace
