// One writer per volume: byte-range OFD locks on the files and disks that hold a volume.
#include "engine/volume_lock.h"

#include "engine/storage_identity.h"
#include "foundation/common/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000071;

// Sets an OFD lock on [offset, offset + length) of `fd` (length kToEnd:
// to the end, whatever the size), or with `probe` only asks whether it
// could be set. 0, or the errno of the failure (EAGAIN: held elsewhere).
int LockRange(int fd, bool exclusive, uint64_t offset, uint64_t length, bool probe) {
  struct flock lock = {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  const uint64_t max_offset = static_cast<uint64_t>(INT64_MAX);
  lock.l_start = static_cast<off_t>(offset > max_offset ? max_offset : offset);
  lock.l_len = length == StorageExtent::kToEnd || length > max_offset - offset ? 0 : static_cast<off_t>(length);
  lock.l_pid = 0;
  if (length == 0) return 0;
  if (!probe) return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return errno;
  return lock.l_type == F_UNLCK ? 0 : EAGAIN;
}

Common::Error LockFailure(unsigned site, const std::string& path, int code, int error_number) {
  if (error_number == EAGAIN || error_number == EACCES) return BusyError(site, path, code);
  const Common::Utf16String text = Common::WideFromUtf8("cannot lock " + path + " for this operation");
  Common::Error e(site, kSiteFile, code, text.c_str());
  e.SetErrnoCause(error_number);
  return e;
}

// The node a storage extent can be opened by: the file itself, or a block
// node of the whole disk.
std::string NodeOf(const StorageExtent& x) {
  if (x.kind == StorageExtent::Kind::kFile) return x.path;
  return FindBlockNode(major(x.device), minor(x.device));
}

}  // namespace

Common::Error BusyError(unsigned site, const std::string& path, int code) {
  const Common::Utf16String text = Common::WideFromUtf8("busy: another operation holds " + path);
  return Common::Error(site, kSiteFile, code, text.c_str());
}

Common::Error VolumeLock::Acquire(const std::string& path, int fd, bool exclusive, int code) {
  return Take(path, fd, exclusive, code, false);
}

Common::Error VolumeLock::Take(const std::string& path, int fd, bool exclusive, int code, bool probe) {
  Release();
  struct stat st;
  if (fstat(fd, &st) != 0) return LockFailure(1, path, code, errno);
  if (S_ISREG(st.st_mode)) {
    // The descriptor itself holds the lock: its mode matches the lock's.
    const int failure = LockRange(fd, exclusive, 0, StorageExtent::kToEnd, probe);
    return failure == 0 ? Common::Error() : LockFailure(2, path, code, failure);
  }
  // A block device: the lock lies on what it is made of, reached through
  // the opened descriptor (the name may have changed since).
  std::vector<StorageExtent> storage;
  Common::Error e = ResolveStorage("/proc/self/fd/" + std::to_string(fd), storage);
  if (e.GetCode() != 0) return e;
  for (const StorageExtent& x : storage) {
    const std::string node = NodeOf(x);
    if (node.empty()) continue;
    const int lock_fd =
        open(node.c_str(), (exclusive && !probe ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (lock_fd < 0) {
      const int failure = errno;
      Release();
      return LockFailure(3, path, code, failure);
    }
    fds_.push_back(lock_fd);
    struct stat held;
    const bool same = fstat(lock_fd, &held) == 0 &&
                      (x.kind == StorageExtent::Kind::kFile
                           ? S_ISREG(held.st_mode) && held.st_dev == x.device && held.st_ino == x.inode
                           : S_ISBLK(held.st_mode) && held.st_rdev == x.device);
    if (!same) {
      Release();
      return LockFailure(4, path, code, ESTALE);
    }
    // Stretches of stacked devices are not placed exactly: their whole
    // component is locked.
    const int failure = x.exact ? LockRange(lock_fd, exclusive, x.offset, x.length, probe)
                                : LockRange(lock_fd, exclusive, 0, StorageExtent::kToEnd, probe);
    if (failure != 0) {
      Release();
      return LockFailure(5, path, code, failure);
    }
  }
  return Common::Error();
}

Common::Error CheckNotBusy(const std::string& path, bool exclusive, int code) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Common::Error();  // nothing there yet, or the open reports it later
  struct stat st;
  Common::Error e;
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    VolumeLock probe;
    e = probe.Take(path, fd, exclusive, code, true);
  }
  close(fd);
  return e;
}

void VolumeLock::Release() {
  for (int fd : fds_) close(fd);
  fds_.clear();
}

}  // namespace resizer
