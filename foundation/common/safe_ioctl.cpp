// SafeIoctl and the virtual-block-device test behind it.
#include "foundation/common/safe_ioctl.h"

#include <linux/major.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <sstream>

namespace Common {

VirtualBlockMajors ParseVirtualBlockMajors(const std::string& proc_devices) {
  VirtualBlockMajors majors;
  std::istringstream lines(proc_devices);
  std::string line;
  bool in_block = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Block devices:", 0) == 0) {
      in_block = true;
      continue;
    }
    if (line.empty()) {
      in_block = false;
      continue;
    }
    if (!in_block) continue;
    std::istringstream fields(line);
    long major = -1;
    std::string name;
    if (!(fields >> major >> name) || major < 0) continue;
    if (name == "virtblk") majors.virtblk = major;
    if (name == "loop") majors.loop = major;
  }
  return majors;
}

bool IsVirtualBlockMajor(unsigned major) {
  // Opened close-on-exec like every descriptor of the library; the list is a
  // few hundred bytes, so anything beyond 64 KiB is not read.
  VirtualBlockMajors majors;
  if (FILE* file = std::fopen("/proc/devices", "re")) {
    std::string text;
    char chunk[4096];
    size_t got = 0;
    while (text.size() < (64u << 10) && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
    }
    std::fclose(file);
    majors = ParseVirtualBlockMajors(text);
  }
  if (majors.loop < 0) majors.loop = LOOP_MAJOR;
  return static_cast<long>(major) == majors.virtblk || static_cast<long>(major) == majors.loop;
}

namespace {

bool IsScsiPassThrough(unsigned long request) {
  return request == SG_IO || request == SCSI_IOCTL_SEND_COMMAND || request == SCSI_IOCTL_GET_IDLUN;
}

}  // namespace

bool IsIoctlAllowedOnNode(mode_t mode, dev_t rdev, unsigned long request) {
  if (!IsScsiPassThrough(request)) return true;
  if (S_ISBLK(mode) && IsVirtualBlockMajor(major(rdev))) return false;
  return true;
}

}  // namespace Common

bool IsIoctlAllowed(int fd, unsigned long request) {
  if (request != SG_IO && request != SCSI_IOCTL_SEND_COMMAND && request != SCSI_IOCTL_GET_IDLUN) {
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return Common::IsIoctlAllowedOnNode(st.st_mode, st.st_rdev, request);
}

int SafeIoctl(int fd, unsigned long request) {
  if (!IsIoctlAllowed(fd, request)) {
    errno = EINVAL;
    return -1;
  }
  return ioctl(fd, request);
}

int SafeIoctl(int fd, unsigned long request, long value) {
  if (!IsIoctlAllowed(fd, request)) {
    errno = EINVAL;
    return -1;
  }
  return ioctl(fd, request, value);
}

int SafeIoctl(int fd, unsigned long request, void* argument) {
  if (!IsIoctlAllowed(fd, request)) {
    errno = EINVAL;
    return -1;
  }
  return ioctl(fd, request, argument);
}
