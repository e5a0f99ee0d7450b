// Opening, closing and the read-write reopen of one device descriptor; the device I/O buffer.
#include "devices/volid/device_holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <orvik/device_resources.h>
#include <orvik/maps.h>

#include "devices/volid/device_hooks.h"
#include "devices/volid/raw_binding.h"
#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"
#include "foundation/common/thread.h"

namespace {

int OpenRetryingEintr(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// A node that does not exist yet gets five tries, 200 ms apart. The descriptor is returned only if
// one whole page can be read at offset 0; a shorter read fails with EIO. The probe buffer is
// page-aligned because flags may hold O_DIRECT.
int ProbingOpen(const std::string& path, int flags) {
  int fd = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fd = OpenRetryingEintr(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) break;
    Common::SleepMilliseconds(200);
  }
  if (fd < 0) return -1;
  const size_t page = orvik::GetPageSize();
  void* probe = nullptr;
  if (posix_memalign(&probe, page, page) != 0) {
    close(fd);
    return -1;
  }
  ssize_t got;
  do {
    got = pread(fd, probe, page, 0);
  } while (got < 0 && errno == EINTR);
  free(probe);
  if (got != static_cast<ssize_t>(page)) {
    const int saved = errno;
    close(fd);
    errno = got < 0 ? saved : EIO;
    return -1;
  }
  return fd;
}

DeviceObjectHolder::DeviceObjectHolder(const std::string& path, int flags) : path_(path), flags_(flags) {
  if (!Common::IsKernel26()) {
    // Kernels before 2.6 read block devices through a bound raw node.
    raw_ = orvik::BindRawDevice(path_, -1);
  }
}

DeviceObjectHolder::~DeviceObjectHolder() {
  Close();
  orvik::UnbindRawDevice(raw_);
}

bool DeviceObjectHolder::Open() {
  Common::MutexGuard guard(lock_);
  if (fd_ >= 0) return true;
  if (!opened_before_) {
    opened_before_ = true;
    if (flags_ == -1) {
      flags_ = O_RDONLY | (Common::IsKernel26() ? O_DIRECT : 0);
      fd_ = ProbingOpen(path_, flags_);
    } else {
      fd_ = OpenRetryingEintr(path_.c_str(), flags_);
    }
  } else {
    fd_ = OpenRetryingEintr(path_.c_str(), flags_);
  }
  if (fd_ >= 0 && Common::IsKernel26()) orvik::GetDeviceHooks().announce_descriptor(fd_);
  return fd_ >= 0;
}

bool DeviceObjectHolder::Close() {
  Common::MutexGuard guard(lock_);
  if (fd_ < 0) return true;
  const bool ok = close(fd_) == 0;
  // Forgotten even if close fails: Linux has released the number by then, and a second close could
  // hit another thread's file.
  fd_ = -1;
  // O_RDONLY is 0, so O_RDWR | O_DIRECT becomes a read-only O_DIRECT open next time.
  if (flags_ != -1) flags_ &= ~O_RDWR;
  return ok;
}

bool DeviceObjectHolder::MakeWritable() {
  Common::MutexGuard guard(lock_);
  if (fd_ < 0) return false;
  if (flags_ != -1 && (flags_ & O_ACCMODE) == O_RDWR) return true;
  // Only the access mode changes; O_DIRECT stays.
  const int writable_flags = (flags_ == -1 ? O_RDONLY : (flags_ & ~O_ACCMODE)) | O_RDWR;
  const int fresh = OpenRetryingEintr(path_.c_str(), writable_flags);
  if (fresh < 0) return false;
  // dup3 keeps the descriptor number the callers know and sets close-on-exec
  // on it in the same step.
  int r;
  do {
    r = dup3(fresh, fd_, O_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r == fd_) {
    close(fresh);
  } else {
    close(fd_);
    fd_ = fresh;
  }
  flags_ = writable_flags;
  return true;
}

std::unique_ptr<DeviceObject> DeviceObjectHolder::GetObject() {
  Common::MutexGuard guard(lock_);
  // Open locks lock_ again while it is held here, so the mutex must be recursive.
  if (fd_ < 0 && !Open()) return nullptr;
  return std::make_unique<DeviceObject>(*this);
}

unsigned char* DeviceIoBuffer::Get() {
  Common::MutexGuard guard(lock_);
  const size_t page = orvik::GetPageSize();
  if (!storage_) {
    storage_.reset(new (std::nothrow) unsigned char[kIoBufferPages * page + page - 1]);
    if (!storage_) return nullptr;
  }
  const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.get());
  // Rounds up to a page boundary: with 4096-byte pages, 0x1010 becomes 0x2000. The extra page - 1
  // bytes allocated keep all of Size() usable from there.
  return reinterpret_cast<unsigned char*>((at + page - 1) & ~(uintptr_t{page} - 1));
}

size_t DeviceIoBuffer::Size() const { return kIoBufferPages * orvik::GetPageSize(); }
