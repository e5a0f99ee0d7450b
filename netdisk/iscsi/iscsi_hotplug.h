// The iSCSI hotplug tracker: which SCSI devices, disks and partitions belong to which iSCSI target.
#pragma once

#include <list>
#include <memory>
#include <string>

#include <orvik/hotplug.h>

#include "netdisk/common/system_paths.h"

namespace IscsiDevices {

struct TargetDevice {
  std::string DevicePath;
};

struct TargetDisk {
  std::string DevicePath;
  unsigned Major = 0;
  unsigned Minor = 0;
};

// The tracker learns from kernel hotplug batches which SCSI devices belong
// to an iSCSI session (portal address, port, target name, read from sysfs
// when the device is added) and which block devices those devices bring in.
// Safe for concurrent use: every access to its records is made under its
// own recursive mutex; it never calls back into the iSCSI subsystem.
class IscsiHotplug {
 public:
  virtual ~IscsiHotplug() = default;
  // True when a tracked SCSI device brought in the block device.
  virtual bool IsOwnDevice(unsigned major, unsigned minor) = 0;
  // The SCSI devices of the target, in device-path order, and their whole
  // disks in ascending number order (partitions are not listed).
  virtual void GetTargetDevices(const std::string& address, unsigned port, const std::string& target,
                                std::list<TargetDevice>& devices, std::list<TargetDisk>& disks) = 0;
};

// A new tracker reading sysfs under the paths' root. With `listen` it
// registers IscsiHotplugCallback with the hotplug library until it is
// destroyed (tests feed batches to the callback themselves).
std::unique_ptr<IscsiHotplug> CreateIscsiHotplug(const Netdisk::SystemPaths& paths, bool listen = true);

// Handles one batch (ended by a record whose action is null); `context` is
// the tracker.
void IscsiHotplugCallback(const LinuxEx::LinuxKernelHotplugMessage* messages, void* context);

}  // namespace IscsiDevices
