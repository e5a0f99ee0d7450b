// Device locks through the snapshot driver: the full lock, the counted fast lock and the lock kinds.
//
// The lock table and every driver lock request are guarded by one
// process-wide mutex. VolSetLock and VolUnlock do not hold it across their
// steps; callers that mix them on one record from several threads serialise
// themselves.
#include <sys/sysmacros.h>

#include <map>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/probe.h>
#include <orvik/startup.h>
#include <orvik/unix_vol_id.h>

#include "devices/driver/driver_link.h"
#include "devices/driver/quensa_record.h"
#include "devices/volid/device_locks.h"
#include "foundation/common/mutex.h"

namespace {

// What this process holds on one device.
struct LockRecord {
  enum State : int32_t { kNone = 0, kFull = 1, kFast = 2 };
  int32_t state = kNone;
  bool second_connection = false;  // the fast lock went through a connection of its own
  int32_t fast_count = 0;
  int second_fd = -1;
};

struct LockTable {
  Common::Mutex mutex;  // guards records and every driver lock request
  std::map<dev_t, LockRecord> records;
};

LockTable& Locks() {
  static LockTable table;
  return table;
}

int Request(int fd, unsigned long request, void* record) {
  return orvik::ActiveDriverLink().Control(fd, request, record);
}

void CloseSecond(LockRecord& record) {
  if (record.second_fd >= 0) orvik::ActiveDriverLink().Close(record.second_fd);
  record.second_fd = -1;
}

}  // namespace

bool UnixVolID::lock_full() const {
  const int fd = orvik::GetGlobQuensaFD();
  if (fd == -1 || orvik::is_swap(major, minor)) return false;
  LockTable& t = Locks();
  Common::MutexGuard guard(t.mutex);
  LockRecord& record = t.records[makedev(major, minor)];
  orvik::QuensaDeviceNumbers numbers{major, minor};
  if (Request(fd, orvik::kQuensaFullLock, &numbers) == -1) return false;
  record.state = LockRecord::kFull;
  return true;
}

namespace orvik {

bool ReleaseDriverFullLock(const UnixVolID& vol) {
  const int fd = GetGlobQuensaFD();
  if (fd == -1) return false;
  LockTable& t = Locks();
  Common::MutexGuard guard(t.mutex);
  LockRecord& record = t.records[makedev(vol.major, vol.minor)];
  QuensaDeviceNumbers numbers{vol.major, vol.minor};
  if (Request(fd, kQuensaFullUnlock, &numbers) == -1) return false;
  record.state = LockRecord::kNone;
  return true;
}

}  // namespace orvik

bool UnixVolID::lock_fast() {
  LockTable& t = Locks();
  Common::MutexGuard guard(t.mutex);
  LockRecord& record = t.records[makedev(major, minor)];
  if (record.fast_count == 0) {
    orvik::QuensaDeviceNumbers numbers{major, minor};
    const int fd = orvik::GetGlobQuensaFD();
    if (fd == -1 || Request(fd, orvik::kQuensaFastLock, &numbers) == -1) {
      // The driver cannot lock fast on the session: a connection of its own,
      // bound to the device, holds the lock instead.
      record.second_fd = orvik::ActiveDriverLink().Open();
      if (record.second_fd == -1) return false;
      orvik::QuensaBindRequest bind{major, minor, 0};
      if (Request(record.second_fd, orvik::kQuensaBindConnection, &bind) == -1 ||
          Request(record.second_fd, orvik::kQuensaLockBound, nullptr) == -1) {
        CloseSecond(record);
        return false;
      }
      record.second_connection = true;
    } else {
      record.second_connection = false;
    }
    record.state = LockRecord::kFast;
  }
  ++record.fast_count;
  return true;
}

bool UnixVolID::unlock_fast() {
  LockTable& t = Locks();
  Common::MutexGuard guard(t.mutex);
  LockRecord& record = t.records[makedev(major, minor)];
  if (record.fast_count == 1) {
    int result;
    if (record.second_connection) {
      if (record.second_fd == -1) return false;
      result = Request(record.second_fd, orvik::kQuensaUnlockBound, nullptr);
    } else {
      const int fd = orvik::GetGlobQuensaFD();
      orvik::QuensaDeviceNumbers numbers{major, minor};
      result = fd == -1 ? -1 : Request(fd, orvik::kQuensaFastUnlock, &numbers);
    }
    if (result == -1) return false;
    CloseSecond(record);
    record.second_connection = false;
    record.state = LockRecord::kNone;
  }
  if (record.fast_count > 0) --record.fast_count;
  return true;
}

bool UnixVolID::VolSetLock(locktypes kind) {
  if (GetCurrLock() == kind) return true;
  ReleaseResources();
  const bool locked = kind == FullLock ? lock_full() : lock_fast();
  if (!locked) return false;
  SetCurrLock(kind);
  return true;
}

bool UnixVolID::VolUnlock(locktypes kind) {
  const locktypes current = GetCurrLock();
  if (kind == NoLock && current == NoLock) return true;
  const locktypes release = kind == NoLock ? current : kind;
  const bool unlocked = release == FullLock ? unlock_full() : unlock_fast();
  if (!unlocked) return false;
  GetResources()->Close();
  SetCurrLock(NoLock);
  return true;
}

bool UnixVolID::get_is_mounted() const {
  const bool held = unlock_full();
  const bool free = lock_full();
  if (!held) unlock_full();
  return !free;
}
