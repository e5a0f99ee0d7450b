// The device record: construction, copying, accessors and resource operations.
#include <orvik/unix_vol_id.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <orvik/device_resources.h>
#include <orvik/maps.h>

#include "devices/volid/device_hooks.h"
#include "devices/volid/device_holder.h"
#include "devices/volid/resources_pin.h"
#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"

// Holds the record that describes one block device and reaches that device's live state through
// it. Each constructor passes through ResetContents, so a record has known values before its own
// are filled in. The open device, the aligned buffer and the current lock are kept in a separate
// resources object, which GetResources looks up from the record. That is why const methods here
// can lock the buffer or change the lock: the record itself stays as it was.
UnixVolID::UnixVolID() { ResetContents(); }

UnixVolID::UnixVolID(unsigned int maj, unsigned int min) : UnixVolID() {
  major = maj;
  minor = min;
}

UnixVolID::UnixVolID(const UnixVolID& other) { Copy(other); }

UnixVolID::~UnixVolID() = default;

UnixVolID& UnixVolID::operator=(const UnixVolID& other) {
  // Copy begins by resetting its target, so assigning a record to itself without this check would
  // wipe the numbers and flags it is about to read.
  if (this != &other) Copy(other);
  return *this;
}

// Copies member by member: a member added to the record must be added here as well, or copies keep
// the value ResetContents gave it.
bool UnixVolID::Copy(const UnixVolID& o) {
  ResetContents();
  human_name = o.human_name;
  fs_type = o.fs_type;
  dev_name = o.dev_name;
  text4 = o.text4;
  model = o.model;
  mount_dev = o.mount_dev;
  major = o.major;
  minor = o.minor;
  start_sector = o.start_sector;
  sector_count = o.sector_count;
  lun = o.lun;
  bus = o.bus;
  host = o.host;
  target = o.target;
  iface_type = o.iface_type;
  removable_candidate = o.removable_candidate;
  component = o.component;
  dm_component = o.dm_component;
  composite_volume = o.composite_volume;
  logical_volume = o.logical_volume;
  removable = o.removable;
  writable_medium = o.writable_medium;
  is_cdrom = o.is_cdrom;
  is_floppy = o.is_floppy;
  excluded = o.excluded;
  placeholder = o.placeholder;
  reserved_b3 = o.reserved_b3;
  mounted_by_library = o.mounted_by_library;
  reserved_b5 = o.reserved_b5;
  bios_number = o.bios_number;
  mbr_signature = o.mbr_signature;
  sector_size = o.sector_size;
  physical_sector_size = o.physical_sector_size;
  alignment_offset = o.alignment_offset;
  raid_level = o.raid_level;
  reserved = o.reserved;
  first_sector_checksum = o.first_sector_checksum;
  virtual_disk = o.virtual_disk;
  media_level = o.media_level;
  media_type = o.media_type;
  max_locus = o.max_locus;
  write_unlocked = o.write_unlocked;
  rw_method = o.rw_method;
  return true;
}

void UnixVolID::ResetContents() {
  major = minor = 0;
  start_sector = sector_count = 0;
  lun = bus = host = target = 0;
  iface_type = IfaceNone;
  // The one flag that starts set; the other flags start cleared.
  removable_candidate = 1;
  component = dm_component = composite_volume = logical_volume = 0;
  removable = writable_medium = is_cdrom = 0;
  is_floppy = excluded = placeholder = reserved_b3 = mounted_by_library = reserved_b5 = 0;
  bios_number = mbr_signature = 0;
  // Marks the size as not yet read. ReadVirtualDiskHeader refuses a device that still has this
  // value.
  sector_size = kSectorSizeUnknown;
  physical_sector_size = alignment_offset = 0;
  raid_level = 0;
  reserved = 0;
  first_sector_checksum = 0;
  virtual_disk = 0;
  media_level = 0;
  media_type = MediaOrdinary;
  // The limits start at their widest (sector and head 255, cylinder all ones) until real ones are
  // stored.
  max_locus = Fdisk::Locus();
  max_locus.sector = 0xFF;
  max_locus.head = 0xFF;
  max_locus.cylinder = ~uint64_t{0};
  write_unlocked = false;
  // The transfer routine is picked by kernel generation. A copied record takes over the source's
  // choice instead, since Copy assigns rw_method after the reset.
  rw_method = Common::IsKernel26() ? &UnixVolID::DirectRW : &UnixVolID::CommonReadWriteOp;
}

int32_t UnixVolID::GetInterfaceType() const {
  // Values outside 1 to 12 are reported as IfaceNone, so a stored 13 never reaches the caller.
  return iface_type >= 1 && iface_type <= 12 ? iface_type : IfaceNone;
}

bool UnixVolID::IsDisk() const { return media_level == 0 && !is_cdrom && !is_floppy; }

UnixVolIDResources* UnixVolID::GetResources() const {
  // A pinned object takes precedence; the shared table is asked, and may create an entry, just
  // when nothing is pinned for this major and minor.
  if (UnixVolIDResources* pinned = orvik::PinnedResources(major, minor)) return pinned;
  return orvik::resources.FindOrCreateUnixVolIDResources(*this, orvik::ResourceFlagsOf(*this));
}

unsigned char* UnixVolID::GetAlignedBuffer() const { return GetResources()->GetAlignedBuffer().Get(); }

bool UnixVolID::CheckAlignedBuffer() const { return GetAlignedBuffer() != nullptr; }

void UnixVolID::LockAlignedBuffer() const { GetResources()->GetAlignedBuffer().Lock(); }

void UnixVolID::UnlockAlignedBuffer() const { GetResources()->GetAlignedBuffer().Unlock(); }

locktypes UnixVolID::GetCurrLock() const { return static_cast<locktypes>(GetResources()->current_lock); }

void UnixVolID::SetCurrLock(locktypes kind) const { GetResources()->current_lock = kind; }

namespace {

// Closes the open device of (major, minor); a device never opened has nothing to close.
void CloseDevice(unsigned maj, unsigned min) {
  if (UnixVolIDResources* res = orvik::resources.GetUnixVolIDResources(maj, min)) res->Close();
}

}  // namespace

// Closes the device itself first, then, for a whole disk, the device of each partition listed for
// it. Any other kind of device ends after its own close.
void UnixVolID::ReleaseResources() const {
  CloseDevice(major, minor);
  if (!IsDisk()) return;
  std::vector<unsigned> indexes;
  orvik::PartIndexesbyDisk(*this, indexes);
  for (unsigned index : indexes) {
    UnixVolID vol;
    // An index with no entry in the volumes map is skipped, and the remaining partitions are still
    // closed.
    if (orvik::VolIDbyIndex(index, orvik::VolumesMap, vol)) CloseDevice(vol.major, vol.minor);
  }
}

bool UnixVolID::HandleDiskResources(orvik::optypes op) const {
  unsigned index = 0;
  // The lookup uses a fresh record with just the two numbers. False means the disk is not in the
  // disks map and nothing was done; true says that it was found, not how the operation went.
  if (!orvik::IndexbyDev(UnixVolID(major, minor), orvik::DisksMap, index)) return false;
  orvik::HandleDiskVolumesResources(index, getpid() + 1, op);
  return true;
}

bool UnixVolID::unlock_full() const { return orvik::GetDeviceHooks().unlock_full(*this); }

// Orders by name as text, so "sda10" comes before "sda2", and records with equal names count as
// equivalent in a sorted container whatever their numbers.
bool operator<(const UnixVolID& a, const UnixVolID& b) { return a.dev_name < b.dev_name; }
