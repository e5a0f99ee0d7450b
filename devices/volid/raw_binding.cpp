// Binding of raw character devices to block devices, for kernels before the 2.6 series.
#include "devices/volid/raw_binding.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>

#include "foundation/common/mutex.h"

namespace orvik {

namespace {

// The kernel's raw-device configuration record and its two requests.
struct RawConfigRequest {
  // The kernel reads and fills this record directly, so field order and widths must not change.
  int32_t raw_minor;
  uint64_t block_major;
  uint64_t block_minor;
};
constexpr unsigned long kRawSetBind = _IO(0xac, 0);
constexpr unsigned long kRawGetBind = _IO(0xac, 1);

Common::Mutex raw_mutex;   // guards the two values below
int control_fd = -2;       // -2 before the first attempt, -1 when no control node opened
int next_number = 1;       // -1 once numbering failed

std::string RawNodePath(int n) { return "/dev/raw/raw" + std::to_string(n); }

}  // namespace

int BindRawDevice(std::string& path, int first) {
  Common::MutexGuard guard(raw_mutex);
  // An explicit start also revives numbering that an earlier failure had stopped with -1.
  if (first != -1) next_number = first;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
  if (control_fd == -2) control_fd = open("/dev/rawctl", O_RDWR | O_CLOEXEC);
  // Runs whenever no descriptor is held, so after a double failure later calls retry this second
  // path alone.
  if (control_fd == -1) control_fd = open("/dev/raw/rawctl", O_RDWR | O_CLOEXEC);
  if (control_fd == -1 || next_number == -1) return -1;

  int n = next_number;
  for (;; ++n) {
    if (n < 0) {
      next_number = -1;
      return -1;
    }
    RawConfigRequest query{n, 0, 0};
    if (ioctl(control_fd, kRawGetBind, &query) != 0) {
      next_number = -1;
      return -1;
    }
    // Zero block numbers mark an unbound node. One already bound to this very device is accepted
    // only at the number the caller asked for; elsewhere the search moves on.
    if (query.block_major == 0 && query.block_minor == 0) break;
    if (query.block_major == major(st.st_rdev) && query.block_minor == minor(st.st_rdev) && n == first) break;
  }
  struct stat node;
  // The node must exist before binding, since its path is what the caller gets to open.
  if (stat(RawNodePath(n).c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) {
    next_number = -1;
    return -1;
  }
  RawConfigRequest bind{n, major(st.st_rdev), minor(st.st_rdev)};
  if (ioctl(control_fd, kRawSetBind, &bind) != 0) return -1;
  path = RawNodePath(n);
  next_number = n + 1;
  return n;
}

void UnbindRawDevice(int number) {
  if (number == -1) return;
  Common::MutexGuard guard(raw_mutex);
  if (control_fd < 0) return;
  RawConfigRequest release{number, 0, 0};
  // Binding to 0/0 releases the node. The next search is then moved back to the freed number, for
  // example from 5 to 2, and numbering that had stopped resumes; a lower next number is left
  // alone.
  if (ioctl(control_fd, kRawSetBind, &release) == 0 && (next_number == -1 || next_number > number)) {
    next_number = number;
  }
}

}  // namespace orvik
