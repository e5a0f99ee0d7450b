// The library's own notification handlers: batch merging, map reloads, user notifications, created volumes.
//
// Both handlers work under the library mutex. The user notifications they
// make are queued in order while it is held and delivered only after the
// outermost handler on this thread has released it, so a user callback may
// wait for other threads that use the maps.
#include <sys/sysmacros.h>

#include <atomic>
#include <list>

#include <orvik/maps.h>
#include <orvik/quensa.h>
#include <orvik/probe.h>
#include <orvik/startup.h>

#include "devices/maps/dispatcher.h"
#include "devices/maps/notify_handler.h"
#include "devices/driver/library_state.h"
#include "devices/probe/kernel_lists.h"
#include "devices/probe/probe_system.h"
#include "devices/probe/stack_probes.h"
#include "devices/volid/device_hooks.h"
#include "foundation/common/thread.h"

namespace orvik {

namespace {

constexpr int kPartitionListTries = 10;
constexpr unsigned kPartitionListPauseMs = 50;

std::atomic<bool> change_events_seen{false};

thread_local int handler_depth = 0;

// Holds the library mutex for a handler; the outermost one delivers the
// notifications queued meanwhile after releasing it.
class HandlerScope {
 public:
  HandlerScope() {
    ++handler_depth;
    LibraryMutex.Lock();
  }
  ~HandlerScope() {
    LibraryMutex.Unlock();
    if (--handler_depth == 0) DrainUserNotifications();
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

bool FindByNumbers(mtypes t, unsigned major, unsigned minor, UnixVolID& out) {
  unsigned index = 0;
  return IndexbyDev(UnixVolID(major, minor), t, index) && VolIDbyIndex(index, t, out);
}

// A device is a volume unless it is a whole disk. The kernel's device tree
// decides while it knows the device; a device that is gone is what the maps
// held it for.
bool IsVolumeDevice(unsigned major, unsigned minor) {
  const std::string name = KernelNameByDev(major, minor);
  UnixVolID known;
  if (name.empty()) {
    if (FindByNumbers(DisksMap, major, minor, known)) return false;
    if (FindByNumbers(VolumesMap, major, minor, known)) return true;
  }
  const std::string path = name.empty() ? std::string() : std::string(GetDevDirName()) + name;
  return !GetDeviceHooks().is_disk(major, minor, path);
}

bool IsOpposite(const quensa_message& a, const quensa_message& b) {
  if (a.arg1 != b.arg1 || a.arg2 != b.arg2) return false;
  auto pair = [&](uint32_t x, uint32_t y) {
    return (a.type == x && b.type == y) || (a.type == y && b.type == x);
  };
  return pair(kQuensaKernelDiskAdded, kQuensaKernelDiskRemoved) ||
         pair(kQuensaKernelPartitionAdded, kQuensaKernelPartitionRemoved);
}

bool IsSame(const quensa_message& a, const quensa_message& b) {
  return a.type == b.type && a.arg1 == b.arg1 && a.arg2 == b.arg2;
}

bool IsVolumeRelated(const quensa_message& r) {
  return r.type == kQuensaKernelPartitionAdded || r.type == kQuensaKernelPartitionRemoved ||
         r.type == kQuensaKernelPartitionChanged || IsVolumeDevice(r.arg1, r.arg2);
}

// Waits (10 tests, 50 ms apart) until the kernel lists or drops the device.
void WaitForPartitionList(unsigned major, unsigned minor, bool listed) {
  for (int i = 0; i < kPartitionListTries; ++i) {
    if (IsInProcPartitions(major, minor) == listed) return;
    Common::SleepMilliseconds(kPartitionListPauseMs);
  }
}

// Type 3 for the disk that holds the volume (major, minor), when the maps
// know both.
bool DiskChangedRecord(unsigned major, unsigned minor, quensa_message& out) {
  UnixVolID volume, disk;
  unsigned disk_index = 0;
  if (!FindByNumbers(VolumesMap, major, minor, volume)) return false;
  if (!DiskIndexbyPart(volume, disk_index) || !VolIDbyIndex(disk_index, DisksMap, disk)) return false;
  out = quensa_message();
  out.type = kQuensaDiskChanged;
  out.arg1 = disk.major;
  out.arg2 = disk.minor;
  return true;
}

enum class Mode { kAdd, kRemove, kChange };

}  // namespace

void ResetChangeEventsSeenForTesting() { change_events_seen.store(false); }

void LinexHandleQuensaNotify(const quensa_message* records, void*) {
  HandlerScope scope;
  std::list<quensa_message> batch;
  for (const quensa_message* r = records; r != nullptr && r->type != kQuensaEndOfBatch; ++r) batch.push_back(*r);

  for (auto it = batch.begin(); it != batch.end();) {
    if (IsVolumeRelated(*it)) {
      auto later = std::next(it);
      while (later != batch.end() && !IsOpposite(*it, *later)) ++later;
      if (later != batch.end()) {
        batch.erase(later);
        it = batch.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (auto it = batch.begin(); it != batch.end(); ++it) {
    for (auto later = std::next(it); later != batch.end();) {
      if (IsSame(*it, *later)) later = batch.erase(later);
      else ++later;
    }
  }
  for (const quensa_message& r : batch) LinexHandleQuensaMessageNotify(r);
}

void LinexHandleQuensaMessageNotify(const quensa_message& record) {
  HandlerScope scope;
  if (InstanceStopped) return;
  // One record is one load: its probes and map loads ask each tool once.
  ToolAnswerScope one_load;
  const unsigned marvdev = GetMarvdevBlkDevMajor(0);
  if (marvdev != 0 && record.arg1 == marvdev) return;
  const bool windows_media = GetBootMediaKind() == WindowsTypeMedia;
  const uint32_t type = record.type;
  if (windows_media && (type == kQuensaVolumeAddedOrRemoved || type == kQuensaVolumeChanged ||
                        type == kQuensaKernelPartitionAdded || type == kQuensaKernelPartitionRemoved ||
                        type == kQuensaKernelPartitionChanged))
    return;
  if (type < kQuensaKernelDiskAdded || type > kQuensaKernelPartitionChanged) {
    QueueUserNotification(record);
    return;
  }

  const unsigned major = record.arg1, minor = record.arg2;
  bool volume = type >= kQuensaKernelPartitionAdded;
  const Mode mode = (type == kQuensaKernelDiskAdded || type == kQuensaKernelPartitionAdded) ? Mode::kAdd
                    : (type == kQuensaKernelDiskRemoved || type == kQuensaKernelPartitionRemoved) ? Mode::kRemove
                                                                                                  : Mode::kChange;
  if (mode == Mode::kAdd) WaitForPartitionList(major, minor, true);
  if (mode == Mode::kRemove) WaitForPartitionList(major, minor, false);
  if (mode == Mode::kChange) change_events_seen.store(true);

  // The stacks may have changed with the device: the caches are read afresh
  // before the device is classified, and after a removal only once the
  // classification (which needs the device as the caches knew it) is done.
  if (mode != Mode::kRemove) RefreshStorageProbes();
  bool composite = false;
  if (!volume) {
    volume = IsVolumeDevice(major, minor);
    if (!volume) {
      const UnixVolID key(major, minor);
      composite = is_MDArray(key) || is_LVMLogicalVolume(key);
      volume = composite;
    }
  }
  if (mode == Mode::kRemove) RefreshStorageProbes();
  if (volume && windows_media) return;

  quensa_message user = record;
  if (mode == Mode::kChange) user.type = volume ? kQuensaVolumeChanged : kQuensaDiskChanged;
  else user.type = volume ? kQuensaVolumeAddedOrRemoved : kQuensaDiskAddedOrRemoved;

  const bool synthesize = !change_events_seen.load() && volume && !composite;
  quensa_message disk_changed;
  bool have_disk_changed = false;
  if (synthesize && mode == Mode::kRemove) have_disk_changed = DiskChangedRecord(major, minor, disk_changed);
  if (composite || !volume) LoadMaps(DisksMap);
  if (volume) LoadMaps(VolumesMap);
  if (synthesize && mode == Mode::kAdd) have_disk_changed = DiskChangedRecord(major, minor, disk_changed);

  if (have_disk_changed) QueueUserNotification(disk_changed);
  QueueUserNotification(user);
}

bool HandleVolCreateInt(unsigned disk_index, unsigned start, unsigned count, unsigned& index) {
  HandlerScope scope;
  if (VolIndexbyDiskPlace(disk_index, start, count, index)) {
    UnixVolID volume;
    if (!VolIDbyIndex(index, VolumesMap, volume)) return false;
    volume.excluded = 0;
    UpdateMapItem(volume, VolumesMap, index);
    return true;
  }
  UnixVolID disk;
  if (!VolIDbyIndex(disk_index, DisksMap, disk)) return false;
  disk.ReleaseResources();
  UnixVolID placeholder(disk);
  placeholder.start_sector = start;
  placeholder.sector_count = count;
  placeholder.placeholder = 1;
  AddToMap(placeholder, VolumesMap, index);
  return true;
}

}  // namespace orvik
