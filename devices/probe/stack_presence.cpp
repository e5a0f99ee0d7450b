// Cheap looks at the kernel's lists that tell a storage-stack tool has nothing to report, before it is spawned.
#include "devices/probe/stack_presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "devices/probe/probe_system.h"

namespace orvik {

namespace {

constexpr size_t kLabelSectorBytes = 512;
constexpr size_t kLabelSectors = 4;
constexpr char kLabelId[] = "LABELONE";

// One device of /proc/partitions.
struct ListedDevice {
  unsigned major = 0;
  unsigned minor = 0;
  uint64_t kib = 0;  // the "#blocks" column: 1024-byte units
  std::string name;
};

// The devices of /proc/partitions, nothing when it cannot be read or a line
// is not "major minor #blocks name" (the heading and blank lines aside).
std::optional<std::vector<ListedDevice>> ListedDevices() {
  const std::optional<std::string> text = ReadSystemFile("/proc/partitions");
  if (!text) return std::nullopt;
  std::vector<ListedDevice> devices;
  for (const std::string& line : SplitLines(*text)) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty() || words[0] == "major") continue;
    ListedDevice device;
    uint32_t major = 0, minor = 0;
    if (words.size() != 4 || !ParseDecimal(words[0], major) || !ParseDecimal(words[1], minor) ||
        !ParseDecimal(words[2], device.kib))
      return std::nullopt;
    device.major = major;
    device.minor = minor;
    device.name = words[3];
    if (device.name.size() > 255 || device.name.find("..") != std::string::npos) return std::nullopt;
    devices.push_back(std::move(device));
  }
  return devices;
}

enum class LabelLook { kNone, kLabel, kUnknown };

// Reads the first sectors of one listed device at its node.
LabelLook LookForLabel(const ListedDevice& device) {
  if (device.kib == 0) return LabelLook::kNone;  // no medium, an unbound loop or an idle array
  const int fd = open(ProbeSystemPath("/dev/" + device.name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOMEDIUM ? LabelLook::kNone : LabelLook::kUnknown;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != makedev(device.major, device.minor)) {
    close(fd);
    return LabelLook::kUnknown;
  }
  // NOTE: a device shorter than the label area is read to its end. One whose
  // first sectors cannot be read (no medium, an I/O error) shows lvm no label
  // either: it reads the same sectors with the same rights.
  const size_t want = static_cast<size_t>(
      std::min<uint64_t>(kLabelSectors * kLabelSectorBytes, device.kib * 1024));
  std::string bytes(want, '\0');
  size_t done = 0;
  while (done < want) {
    const ssize_t got = pread(fd, &bytes[done], want - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  bytes.resize(done);
  return HoldsLvmLabel(bytes) ? LabelLook::kLabel : LabelLook::kNone;
}

}  // namespace

bool HoldsLvmLabel(const std::string& first_sectors) {
  for (size_t sector = 0; sector < kLabelSectors; ++sector) {
    const size_t at = sector * kLabelSectorBytes;
    if (at + sizeof kLabelId - 1 > first_sectors.size()) break;
    if (first_sectors.compare(at, sizeof kLabelId - 1, kLabelId) == 0) return true;
  }
  return false;
}

bool NoDeviceMapperMaps() {
  const std::optional<std::vector<std::string>> block = ListDirectory("/sys/block");
  if (!block) return false;
  for (const std::string& name : *block)
    if (name.compare(0, 3, "dm-") == 0) return false;
  if (const std::optional<std::vector<std::string>> mapper = ListDirectory("/dev/mapper")) {
    for (const std::string& name : *mapper)
      if (name != "control") return false;
  }
  return true;
}

bool NoLvmPhysicalVolumes() {
  if (!NoDeviceMapperMaps()) return false;
  const std::optional<std::vector<ListedDevice>> devices = ListedDevices();
  if (!devices) return false;
  for (const ListedDevice& device : *devices)
    if (LookForLabel(device) != LabelLook::kNone) return false;
  return true;
}

}  // namespace orvik
