// The library's global state objects and the boot-media kind.
#include "devices/driver/library_state.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <orvik/maps.h>

namespace orvik {

Common::Mutex LibraryMutex;

void* Instance = nullptr;
bool InstanceStopped = false;
bool RebootIsRequired = false;
int GlobQNSSessID = -1;
const char* DevDirName = "/dev/";
bool DevFSPresents = true;

int GetGlobQuensaFD() { return GlobQNSSessID; }
bool IsDevFSPresents() { return DevFSPresents; }
const char* GetDevDirName() { return DevDirName; }

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int ComputeBootMediaKind(const char* root) {
  const std::string top = root ? root : "";
  // NOTE: an unreadable command line reads as an empty one; the media test
  // still decides, so an ordinary system never counts as the media.
  char line[4096] = {0};
  if (FILE* cmdline = fopen((top + "/proc/cmdline").c_str(), "re")) {
    if (!fgets(line, sizeof line, cmdline)) line[0] = 0;
    fclose(cmdline);
  }

  // On the media /bin/vantrel is a symbolic link to busybox.
  struct stat link_st, target_st, busybox_st;
  const std::string vantrel = top + "/bin/vantrel";
  const bool on_media = lstat(vantrel.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode) &&
                        stat(vantrel.c_str(), &target_st) == 0 && S_ISREG(target_st.st_mode) &&
                        stat((top + "/bin/busybox").c_str(), &busybox_st) == 0 &&
                        S_ISREG(busybox_st.st_mode) && target_st.st_dev == busybox_st.st_dev &&
                        target_st.st_ino == busybox_st.st_ino;
  if (!on_media) return OrdinarySystem;
  if (IsRegularFile(top + "/etc/media_for_windows")) return WindowsTypeMedia;
  if (IsRegularFile(top + "/etc/media_for_linux") || strstr(line, "media_for_linux")) return LinuxTypeMedia;
  return WindowsTypeMedia;
}

int GetBootMediaKind() {
  // The computation is idempotent, so concurrent first calls agree.
  static std::atomic<int> cached{-1};
  int kind = cached.load(std::memory_order_acquire);
  if (kind < 0) {
    kind = ComputeBootMediaKind("");
    cached.store(kind, std::memory_order_release);
  }
  return kind;
}

}  // namespace orvik
