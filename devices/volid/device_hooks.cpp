// The default links of the device record: the driver link, and answers of a system without storage stacks.
#include "devices/volid/device_hooks.h"

#include <sys/stat.h>

#include "devices/driver/quensa_record.h"
#include "devices/volid/device_locks.h"

namespace orvik {

namespace {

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

}  // namespace

DeviceHooks DefaultDeviceHooks() {
  return DeviceHooks{ReleaseDriverFullLock, AnnounceDeviceDescriptor, NoRereadBegin, NoRereadEnd,
                     NoMountPointCallbacks, SysfsIsDisk,              NoMdp,         NotOwned,
                     NotOwned,              NoBiosNumber,             QueryWriteCounter};
}

DeviceHooks& GetDeviceHooks() {
  static DeviceHooks hooks = DefaultDeviceHooks();
  return hooks;
}

}  // namespace orvik
