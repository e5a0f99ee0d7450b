// The default links of the device record: answers of a system without driver and storage stacks.
#include "devices/volid/device_hooks.h"

#include <sys/stat.h>

namespace orvik {

namespace {

bool NoUnlockFull(const UnixVolID&) { return false; }
void NoAnnounce(int) {}
void* NoRereadBegin(unsigned) { return nullptr; }
void NoRereadEnd(void*, unsigned) {}
void NoMountPointCallbacks(unsigned) {}

// A whole disk is a block device the kernel does not call a partition.
bool SysfsIsDisk(unsigned maj, unsigned min, const std::string&) {
  const std::string node = "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
  struct stat st;
  if (stat(node.c_str(), &st) != 0) return false;
  return stat((node + "/partition").c_str(), &st) != 0;
}

bool NoMdp(unsigned) { return false; }
bool NotOwned(unsigned, unsigned) { return false; }
uint32_t NoBiosNumber(uint32_t) { return 0; }
bool NoDriverCounter(unsigned, unsigned, uint64_t&) { return false; }

}  // namespace

DeviceHooks DefaultDeviceHooks() {
  return DeviceHooks{NoUnlockFull, NoAnnounce, NoRereadBegin,  NoRereadEnd,  NoMountPointCallbacks, SysfsIsDisk,
                     NoMdp,        NotOwned,   NotOwned,       NoBiosNumber, NoDriverCounter};
}

DeviceHooks& GetDeviceHooks() {
  static DeviceHooks hooks = DefaultDeviceHooks();
  return hooks;
}

}  // namespace orvik
