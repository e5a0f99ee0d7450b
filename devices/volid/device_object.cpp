// The locked view of one device descriptor: positioned reads and writes, ioctl and fcntl.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <orvik/device_resources.h>

#include "devices/volid/device_holder.h"
#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"

DeviceObject::DeviceObject(DeviceObjectHolder& holder) : holder_(holder) { holder_.lock().Lock(); }

DeviceObject::~DeviceObject() { holder_.lock().Unlock(); }

int DeviceObject::Descriptor() const { return holder_.descriptor(); }

ssize_t DeviceObject::PRead(void* buffer, unsigned int length, long long offset) {
  return pread64(holder_.descriptor(), buffer, length, offset);
}

ssize_t DeviceObject::PWrite(const void* buffer, unsigned int length, long long offset) {
  if (!holder_.MakeWritable()) {
    if (errno == 0) errno = EBADF;
    return -1;
  }
  return pwrite64(holder_.descriptor(), buffer, length, offset);
}

int DeviceObject::IOCtl(int request) { return SafeIoctl(holder_.descriptor(), static_cast<unsigned>(request)); }

int DeviceObject::IOCtl(int request, long value) {
  return SafeIoctl(holder_.descriptor(), static_cast<unsigned>(request), value);
}

int DeviceObject::IOCtl(int request, void* argument) {
  return SafeIoctl(holder_.descriptor(), static_cast<unsigned>(request), argument);
}

int DeviceObject::FCntl(int command) { return fcntl(holder_.descriptor(), command); }

int DeviceObject::FCntl(int command, long value) { return fcntl(holder_.descriptor(), command, value); }

int DeviceObject::FCntl(int command, struct flock* lock) { return fcntl(holder_.descriptor(), command, lock); }
