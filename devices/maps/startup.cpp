// Library start-up, shut-down and full refresh.
#include "devices/maps/startup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/mount.h>
#include <orvik/probe.h>
#include <orvik/quensa.h>

#include "devices/maps/dispatcher.h"
#include "devices/driver/driver_link.h"
#include "devices/driver/library_state.h"
#include "devices/driver/quensa_record.h"
#include "devices/probe/probe_system.h"
#include "devices/volid/device_hooks.h"
#include "foundation/common/event.h"

namespace orvik {

namespace {

constexpr unsigned kControlMajor = 127;
constexpr unsigned kControlMinor = 0;

struct InstanceMarker {};

void EnsureMarkerFile(const std::string& root) {
  const std::string dir = root + "/etc/hotplug";
  const std::string file = dir + "/disable_block";
  struct stat st;
  if (stat(file.c_str(), &st) == 0) return;
  if (stat((dir + "/").c_str(), &st) != 0) mkdir(dir.c_str(), 0755);
  const int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// The control node stays when it is a character device; anything else is
// replaced by the node 127:0. False when the path cannot be examined.
bool PrepareControlNode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return true;
  } else if (errno != ENOENT) {
    return false;
  }
  unlink(path.c_str());
  mknod(path.c_str(), S_IFCHR | 0660, makedev(kControlMajor, kControlMinor));
  return true;
}

// A folder, or a symbolic link to one, stays; anything else is replaced.
void EnsureDirectory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (lstat(path.c_str(), &st) == 0) unlink(path.c_str());
  mkdir(path.c_str(), 0775);
}

bool IsDiskHook(unsigned major, unsigned, const std::string& path) { return is_disk(major, path); }

// A partition-table re-read waits, while delivery is held, for the volume
// notification of its disk's major. One callback serves every watch; a watch
// is signalled only while it is in the set, which its end leaves before the
// watch is freed.
struct RereadWatch {
  unsigned major;
  Common::Event event{false, false};
};

struct RereadWatches {
  std::mutex mutex;  // guards watches and registered
  std::set<RereadWatch*> watches;
  bool registered = false;
};

RereadWatches& Watches() {
  static RereadWatches* watches = new RereadWatches;  // used by the notification thread until the end
  return *watches;
}

void RereadCallback(const quensa_message* record, void*) {
  if (record->type != kQuensaVolumeAddedOrRemoved) return;
  RereadWatches& w = Watches();
  std::lock_guard<std::mutex> guard(w.mutex);
  for (RereadWatch* watch : w.watches)
    if (watch->major == record->arg1) watch->event.Set();
}

void* RereadBegin(unsigned major) {
  RereadWatch* watch = new RereadWatch{major};
  RereadWatches& w = Watches();
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    w.watches.insert(watch);
    first = !w.registered;
    w.registered = true;
  }
  if (first) LinuxEx::RegisterQuensaCallBack(RereadCallback, nullptr);
  LinuxEx::SuspendCallbacks();
  return watch;
}

void RereadEnd(void* context, unsigned wait_ms) {
  RereadWatch* watch = static_cast<RereadWatch*>(context);
  LinuxEx::ResumeCallbacks();
  watch->event.Wait(wait_ms);
  {
    RereadWatches& w = Watches();
    std::lock_guard<std::mutex> guard(w.mutex);
    w.watches.erase(watch);
  }
  delete watch;
}

void InstallDeviceHooks() {
  DeviceHooks& hooks = GetDeviceHooks();
  hooks.reread_begin = RereadBegin;
  hooks.reread_end = RereadEnd;
  hooks.is_disk = IsDiskHook;
  hooks.is_mdp = is_MDP;
  // A failed partition-table re-read tells the disk's mount-point callbacks.
  hooks.call_mount_point_callbacks = CallMPointsCallBack;
}

}  // namespace

bool InitInternalsAt(const std::string& root, ecodes& code) {
  if (Instance != nullptr) return true;
  // A reader stopped by a callback of its own ends before the next starts
  // (joined before the library mutex is taken: its last pass may need it).
  WaitForStoppedReaders();
  Common::MutexGuard guard(LibraryMutex);
  if (Instance != nullptr) return true;
  if (InstanceStopped) return false;
  EnsureMarkerFile(root);
  RebootIsRequired = false;
  vols_ids.clear();
  disks_ids.clear();
  code = NoError;
  const std::string control = root + "/dev/quensactl";
  // NOTE: the library counts as initialised only once start-up succeeded,
  // so a failed start-up is tried afresh by the next call.
  if (!PrepareControlNode(control)) return false;
  static InstanceMarker marker;
  Instance = &marker;
  InstallDeviceHooks();
  if (GlobQNSSessID == -1) GlobQNSSessID = OpenDriverSession(control);
  if (GlobQNSSessID != -1) fcntl(GlobQNSSessID, F_SETFD, FD_CLOEXEC);
  DetectDevFS();
  EnsureDirectory(root + "/var");
  EnsureDirectory(root + "/var/lock");
  EnsureDirectory(root + "/var/lock/subsys");
  ToolAnswerScope one_load;  // each tool is asked once for the probes and both maps
  RefreshStorageProbes();
  LoadMaps(DisksMap);
  RegisterOwnHandler(LinexHandleQuensaNotify, nullptr);
  if (GetBootMediaKind() != WindowsTypeMedia) LoadMaps(VolumesMap);
  return true;
}

bool InitInternals(ecodes& code) { return InitInternalsAt("", code); }

bool UnInitInternals() {
  if (InstanceStopped) return true;
  UnregisterOwnHandler(LinexHandleQuensaNotify);
  Common::MutexGuard guard(LibraryMutex);
  InstanceStopped = true;
  // The emulated driver's session (an eventfd, with the kernel-event relay
  // behind it) ends with the library; the control device's stays as before.
  if (GlobQNSSessID != -1 && ActiveDriverLink().RelaysKernelEvents()) {
    ActiveDriverLink().Close(GlobQNSSessID);
    GlobQNSSessID = -1;
  }
  if (GetBootMediaKind() == WindowsTypeMedia) {
    for (auto& [index, disk] : disks_ids) {
      if (disk.is_cdrom || disk.is_floppy || disk.logical_volume || disk.dm_component) continue;
      UnixVolIDResources* res = disk.GetResources();
      if (res == nullptr) continue;
      if (std::unique_ptr<DeviceObject> device = res->GetDevice()) device->IOCtl(BLKRRPART);
    }
  }
  return true;
}

void FullRefresh() {
  Common::MutexGuard guard(LibraryMutex);
  ToolAnswerScope one_load;
  RefreshStorageProbes();
  LoadMaps(DisksMap);
  LoadMaps(VolumesMap);
}

}  // namespace orvik
