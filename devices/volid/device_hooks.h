// Links from the device record to the snapshot driver, notifications, discovery and mounts.
#pragma once

#include <cstdint>
#include <string>

class UnixVolID;

namespace orvik {

// The device record reaches code that lives in the driver, notification,
// discovery and storage-stack layers only through these entries. The driver
// entries default to the driver link (which answers as a system without a
// snapshot driver while there is no connection); the others answer as a
// system without storage stacks would, until those layers install their own
// functions at start-up.
// NOTE: install before any device is used; the table itself is not guarded.
struct DeviceHooks {
  // Releases the driver's full lock of a device; true on success.
  bool (*unlock_full)(const UnixVolID& vol);
  // Tells the driver about a freshly opened device descriptor.
  void (*announce_descriptor)(int fd);
  // Before a partition-table re-read: starts watching for the driver's
  // volume-change message of the given major and holds notification delivery.
  // Returns a context for reread_end (may be null).
  void* (*reread_begin)(unsigned major);
  // After the re-read: resumes delivery, waits up to wait_ms for the message
  // and stops watching.
  void (*reread_end)(void* context, unsigned wait_ms);
  // Runs the mount-point callbacks registered for a disk-map index.
  void (*call_mount_point_callbacks)(unsigned disk_index);
  // True when the device (major, path) is a whole disk.
  bool (*is_disk)(unsigned major, unsigned minor, const std::string& path);
  // True for a partitionable MD major.
  bool (*is_mdp)(unsigned major);
  // True when the iSCSI or NDAS disk tracker owns the device.
  bool (*is_iscsi_device)(unsigned major, unsigned minor);
  bool (*is_ndas_device)(unsigned major, unsigned minor);
  // BIOS number of the disk with the given MBR signature, 0 when none.
  uint32_t (*bios_number_by_signature)(uint32_t signature);
  // Snapshot-driver write counter of a device; false when the driver cannot tell.
  bool (*driver_write_counter)(unsigned major, unsigned minor, uint64_t& count);
};

// The installed entries (never null).
DeviceHooks& GetDeviceHooks();

// The defaults, for tests and for layers that restore them.
DeviceHooks DefaultDeviceHooks();

}  // namespace orvik
