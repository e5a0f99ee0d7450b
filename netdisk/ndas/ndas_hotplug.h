// The NDAS hotplug tracker: the disks and partitions of each NDAS device, by the serial number in their names.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <orvik/hotplug.h>

namespace NdasDevices {

// The NDAS driver names its block devices "ndas-SERIAL-..."; the tracker
// files every such device that a hotplug batch adds under that serial
// number. Device numbers are (major, minor) pairs (Netdisk::MakeDeviceNumber).
// Safe for concurrent use (one recursive mutex guards the sets); it never
// calls back into the NDAS subsystem.
class NdasHotplug {
 public:
  virtual ~NdasHotplug() = default;
  virtual bool IsOwnDevice(unsigned major, unsigned minor) = 0;
  // The whole disks of the serial number, ascending.
  virtual void GetDeviceDisks(const std::string& serial, std::list<uint64_t>& disks) = 0;
};

// A new tracker; with `listen` it registers NdasHotplugCallback with the
// hotplug library until it is destroyed.
std::unique_ptr<NdasHotplug> CreateNdasHotplug(bool listen = true);

// Handles one batch (ended by a record whose action is null); `context` is the tracker.
void NdasHotplugCallback(const LinuxEx::LinuxKernelHotplugMessage* messages, void* context);

// The serial number of an NDAS block device path: the text after "ndas-" up
// to the next "-" in the path's last component, when that component begins
// with "ndas-" and the path is "/block/ndas-..." or lies under "/devices/".
// False for any other path and for paths holding "." or ".." components.
bool SerialOfNdasPath(const std::string& path, std::string& serial);

}  // namespace NdasDevices
