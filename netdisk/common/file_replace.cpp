// Whole-file replacement by temp file and rename, and bounded whole-file reads, for the network disks' files.
#include "netdisk/common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>


namespace Netdisk {

namespace {

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A temp file beside `path`, created exclusively; its name in `temp`.
// NOTE: the exclusive, no-follow open is what keeps the name safe, so the
// name needs no random bytes: reading them blocks until the kernel's random
// generator is ready (about a second early in a boot, when the application's
// own media start the network disks). The process id and the clock make a
// name no other writer uses; a name in use is taken as a collision and the
// next one tried.
int CreateTemp(const std::string& path, std::string& temp) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned salt = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(now.tv_nsec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%04x", salt, static_cast<unsigned>(attempt));
    temp = folder + "." + base + suffix;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& contents) {
  mode_t mode = 0600;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  struct stat old;
  if (lstat(path.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode)) return false;
    mode = old.st_mode & 0600;
    owner = old.st_uid;
    group = old.st_gid;
  } else if (errno != ENOENT) {
    return false;
  }
  std::string temp;
  const int fd = CreateTemp(path, temp);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  if (ok && owner != static_cast<uid_t>(-1) && owner != geteuid()) ok = fchown(fd, owner, group) == 0;
  ok = ok && WriteAll(fd, contents) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The rename is done; a folder that cannot be synced does not undo it.
    (void)fsync(dir);
    close(dir);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, size_t limit, std::string& contents) {
  contents.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    return false;
  }
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    contents.append(buffer, static_cast<size_t>(n));
    if (contents.size() > limit) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace Netdisk
