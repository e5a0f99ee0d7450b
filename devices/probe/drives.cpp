// Floppy, CD and unlisted SCSI drive scans and the completion of a fresh disk map.
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <orvik/device_resources.h>
#include <orvik/probe.h>

#include "devices/driver/library_state.h"
#include "devices/probe/bios_numbering.h"
#include "devices/probe/discovery.h"
#include "devices/volid/identification.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"

namespace orvik {

namespace {

// Keys run upward from 1 and a new entry goes behind the highest key, so gaps are not reused: a
// map with keys 1, 2 and 5 gets 6 next.
void AddNext(VolIDMap& map, const UnixVolID& entry) {
  const unsigned key = map.empty() ? 1 : map.rbegin()->first + 1;
  map.emplace(key, entry);
}

// Returns the path with its symbolic links followed, or an empty string when realpath fails, which
// callers take as "no such device".
std::string Resolve(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

// The name ends in one character computed from n, so n has to stay within 0 to 9; AddFloppyDrives
// passes at most 8. When stat fails, the entry keeps the device numbers it came with.
bool MakeFloppyEntry(const std::string& path, UnixVolID& entry, unsigned n) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    entry.major = major(st.st_rdev);
    entry.minor = minor(st.st_rdev);
  }
  entry.dev_name = path;
  entry.writable_medium = 1;
  entry.removable = 1;
  entry.is_cdrom = 0;
  entry.is_floppy = 1;
  entry.media_type = MediaFloppy;
  entry.detect_parameters();
  entry.human_name = "Floppy";
  entry.human_name += static_cast<char>('0' + n);
  return true;
}

// Tries eight fixed names. Numbering follows the drives found, not the node index: if only fd1
// answers, it becomes "Floppy1".
void AddFloppyDrives(VolIDMap& map) {
  unsigned n = 1;
  const bool ordinary = GetBootMediaKind() == OrdinarySystem;
  for (int i = 0; i < 8; ++i) {
    const std::string candidate = (ordinary ? "/dev/fd" : "/devfs/floppy/") + std::to_string(i);
    const std::string path = Resolve(candidate);
    if (path.empty()) continue;
    // O_NONBLOCK lets the open succeed on a drive with no disk in it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    char type[16] = {0};
    const int rc = ioctl(fd, FDGETDRVTYP, type);
    close(fd);
    type[sizeof type - 1] = 0;
    // The driver reports the type "(null)" for a unit with no drive behind it, so an opened node
    // alone does not prove a drive.
    if (rc < 0 || strcmp(type, "(null)") == 0) continue;
    UnixVolID entry;
    MakeFloppyEntry(path, entry, n);
    AddNext(map, entry);
    ++n;
  }
}

// Expects major, minor and dev_name to be set already. On false the caller drops the entry and
// uses n again for the next drive.
bool MakeCDEntry(UnixVolID& entry, unsigned n) {
  entry.writable_medium = 0;
  entry.removable = 1;
  entry.is_cdrom = 1;
  entry.media_type = MediaCdrom;
  entry.detect_parameters();
  UnixVolIDResources* res = entry.GetResources();
  if (res == nullptr) return false;
  {
    // The inner block ends the life of the device object before the resources it came from are
    // erased below.
    std::unique_ptr<DeviceObject> device = res->GetDevice();
    if (!device) return false;
    const int caps = device->IOCtl(CDROM_GET_CAPABILITY);
    // The sign is tested first because a negative result has its high bits set; -1, for one, would
    // match every writer flag. A DVD recorder is labelled "CDRW" too.
    const bool writer = caps > 0 && (caps & (CDC_CD_R | CDC_CD_RW | CDC_DVD_R | CDC_DVD_RAM)) != 0;
    if (writer) entry.writable_medium = 1;
    entry.human_name = (writer ? "CDRW" : "CD") + std::to_string(n);
  }
  resources.EraseUnixVolIDResources(static_cast<int>(entry.major), static_cast<int>(entry.minor));
  return true;
}

std::vector<std::string> CDCandidates() {
  std::vector<std::string> list;
  if (GetBootMediaKind() == OrdinarySystem) {
    for (int i = 0; i < 32; ++i) {
      if (i < 8) list.push_back(std::string("/dev/hd") + static_cast<char>('a' + i));
      list.push_back("/dev/sr" + std::to_string(i));
      list.push_back("/dev/scd" + std::to_string(i));
    }
  } else {
    const std::string base = std::string(GetDevDirName()) + "/cdroms";
    if (!IsDevFSPresents()) {
      if (DIR* dir = opendir(base.c_str())) {
        while (const dirent* e = readdir(dir)) {
          if (e->d_name[0] != '.') list.push_back(base + "/" + e->d_name);
        }
        closedir(dir);
      }
    } else {
      for (int i = 0; i < 8; ++i) list.push_back(base + "/cdrom" + std::to_string(i));
    }
  }
  // The order decides the drive numbers, and readdir promises none. The sort is by text, so
  // /dev/scd0 comes before /dev/sr0, and /dev/sr10 before /dev/sr2.
  std::sort(list.begin(), list.end());
  return list;
}

void AddCDDrives(VolIDMap& map) {
  unsigned n = 1;
  std::set<dev_t> taken;
  for (const std::string& candidate : CDCandidates()) {
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    // One drive can appear under several names, such as scd0 linked to sr0. Comparing device
    // numbers keeps it from being listed twice.
    if (taken.count(st.st_rdev) != 0) continue;
    const std::string path = Resolve(candidate);
    if (path.empty()) continue;
    // Marked before the open, so a drive that fails to open is not tried again under another name.
    taken.insert(st.st_rdev);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const int status = ioctl(fd, CDROM_DRIVE_STATUS, 0x7FFFFFFF);
    close(fd);
    // An hd name may belong to a hard disk, which rejects this CD request. A drive without a disc
    // still answers, so empty drives are kept.
    if (status < 0) continue;
    UnixVolID entry(major(st.st_rdev), minor(st.st_rdev));
    entry.dev_name = path;
    if (MakeCDEntry(entry, n)) {
      AddNext(map, entry);
      ++n;
    }
  }
}

// Adds sd nodes whose device number the map does not hold yet. New keys follow the directory
// order, which is not sorted.
void AddUnlistedSCSIDisks(VolIDMap& map) {
  if (!Common::IsKernel26()) return;
  const std::string dir_name = GetDevDirName();
  DIR* dir = opendir(dir_name.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.' && strncmp(e->d_name, "sd", 2) == 0) names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    // Joined without a separator, so the directory name has to end in a slash.
    const std::string path = dir_name + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    UnixVolID entry(major(st.st_rdev), minor(st.st_rdev));
    entry.dev_name = path;
    if (!is_disk(entry.major, path)) continue;
    bool listed = false;
    for (const auto& kv : map) listed = listed || (kv.second.major == entry.major && kv.second.minor == entry.minor);
    if (listed) continue;
    // The open is only a test: a node left without a device behind it fails here and is not added.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    close(fd);
    entry.DetectIface();
    resources.CreateUnixVolIDResources(entry, 2048);
    entry.detect_parameters();
    entry.human_name = name;
    AddNext(map, entry);
  }
}

// Takes the map of disks found so far, appends the other drives, removes placeholder units and
// only then does the BIOS numbering, which must see the final set of entries.
void CompleteDiskMap(VolIDMap& map) {
  AddCDDrives(map);
  AddFloppyDrives(map);
  AddUnlistedSCSIDisks(map);
  if (map.empty()) return;
  for (auto it = map.begin(); it != map.end();) {
    UnixVolID& entry = it->second;
    UnixVolIDResources* res = resources.GetUnixVolIDResources(static_cast<int>(entry.major), static_cast<int>(entry.minor));
    const ScsiInquiryBuffer* inquiry = res != nullptr ? res->GetInquiry() : nullptr;
    if (inquiry != nullptr) {
      const unsigned char* data = inquiry->data;
      // In SCSI inquiry data the vendor is at bytes 8 to 15 and the product at 16 to 31, padded
      // with blanks and without a terminating zero, hence memcmp over the full widths.
      if (memcmp(data + 8, "DGC     ", 8) == 0 && memcmp(data + 16, "LUNZ            ", 16) == 0) {
        // erase returns the next entry, so this path must skip the ++it below.
        it = map.erase(it);  // a storage array's placeholder unit
        continue;
      }
      // The top bit of inquiry byte 1 marks a removable medium. It counts only for entries already
      // flagged as candidates.
      if (entry.removable_candidate && (data[1] & 0x80) != 0) entry.removable = 1;
    }
    ++it;
  }
  unsigned fixed_count = 0;
  // Counted after the loop above, since that loop both erases entries and sets removable. CDs and
  // floppies carry removable and so are left out.
  for (const auto& kv : map) fixed_count += kv.second.removable ? 0 : 1;
  ApplyBootLoaderMaps(map, fixed_count);
  for (auto& kv : map) {
    UnixVolID& entry = kv.second;
    if (entry.removable || entry.is_cdrom || entry.is_floppy) continue;
    DetectMbrGeometry(entry);
    if (entry.mbr_signature != 0) LookupEddBiosNumber(entry);
  }
}

}  // namespace orvik
