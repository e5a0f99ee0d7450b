// Device identification: interface and address, model, sector sizes, geometry, mount point, write count.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include "devices/volid/device_hooks.h"
#include "devices/volid/identification.h"
#include "devices/volid/identification_parse.h"
#include "devices/volid/identity.h"
#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"

namespace {

constexpr unsigned kScsiIoctlGetIdlun = 0x5382;  // SCSI_IOCTL_GET_IDLUN
constexpr unsigned kGetArrayInfoName = 0x80400985;  // the MD array's 64-byte description

bool IsIdeMajor(unsigned m) {
  return m == 3 || m == 22 || m == 33 || m == 34 || m == 56 || m == 57 || (m >= 88 && m <= 91);
}

bool IsScsiDiskMajor(unsigned m) { return m == 8 || (m >= 65 && m <= 71) || (m >= 128 && m <= 135); }

std::string WithoutDevDir(const std::string& path) {
  const std::string dir = orvik::GetDevDirName();
  return path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : path;
}

// Opens a path for a query, read-only and non-blocking.
int OpenForQuery(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// False when the open node is a block device of another number than the
// record's: after a detach and a new attach the name may lead to another
// device, whose figures must not be taken for this entry's. (A raw binding's
// character device is the record's own by construction.)
bool NodeIsRecordDevice(const DeviceObject& device, unsigned major_number, unsigned minor_number) {
  struct stat st;
  if (fstat(device.Descriptor(), &st) != 0) return false;
  return !S_ISBLK(st.st_mode) || st.st_rdev == makedev(major_number, minor_number);
}

}  // namespace

bool UnixVolID::detect_parameters() {
  DetectIface();
  DetectModel();
  try {
    DetectGeometry();
  } catch (const ZeroSectorSize&) {
  }
  return true;
}

bool UnixVolID::DetectIface() {
  if (iface_type != IfaceNone) return true;
  const orvik::DeviceHooks& hooks = orvik::GetDeviceHooks();
  const std::string name = WithoutDevDir(dev_name);

  if (IsIdeMajor(major)) {
    if (orvik::IsDevFSPresents()) {
      orvik::ControllerAddress a;
      orvik::ParseDevfsAddress(dev_name, a);
      host = a.host;
      bus = a.bus;
      target = a.target;
      lun = a.lun;
    } else if (name.size() >= 3) {
      const int i = name[2] - 'a';
      host = i / 4;
      bus = (i / 2) % 2;
      target = i % 2;
    }
    iface_type = IfaceIde;
    char path[64];
    snprintf(path, sizeof path, "/proc/ide/ide%d/hd%c/media", bus,
             static_cast<char>('a' + orvik::IdeDriveIndex(major, minor)));
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char media[128] = {0};
    const size_t got = fread(media, 1, sizeof media - 1, f);
    fclose(f);
    media[got] = 0;
    if (strcmp(media, "cdrom\n") == 0) {
      removable = 1;
      is_cdrom = 1;
    }
    return true;
  }
  if (major == 9) return true;
  if (IsScsiDiskMajor(major) || major == 11) {
    iface_type = IfaceScsi;
    const int fd = OpenForQuery(dev_name);
    if (fd >= 0) {
      uint32_t idlun[2] = {0, 0};
      if (SafeIoctl(fd, kScsiIoctlGetIdlun, idlun) == 0) {
        host = (idlun[0] >> 24) & 0xFF;
        bus = (idlun[0] >> 16) & 0xFF;
        lun = (idlun[0] >> 8) & 0xFF;
        target = idlun[0] & 0xFF;
      }
      close(fd);
    }
    if (hooks.is_iscsi_device(major, minor)) iface_type = IfaceIscsi;
    UnixVolIDResources* res = GetResources();
    const ScsiInquiryBuffer* inquiry = res->GetInquiry();
    const unsigned char* identify = res->GetIdentity();
    if (inquiry && identify && memcmp(inquiry->data + 8, "ATA     ", 8) == 0) {
      if (auto ata = orvik::AtaInterfaceFromIdentify(identify)) iface_type = *ata;
    }
    return true;
  }
  if (hooks.is_ndas_device(major, minor)) {
    iface_type = IfaceNdas;
    return true;
  }
  orvik::ControllerAddress a;
  if ((major >= 72 && major <= 79) || (major >= 104 && major <= 111)) {
    orvik::ParseDevfsAddress(dev_name, a);
    // Controller paths name (controller, host, bus, target) in that order.
    int n[4] = {0, 0, 0, 0};
    sscanf(dev_name.c_str(), "%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i", &n[0], &n[1], &n[2], &n[3]);
    host = n[1];
    bus = n[2];
    target = n[3];
    lun = 0;
    iface_type = IfaceRaid;
    return true;
  }
  if ((major >= 48 && major <= 55) || major == 114 || hooks.is_mdp(major)) {
    orvik::ParseDevfsAddress(dev_name, a);
    host = a.host;
    bus = a.bus;
    target = a.target;
    lun = a.lun;
    iface_type = IfaceRaid;
    return true;
  }
  return false;
}

bool UnixVolID::DetectModel() {
  if (iface_type == IfaceFirewire) {
    char path[64];
    snprintf(path, sizeof path, "/proc/scsi/sbp2_0/%i", host);
    FILE* f = fopen(path, "re");
    if (f) {
      char want[64];
      snprintf(want, sizeof want, "  [Channel: %02d, Id: %02d, Lun: %02d] ", bus, target, lun);
      char line[256];
      bool found = false;
      while (!found && fgets(line, sizeof line, f)) found = strncmp(line, want, strlen(want)) == 0;
      char vendor[256], product[256];
      if (found && fgets(vendor, sizeof vendor, f) && strncmp(vendor, "Vendor: ", 8) == 0 &&
          fgets(product, sizeof product, f) && strncmp(product, "Model: ", 7) == 0) {
        unsigned char area[256];
        memset(area, 0, sizeof area);
        vendor[strcspn(vendor, "\n")] = 0;
        product[strcspn(product, "\n")] = 0;
        memcpy(area, vendor, std::min(strlen(vendor), sizeof area));
        area[8] = ' ';
        memcpy(area + 9, product, std::min(strlen(product), sizeof area - 9));
        model = orvik::CollapseBlanks(area, strnlen(reinterpret_cast<char*>(area), sizeof area));
        fclose(f);
        return true;
      }
      fclose(f);
    }
  }
  if (orvik::GetDeviceHooks().is_mdp(major)) {
    const int fd = OpenForQuery(dev_name);
    if (fd >= 0) {
      unsigned char text[64] = {0};
      if (SafeIoctl(fd, kGetArrayInfoName, text) == 0) {
        model = orvik::CollapseBlanks(text, strnlen(reinterpret_cast<char*>(text), sizeof text));
      }
      close(fd);
    }
  }
  if (!model.empty()) return true;
  UnixVolIDResources* res = GetResources();
  if (const unsigned char* identify = res->GetIdentity()) {
    model = orvik::CollapseBlanks(identify + 54, 40);
    if (!model.empty()) return true;
  }
  if (const ScsiInquiryBuffer* inquiry = res->GetInquiry()) {
    // The data area holds the INQUIRY answer from its byte 0.
    model = orvik::ModelFromInquiry(inquiry->data);
    return !model.empty();
  }
  return false;
}

void UnixVolID::DetectSectorSize() {
  uint32_t logical = 0, physical = 0, alignment = 0, kernel = 0, kernel_physical = 0;
  UnixVolIDResources* res = GetResources();
  std::unique_ptr<DeviceObject> device = res->GetRealDevice();
  if (device && !NodeIsRecordDevice(*device, major, minor)) device.reset();
  if (device) {
    int k = 0;
    if (device->IOCtl(BLKSSZGET, &k) == 0 && k > 0) kernel = static_cast<uint32_t>(k);
    unsigned int pb = 0;
    if (device->IOCtl(BLKPBSZGET, &pb) == 0) kernel_physical = pb;
    if (orvik::IsAdvancedFormatModel(model)) {
      logical = 512;
      physical = 4096;
    } else if (const unsigned char* identify = res->GetIdentity()) {
      const orvik::SectorSizes s = orvik::SectorSizesFromIdentify(identify);
      logical = s.logical;
      physical = s.physical;
      alignment = s.alignment;
    } else if (iface_type == IfaceScsi || iface_type == IfaceUsb) {
      unsigned char answer[32] = {0};
      if (ScsiReadCapacity16(dev_name.c_str(), answer)) {
        if (auto s = orvik::SectorSizesFromReadCapacity(answer)) {
          logical = s->logical;
          physical = s->physical;
          alignment = s->alignment;
        }
      }
    }
  }
  if (logical == 0) logical = 512;
  if (physical == 0) physical = logical;
  if (kernel == 0) kernel = logical;
  // A physical sector is never smaller than the logical one the kernel uses;
  // without better knowledge the kernel's own figure stands.
  if (physical < kernel) physical = kernel_physical >= kernel ? kernel_physical : kernel;
  sector_size = kernel;
  physical_sector_size = physical;
  alignment_offset = alignment;
}

void UnixVolID::DetectGeometry() {
  DetectSectorSize();
  if (sector_size == 0) throw ZeroSectorSize();
  if (sector_size == kSectorSizeUnknown) {
    unsigned disk_index = 0;
    UnixVolID disk;
    if (media_level == 1 && orvik::DiskIndexbyPart(*this, disk_index) &&
        orvik::VolIDbyIndex(disk_index, orvik::DisksMap, disk)) {
      sector_size = disk.sector_size;
    } else {
      sector_size = is_cdrom ? 2048 : 512;
    }
  }
  UnixVolIDResources* res = GetResources();
  std::unique_ptr<DeviceObject> device = res->GetDevice();
  if (!device || !NodeIsRecordDevice(*device, major, minor)) return;
  struct hd_geometry geometry;
  memset(&geometry, 0, sizeof geometry);
  const bool have_geometry = device->IOCtl(HDIO_GETGEO, &geometry) == 0 && geometry.sectors != 0;
  device.reset();

  // The size comes from the size requests only. When both fail the count
  // kept so far (from /proc/partitions) stays; it is 0, unknown, otherwise.
  std::unique_ptr<DeviceObject> real = res->GetRealDevice();
  if (real && NodeIsRecordDevice(*real, major, minor)) {
    uint64_t bytes = 0;
    unsigned long blocks = 0;
    if (real->IOCtl(BLKGETSIZE64, &bytes) == 0) {
      sector_count = bytes / sector_size;
    } else if (real->IOCtl(BLKGETSIZE, &blocks) == 0) {
      sector_count = uint64_t{blocks} * 512 / sector_size;
    }
  }
  // NOTE: the cylinder count derives from the size, so it is computed once
  // the size requests have answered.
  max_locus = orvik::LocusFromGeometry(have_geometry ? geometry.heads : 0, have_geometry ? geometry.sectors : 0,
                                       start_sector + sector_count);
  if (is_cdrom) media_type = MediaCdrom;
  if (is_floppy) media_type = MediaFloppy;
  media_level = orvik::GetDeviceHooks().is_disk(major, minor, dev_name) ? 0 : 1;
}

int UnixVolID::GetMountPoint(std::string& mount_point) const {
  FILE* f = fopen("/proc/mounts", "re");
  if (!f) return -1;
  std::vector<std::string> points;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    if (line[0] != '/' || line[1] == '/') continue;
    char device[512], point[512];
    if (sscanf(line, "%511s %511s", device, point) == 2) points.push_back(orvik::DecodeMountsField(point));
  }
  fclose(f);
  for (const std::string& point : points) {
    struct stat st;
    if (stat(point.c_str(), &st) != 0) continue;
    if (::major(st.st_dev) == major && ::minor(st.st_dev) == minor) {
      mount_point = point;
      break;
    }
  }
  return 0;
}

bool UnixVolID::GetIsDevicePresent() const {
  return IsScsiDiskMajor(major) ? ScsiUnitConnected(dev_name.c_str()) : true;
}

int32_t UnixVolID::get_write_counter() const {
  uint64_t count = 0;
  if (orvik::GetDeviceHooks().driver_write_counter(major, minor, count) && count != 0) {
    return static_cast<int32_t>(static_cast<uint32_t>(count));
  }
  FILE* f = fopen("/proc/diskstats", "re");
  if (!f) f = fopen("/proc/partitions", "re");
  if (!f) return -1;
  char line[512];
  int32_t result = -1;
  while (fgets(line, sizeof line, f)) {
    if (auto writes = orvik::WriteCountFromStatsLine(line, major, minor)) {
      result = static_cast<int32_t>(*writes);
      break;
    }
  }
  fclose(f);
  return result;
}

namespace orvik {

// Geometry implied by a disk's partition table, its first-sector checksum,
// disk signature and BIOS number.
bool DetectMbrGeometry(UnixVolID& disk) {
  const uint32_t ss = disk.GetSectorSize();
  if (ss == 0 || ss == kSectorSizeUnknown || ss > (1u << 16)) return false;
  const size_t page = GetPageSize();
  void* raw = nullptr;
  if (posix_memalign(&raw, std::max<size_t>(page, ss), ss) != 0) return false;
  std::unique_ptr<unsigned char, decltype(&free)> sector(static_cast<unsigned char*>(raw), &free);
  if (disk.OpInt(Fdisk::DiskOp::Read, 0, sector.get(), 1).GetCode() != 0) return false;
  if (ss == 512) disk.first_sector_checksum = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), sector.get(), 512));
  if (ss < 512) return false;
  const auto geometry = GeometryFromMbr(sector.get());
  if (!geometry) return false;
  Fdisk::Locus locus;
  locus.sector = static_cast<uint8_t>(geometry->sectors);
  locus.head = static_cast<uint8_t>(geometry->heads - 1);
  locus.cylinder = disk.sector_count / geometry->heads / geometry->sectors;
  disk.SetMaxLocus(locus);
  const unsigned char* s = sector.get();
  const uint32_t signature = s[440] | (s[441] << 8) | (s[442] << 16) | (uint32_t{s[443]} << 24);
  if (signature != 0) {
    disk.mbr_signature = signature;
    // A BIOS number that no EDD record gives leaves the boot loaders' number.
    if (const uint32_t bios = GetDeviceHooks().bios_number_by_signature(signature)) disk.bios_number = bios;
  }
  return true;
}

}  // namespace orvik
