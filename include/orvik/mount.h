// File-system detection, mount and unmount of a map entry, and the mount-point callbacks.
#pragma once

#include <set>
#include <string>

#include <orvik/export.h>
#include <orvik/mutex.h>
#include <orvik/unix_vol_id.h>

namespace orvik {

using MPointsCallBack = void (*)(unsigned index);

// Functions called with a disk's map index after its partition table was re-read.
ORVIK_EXPORT extern std::set<MPointsCallBack> MPointsCallBacks;
ORVIK_EXPORT extern Common::Mutex MPointsCallBackMutex;  // guards MPointsCallBacks
// For the library's users; the library never takes it.
ORVIK_EXPORT extern Common::Mutex MountMutex;

// Finds the file system of an entry: for a disk the first of its volumes in
// index order that carries one, else the device itself. Records the type and,
// except for swap, the device that holds it (mount_dev). True when a type is
// recorded (also one recorded by an earlier call). A caller that may run
// beside a map load holds the library mutex.
ORVIK_EXPORT bool DetectFS(UnixVolID& entry);
// Mounts the entry at directory (type null: detect it). True on success.
ORVIK_EXPORT bool Mount(UnixVolID& entry, const std::string& directory, bool read_only, const char* type);
// Runs "/bin/umount -f DEVICE"; true when the device is no longer mounted.
ORVIK_EXPORT bool TryToUnmountVolume(const UnixVolID& entry);
// True when /proc/mounts lists the entry's device (by path or device number).
ORVIK_EXPORT bool IsVolumeMounted(const UnixVolID& entry);

ORVIK_EXPORT void AddMPointsCallBack(MPointsCallBack callback);
ORVIK_EXPORT void RemoveMPointsCallBack(MPointsCallBack callback);
ORVIK_EXPORT void CallMPointsCallBack(unsigned index);

// The mount flags and data an entry of this type is mounted with (not for CD media).
struct MountRequest {
  unsigned long flags = 0;
  std::string data;
};
ORVIK_EXPORT MountRequest MountRequestFor(const UnixVolID& entry, const std::string& type, bool read_only);
// The data text of a CD mount for the drive's last written block (negative: unknown).
ORVIK_EXPORT std::string CdMountData(long last_written);

}  // namespace orvik
