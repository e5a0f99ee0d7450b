// File-system detection, mount and unmount of map entries, and the mount-point callbacks.
#include <orvik/mount.h>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "devices/volid/file_system_guess.h"
#include <orvik/maps.h>

#include "devices/maps/partition_names.h"
#include "foundation/common/command_pipe.h"

namespace orvik {

std::set<MPointsCallBack> MPointsCallBacks;
Common::Mutex MPointsCallBackMutex;
Common::Mutex MountMutex;

namespace {

std::string GuessType(const std::string& path) {
  const char* type = GuessFileSystemName(path.c_str());
  std::string text = type != nullptr ? type : "";
  const size_t comma = text.find(',');
  if (comma != std::string::npos) text.resize(comma);
  return text;
}

// Octal escapes of /proc/mounts fields ("\040" for a blank).
std::string Unescape(const char* field) {
  std::string out;
  for (const char* p = field; *p; ++p) {
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
      out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

bool DetectFS(UnixVolID& entry) {
  for (const auto& [index, vol] : vols_ids) {
    // The entry's path is a prefix of its volumes' paths, its own included.
    if (vol.dev_name.compare(0, entry.dev_name.size(), entry.dev_name) != 0) continue;
    if (vol.dev_name != entry.dev_name && !IsPartitionOf(entry.dev_name, vol.dev_name)) continue;
    const std::string type = GuessType(vol.dev_name);
    if (type.empty()) continue;
    entry.fs_type = type;
    if (type != "swap") entry.mount_dev = vol.dev_name;
    break;
  }
  if (!entry.fs_type.empty()) return true;
  entry.fs_type = GuessType(entry.dev_name);
  if (!entry.fs_type.empty() && entry.fs_type != "swap") entry.mount_dev = entry.dev_name;
  return !entry.fs_type.empty();
}

MountRequest MountRequestFor(const UnixVolID& entry, const std::string& type, bool read_only) {
  MountRequest r;
  r.flags = MS_SILENT;
  if (entry.removable) r.flags |= MS_SYNCHRONOUS;
  if (read_only) r.flags |= MS_RDONLY;
  if (type.find("ntfs") != std::string::npos) r.data = "utf8";
  if (type.find("ext") != std::string::npos) r.data = "user_xattr";
  return r;
}

std::string CdMountData(long last_written) {
  if (last_written <= 1) return "utf8,session=0";
  char data[128];
  snprintf(data, sizeof data, "utf8,session=0,lastblock=%lu", static_cast<unsigned long>(last_written - 1));
  return data;
}

bool Mount(UnixVolID& entry, const std::string& directory, bool read_only, const char* type) {
  bool mounted = false;
  if (!entry.is_cdrom) {
    if (type == nullptr && !DetectFS(entry)) return false;
    const std::string fs = type != nullptr ? std::string(type) : entry.fs_type;
    if (entry.mount_dev.empty()) return false;
    const MountRequest r = MountRequestFor(entry, fs, read_only);
    mounted = mount(entry.mount_dev.c_str(), directory.c_str(), fs.c_str(), r.flags,
                    r.data.empty() ? nullptr : r.data.c_str()) == 0;
  } else {
    entry.mount_dev = entry.dev_name;
    long last = -1;
    const int fd = open(entry.mount_dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ioctl(fd, CDROM_CLEAR_OPTIONS, CDO_AUTO_CLOSE | CDO_LOCK);
      long value = 0;
      if (ioctl(fd, CDROM_LAST_WRITTEN, &value) == 0) last = value;
      close(fd);
    }
    const std::string data = CdMountData(last);
    mounted = mount(entry.mount_dev.c_str(), directory.c_str(), "udf", MS_SILENT | MS_RDONLY, data.c_str()) == 0 ||
              mount(entry.mount_dev.c_str(), directory.c_str(), "iso9660", MS_SILENT | MS_RDONLY, "utf8") == 0;
  }
  if (mounted) entry.mounted_by_library = 1;
  return mounted;
}

bool IsVolumeMounted(const UnixVolID& entry) {
  FILE* f = fopen("/proc/mounts", "re");
  if (f == nullptr) return false;
  const dev_t dev = makedev(entry.major, entry.minor);
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    char* blank = strchr(line, ' ');
    if (blank == nullptr) continue;
    *blank = 0;
    const std::string source = Unescape(line);
    struct stat st;
    found = (!entry.dev_name.empty() && source == entry.dev_name) ||
            (source[0] == '/' && stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev &&
             (entry.major != 0 || entry.minor != 0));
  }
  fclose(f);
  return found;
}

bool TryToUnmountVolume(const UnixVolID& entry) {
  FILE* out = Common::OpenCommandPipe(std::vector<std::string>{"/bin/umount", "-f", entry.dev_name});
  if (out == nullptr) return false;
  char line[256];
  if (fgets(line, sizeof line, out) == nullptr) line[0] = 0;
  Common::CloseCommandPipe(out);
  sync();
  return !IsVolumeMounted(entry);
}

void AddMPointsCallBack(MPointsCallBack callback) {
  Common::MutexGuard guard(MPointsCallBackMutex);
  MPointsCallBacks.insert(callback);
}

void RemoveMPointsCallBack(MPointsCallBack callback) {
  Common::MutexGuard guard(MPointsCallBackMutex);
  MPointsCallBacks.erase(callback);
}

void CallMPointsCallBack(unsigned index) {
  Common::MutexGuard guard(MPointsCallBackMutex);
  for (auto it = MPointsCallBacks.begin(); it != MPointsCallBacks.end();) {
    const MPointsCallBack callback = *it++;
    callback(index);
  }
}

}  // namespace orvik
