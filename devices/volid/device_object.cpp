// The locked view of one device descriptor: positioned reads and writes, ioctl and fcntl.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <orvik/device_resources.h>

#include <atomic>

#include "devices/volid/device_faults.h"
#include "devices/volid/device_holder.h"
#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"

namespace orvik {

namespace {

std::atomic<DeviceObjectFaults*> g_faults{nullptr};

}  // namespace

bool DeviceObjectFaults::PRead(int, void*, unsigned, long long, ssize_t&) { return false; }
bool DeviceObjectFaults::PWrite(int, const void*, unsigned, long long, ssize_t&) { return false; }
bool DeviceObjectFaults::IOCtl(int, unsigned long, void*, int&) { return false; }

void SetDeviceObjectFaultsForTesting(DeviceObjectFaults* faults) { g_faults.store(faults); }

}  // namespace orvik

namespace {

orvik::DeviceObjectFaults* Faults() { return orvik::g_faults.load(std::memory_order_acquire); }

}  // namespace

DeviceObject::DeviceObject(DeviceObjectHolder& holder) : holder_(holder) { holder_.lock().Lock(); }

DeviceObject::~DeviceObject() { holder_.lock().Unlock(); }

int DeviceObject::Descriptor() const { return holder_.descriptor(); }

ssize_t DeviceObject::PRead(void* buffer, unsigned int length, long long offset) {
  ssize_t result = 0;
  if (orvik::DeviceObjectFaults* f = Faults()) {
    if (f->PRead(holder_.descriptor(), buffer, length, offset, result)) return result;
  }
  return pread64(holder_.descriptor(), buffer, length, offset);
}

ssize_t DeviceObject::PWrite(const void* buffer, unsigned int length, long long offset) {
  if (!holder_.MakeWritable()) {
    if (errno == 0) errno = EBADF;
    return -1;
  }
  ssize_t result = 0;
  if (orvik::DeviceObjectFaults* f = Faults()) {
    if (f->PWrite(holder_.descriptor(), buffer, length, offset, result)) return result;
  }
  return pwrite64(holder_.descriptor(), buffer, length, offset);
}

int DeviceObject::IOCtl(int request) { return SafeIoctl(holder_.descriptor(), static_cast<unsigned>(request)); }

int DeviceObject::IOCtl(int request, long value) {
  return SafeIoctl(holder_.descriptor(), static_cast<unsigned>(request), value);
}

int DeviceObject::IOCtl(int request, void* argument) {
  int result = 0;
  if (orvik::DeviceObjectFaults* f = Faults()) {
    if (f->IOCtl(holder_.descriptor(), static_cast<unsigned>(request), argument, result)) return result;
  }
  return SafeIoctl(holder_.descriptor(), static_cast<unsigned>(request), argument);
}

int DeviceObject::FCntl(int command) { return fcntl(holder_.descriptor(), command); }

int DeviceObject::FCntl(int command, long value) { return fcntl(holder_.descriptor(), command, value); }

int DeviceObject::FCntl(int command, struct flock* lock) { return fcntl(holder_.descriptor(), command, lock); }
