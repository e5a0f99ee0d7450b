// The iSCSI interface: start-up and shut-down, portals, targets, their disks and the default initiator name.
#pragma once

#include <orvik/error.h>
#include <orvik/export.h>

#include <list>
#include <string>

namespace LinuxEx {

// The iSCSI subsystem: it loads the kernel's iSCSI modules, starts the
// iSCSI daemon, and does all its work through the open-iscsi tool iscsiadm.
// Every operation returns the empty error on success. All but start-up and
// shut-down serialise on one lock and may be called from any thread;
// StartupSubsystem and ShutdownSubsystem must not run concurrently with any
// other operation (the caller serialises them).
struct ORVIK_EXPORT ISCSI {
  // A portal: host name or IP literal and TCP port.
  struct HostAddressInfo {
    std::string Address;
    int Port = 3260;
  };
  // Authentication is used only when both fields are non-empty.
  struct Credentials {
    std::string UserName;
    std::string Password;
  };
  struct TargetDiskInfo {
    std::string DevicePath;  // sysfs path (below /sys) of the SCSI device
    std::string DiskName;    // the disk's name in the disk map, "" when not in it
  };
  struct TargetInfo {
    bool Connected = false;
    std::string Name;
    std::list<std::string> Devices;  // sysfs paths of the target's SCSI devices
    std::list<TargetDiskInfo> Disks;
  };
  struct HostInfo {
    std::string Address;
    int Port = 3260;
    std::list<TargetInfo> Targets;
  };

  static Common::Error StartupSubsystem();
  static Common::Error ShutdownSubsystem();
  // Records the portal's discovery credentials and initiator name (may be
  // empty) in the daemon's authentication file and discovers its targets.
  static Common::Error LoginHost(const HostAddressInfo& host, const Credentials& credentials,
                                 const std::string& initiator_name);
  static Common::Error RescanHost(const HostAddressInfo& host);
  static Common::Error LogoutHost(const HostAddressInfo& host);
  static Common::Error LoginTarget(const HostAddressInfo& host, const Credentials& credentials,
                                   const std::string& target);
  static Common::Error LogoutTarget(const HostAddressInfo& host, const std::string& target);
  static Common::Error GetLinkedHostsInfo(std::list<HostInfo>& hosts);
  static Common::Error GetDefaultInitiatorName(std::string& name);
  static Common::Error SetDefaultInitiatorName(const std::string& name);
};

}  // namespace LinuxEx

namespace IscsiDevices {

// True when the block device belongs to a logged-in iSCSI target while the
// subsystem is started; false while it is stopped.
ORVIK_EXPORT bool IsIscsiDevice(unsigned major, unsigned minor);

}  // namespace IscsiDevices
