// Small services of device discovery: device-number match and first-sector comparison.
#include "devices/maps/first_sector.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <orvik/unix_vol_id.h>

namespace orvik {

bool MatchesDeviceNumber(dev_t d, const UnixVolID& entry) { return d == makedev(entry.GetMajor(), entry.GetMinor()); }

FirstSector ReadFirstSector(const std::string& path) {
  FirstSector sector;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sector;
  size_t done = 0;
  while (done < sector.data.size()) {
    const ssize_t r = pread(fd, sector.data.data() + done, sector.data.size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  close(fd);
  sector.valid = done == sector.data.size();
  return sector;
}

bool SameFirstSector(const FirstSector& a, const FirstSector& b) {
  return a.valid && b.valid && memcmp(a.data.data(), b.data.data(), a.data.size()) == 0;
}

int ReadableTest(const std::string& path) { return access(path.c_str(), R_OK); }

}  // namespace orvik
