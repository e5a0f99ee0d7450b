// One writer per volume: the open-file-description locks an operation holds on the storage of the volumes it reads or writes.
#pragma once

#include <orvik/error.h>

#include <string>
#include <vector>

namespace resizer {

// The locks one opened volume holds: a shared lock for a reader, an
// exclusive one for a writer, on every stretch of storage the volume's
// descriptor reaches (see storage_identity.h): a regular file itself, the
// stretch of a loop device's backing file, the stretch of a partition's
// whole disk. The locks are byte-range locks of the open file description
// (F_OFD_SETLK), so two runs conflict exactly where their volumes share
// bytes, whichever names they opened them by; two partitions of one disk,
// or two loop devices over distinct stretches of one file, do not.
//
// A lock is never waited for: when another holder has it, Acquire fails at
// once with "busy: another operation holds PATH". The locks last until
// Release or the object's end.
class VolumeLock {
 public:
  VolumeLock() = default;
  ~VolumeLock() { Release(); }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;

  // Locks the storage behind `fd`, opened from `path` (the name the busy
  // error gives), read-only for a shared lock or read-write for an
  // exclusive one. `code` is the engine error the refusal carries.
  Common::Error Acquire(const std::string& path, int fd, bool exclusive, int code);
  // The locks on a regular file lie on `fd` itself and end when it is
  // closed; Release drops the others.
  void Release();

 private:
  friend Common::Error CheckNotBusy(const std::string& path, bool exclusive, int code);
  Common::Error Take(const std::string& path, int fd, bool exclusive, int code, bool probe);

  std::vector<int> fds_;  // descriptors opened only to hold a lock
};

// Refuses `path` as busy when a lock of that kind could not be taken on it
// now (nothing is locked): for a run that opens a place only after it has
// read others, so that it is refused before it reads anything. A path that
// cannot be opened passes: its open reports that.
Common::Error CheckNotBusy(const std::string& path, bool exclusive, int code);

// The busy refusal of `path` as Acquire returns it.
Common::Error BusyError(unsigned site, const std::string& path, int code);

}  // namespace resizer
