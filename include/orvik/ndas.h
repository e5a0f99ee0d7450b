// The NDAS interface: start-up and shut-down, connecting and disconnecting devices, and their disks.
#pragma once

#include <orvik/error.h>
#include <orvik/export.h>

#include <list>
#include <string>

namespace LinuxEx {

// The NDAS subsystem: it loads the NDAS kernel modules, starts the NDAS
// service and does all its work through the tool ndasadmin and the driver's
// files. Every operation returns the empty error on success. All but
// start-up and shut-down serialise on one lock; StartupSubsystem and
// ShutdownSubsystem must not run concurrently with any other operation.
struct ORVIK_EXPORT NDAS {
  struct DeviceInfo {
    std::string Id;
    std::string WriteKey;          // "" when none was given, else a mask: the key is never handed out
    std::list<std::string> Disks;  // disk-map names of the device's disks ("" when not in the map)
  };

  static Common::Error StartupSubsystem();
  static Common::Error ShutdownSubsystem();
  // Registers the device (with its write key when one is given) and enables
  // its units, read-only without a key, read-write with one.
  static Common::Error Connect(const std::string& id, const std::string& write_key);
  static Common::Error Disconnect(const std::string& id);
  static Common::Error GetConnectedDevices(std::list<DeviceInfo>& devices);
};

}  // namespace LinuxEx

namespace NdasDevices {

// True when the block device belongs to a connected NDAS device while the
// subsystem is started; false while it is stopped.
ORVIK_EXPORT bool IsNdasDevice(unsigned major, unsigned minor);

}  // namespace NdasDevices
