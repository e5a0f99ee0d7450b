// A seam in front of the system calls of device objects, and the kernel's last-sector request record.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstdint>

namespace orvik {

// The kernel's last-sector requests (old kernels only; elsewhere they fail).
constexpr unsigned long kBlkGetLastSect = _IO(0x12, 108);
constexpr unsigned long kBlkSetLastSect = _IO(0x12, 109);

// The last-sector request record. The buffer address is pointer-sized.
struct LastSectorRequest {
  uint32_t distance;  // sectors between the wanted one and the device's last
  uint32_t bytes;
  void* buffer;
};

// A stand-in that may answer the reads, writes and ioctls of every device
// object in place of the system (a fault-injecting device for tests). Each
// function returns true when it answered, with the call's result (and errno)
// set; false lets the system answer.
// NOTE: install before the device objects are used and remove after; the
// functions run on the threads that use the devices.
class DeviceObjectFaults {
 public:
  virtual ~DeviceObjectFaults() = default;
  virtual bool PRead(int fd, void* buffer, unsigned length, long long offset, ssize_t& result);
  virtual bool PWrite(int fd, const void* buffer, unsigned length, long long offset, ssize_t& result);
  virtual bool IOCtl(int fd, unsigned long request, void* argument, int& result);
};

// Installs faults (null: none).
void SetDeviceObjectFaultsForTesting(DeviceObjectFaults* faults);

}  // namespace orvik
