// The device record: one disk or volume of the machine, as the maps hand it out.
#pragma once

#include <cstdint>
#include <string>

#include <orvik/error.h>
#include <orvik/export.h>

#include <orvik/simple_disk.h>

class UnixVolIDResources;
class DeviceObject;

// Lock kinds held on a device through the snapshot driver: 0 none, 2 the full
// lock, every other value the counted fast lock.
enum locktypes : int32_t {
  NoLock = 0,
  FastLock = 1,
  FullLock = 2,
};

namespace orvik {

// Selects one of the two maps: 1 the disk map, 0 the volume map.
enum mtypes : int32_t {
  VolumesMap = 0,
  DisksMap = 1,
};

// Resource operation applied to a disk and its volumes.
enum optypes : int32_t {
  ReleaseDeviceResources = 0,
  RestoreDeviceResources = 1,
};

}  // namespace orvik

// Interface kinds of UnixVolID::iface_type.
enum UnixVolIDInterface : int32_t {
  IfaceNone = 0,
  IfaceScsi = 1,
  IfaceIde = 3,
  IfaceFirewire = 4,
  IfaceUsb = 7,
  IfaceRaid = 8,
  IfaceIscsi = 9,
  IfaceSata = 11,
  IfaceNdas = 12,
};

// Media kinds of UnixVolID::media_type.
enum UnixVolIDMedia : int32_t {
  MediaOrdinary = 1,
  MediaCdrom = 3,
  MediaFloppy = 4,
};

// One place of a volume's sectors on a disk of the disk map, as
// UnixVolID::GetLocations hands it out (24 bytes).
struct vol_location {
  uint32_t reserved = 0;    // always 0
  uint32_t disk_index = 0;  // index in the disk map
  uint64_t start = 0;       // first sector on that disk
  uint64_t length = 0;      // sectors
};

// The kind of a volume whose locations were asked for.
enum special_volume_type : int32_t {
  OrdinaryVolume = 0,
  LVMLogicalVolume = 2,
  CompositeVolume = 3,  // MD array, EVMS volume, DRBD device
};

// The sector size of a record on which no size has been detected yet.
constexpr uint32_t kSectorSizeUnknown = 0xFFFFFFFEu;

// One disk or volume. A plain value: copies share nothing but the open device,
// which lives in orvik::resources under (major, minor) and outlives every copy.
// The fields are part of the exported interface and are read directly.
// NOTE: a record is not safe for concurrent use; the maps are guarded by the
// library mutex and hand out copies.
class ORVIK_EXPORT UnixVolID {
 public:
  // The read/write path chosen for a record (see OpInt).
  using RWMethod = Common::Error (UnixVolID::*)(Fdisk::DiskOp, uint64_t, void*, uint64_t);

  UnixVolID();
  UnixVolID(unsigned int major, unsigned int minor);
  UnixVolID(const UnixVolID& other);
  ~UnixVolID();
  UnixVolID& operator=(const UnixVolID& other);

  bool Copy(const UnixVolID& other);
  void ResetContents();

  // Accessors.
  unsigned int GetMajor() const { return major; }
  unsigned int GetMinor() const { return minor; }
  int32_t GetBus() const { return bus; }
  int32_t GetHost() const { return host; }
  int32_t GetTarget() const { return target; }
  int32_t GetInterfaceType() const;
  bool GetIsCdrom() const { return is_cdrom; }
  bool GetIsFloppy() const { return is_floppy; }
  bool GetRemovable() const { return removable; }
  int32_t GetMediaLevel() const { return media_level; }
  bool IsDisk() const;
  uint32_t GetSectorSize() const { return sector_size; }
  void SetSectorSize(uint32_t size) { sector_size = size; }
  Fdisk::Locus GetMaxLocus() const { return max_locus; }
  void SetMaxLocus(Fdisk::Locus locus) { max_locus = locus; }
  int64_t GetMaxAbsSector() const { return static_cast<int64_t>(sector_count - 1); }
  std::string GetDevName() const { return dev_name; }

  // The open device of the record in orvik::resources, created on first use.
  UnixVolIDResources* GetResources() const;
  // The page-aligned 64-page I/O buffer of the resources and its lock.
  unsigned char* GetAlignedBuffer() const;
  bool CheckAlignedBuffer() const;
  void LockAlignedBuffer() const;
  void UnlockAlignedBuffer() const;
  locktypes GetCurrLock() const;
  void SetCurrLock(locktypes kind) const;

  // Closes the device; for a whole disk also the devices of its volumes.
  void ReleaseResources() const;
  // Devices are reopened on their next use: nothing to do.
  void RestoreResources() const {}
  bool HandleDiskResources(orvik::optypes op) const;

  // Sector I/O. Every result is the empty error on success.
  [[nodiscard]] Common::Error OpInt(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count);
  // Sector I/O of a placeholder volume (a copy of its disk's record that
  // opens the disk's node): sector N is the disk's sector start_sector + N,
  // and a request past sector_count is refused.
  [[nodiscard]] Common::Error PlaceholderRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count);
  [[nodiscard]] Common::Error CommonReadWriteOp(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count);
  [[nodiscard]] Common::Error DirectRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count);
  [[nodiscard]] Common::Error AlignedRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count);
  [[nodiscard]] Common::Error PageAlignedRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count);
  [[nodiscard]] Common::Error PageAlignedRWCarefully(DeviceObject* device, Fdisk::DiskOp op, uint64_t sector,
                                       void* buffer, uint64_t count);
  // Moves one sector through the kernel's last-sector requests: distance from
  // the device's last sector, byte count (0: one sector). Bytes moved, or 0.
  uint32_t LastSectorRW(Fdisk::DiskOp op, void* buffer, uint32_t distance, uint32_t bytes);
  [[nodiscard]] Common::Error PartTableReRead();

  // Where the volume's sectors lie on the disks of the disk map. On true,
  // locations is a new[] array of count records (the caller frees it with
  // delete[]) and kind says what the volume is. False when no location is
  // known: the device is not built on disks of the map, or it is an MD array
  // of a level other than RAID1, whose data no single range of a member holds.
  // The caller holds the library mutex.
  bool GetLocations(vol_location*& locations, unsigned& count, special_volume_type& kind) const;

  // Device locks through the snapshot driver (see devices/volid/device_locks.cpp).
  bool lock_full() const;
  // Releases the driver's full lock (through the device hooks).
  bool unlock_full() const;
  bool lock_fast();
  bool unlock_fast();
  bool VolSetLock(locktypes kind);
  bool VolUnlock(locktypes kind);
  bool VolLockFull() { return VolSetLock(FullLock); }
  bool get_is_mounted() const;

  // Identification.
  bool detect_parameters();
  bool DetectIface();
  bool DetectModel();
  void DetectSectorSize();
  void DetectGeometry();
  int GetMountPoint(std::string& mount_point) const;
  bool GetIsDevicePresent() const;
  int32_t get_write_counter() const;

  // Fields, in their exported order.
  std::string human_name;   // short name, compared by orvik::IndexbyHuman
  std::string fs_type;      // file-system name found on the volume
  std::string dev_name;     // path of the block-device node
  std::string text4;        // carried with the record, not interpreted
  std::string model;        // vendor and model
  std::string mount_dev;    // device holding the file system when it differs
  unsigned int major = 0;
  unsigned int minor = 0;
  uint64_t start_sector = 0;
  uint64_t sector_count = 0;
  int32_t lun = 0;
  int32_t bus = 0;
  int32_t host = 0;
  int32_t target = 0;
  int32_t iface_type = 0;
  // Flags A.
  uint8_t removable_candidate : 1;
  uint8_t component : 1;
  uint8_t dm_component : 1;
  uint8_t composite_volume : 1;
  uint8_t logical_volume : 1;
  uint8_t removable : 1;
  uint8_t writable_medium : 1;
  uint8_t is_cdrom : 1;
  // Flags B.
  uint8_t is_floppy : 1;
  uint8_t excluded : 1;
  uint8_t placeholder : 1;
  uint8_t reserved_b3 : 1;
  uint8_t mounted_by_library : 1;
  uint8_t reserved_b5 : 1;
  uint32_t bios_number = 0;
  uint32_t mbr_signature = 0;
  uint32_t sector_size = kSectorSizeUnknown;
  uint32_t physical_sector_size = 0;
  uint32_t alignment_offset = 0;
  uint32_t raid_level = 0;
  uint32_t reserved = 0;
  uint32_t first_sector_checksum = 0;
  // Flags C.
  uint8_t virtual_disk : 1;
  int32_t media_level = 0;
  int32_t media_type = MediaOrdinary;
  Fdisk::Locus max_locus;
  bool write_unlocked = false;
  RWMethod rw_method = nullptr;
};

// Orders records by device path, byte by byte.
ORVIK_EXPORT bool operator<(const UnixVolID& a, const UnixVolID& b);

// Thrown by UnixVolID::DetectGeometry when the sector size is 0.
class ZeroSectorSize {};
