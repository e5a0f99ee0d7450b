// The guard in front of ioctl that keeps SCSI pass-through away from virtual block devices.
#pragma once

#include <sys/types.h>

#include <string>

// Whether `request` may be sent to `fd`. SCSI pass-through requests (SG_IO,
// SCSI_IOCTL_SEND_COMMAND, SCSI_IOCTL_GET_IDLUN) are refused on a descriptor
// that cannot be examined and on virtual block devices (virtio disks and loop
// devices, by the major number of the device); every other request is allowed.
bool IsIoctlAllowed(int fd, unsigned long request);

// ioctl through IsIoctlAllowed: what ioctl returns, or -1 with errno EINVAL
// when the request is refused.
int SafeIoctl(int fd, unsigned long request);
int SafeIoctl(int fd, unsigned long request, long value);
int SafeIoctl(int fd, unsigned long request, void* argument);

namespace Common {

// The block majors of the virtual disk drivers, read from a /proc/devices text:
// "virtblk" and "loop" in its block section (-1 when absent).
struct VirtualBlockMajors {
  long virtblk = -1;
  long loop = -1;
};
VirtualBlockMajors ParseVirtualBlockMajors(const std::string& proc_devices);

// True when `major` belongs to a virtual block driver of the running system
// (read from /proc/devices at each call; the loop driver's fixed major 7 when
// the file does not name it).
bool IsVirtualBlockMajor(unsigned major);

// The decision of IsIoctlAllowed for a node of the given mode and device number.
bool IsIoctlAllowedOnNode(mode_t mode, dev_t rdev, unsigned long request);

}  // namespace Common
