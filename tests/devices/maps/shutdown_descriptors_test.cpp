// Shut-down closes what start-up opened for the emulated driver: the session's eventfd and the hotplug library's uevent socket.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <orvik/maps.h>
#include <orvik/startup.h>

#include "devices/maps/startup.h"
#include "support/scratch.h"

namespace {

// The open descriptors of this process whose link names begin with `prefix`
// ("anon_inode:[eventfd]", "socket:").
int CountDescriptors(const std::string& prefix) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent* d = readdir(dir)) {
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).compare(0, prefix.size(), prefix) == 0) ++count;
  }
  closedir(dir);
  return count;
}

TEST(ShutdownDescriptors, UnInitInternalsClosesTheEmulatedSessionAndTheUeventSocket) {
  orvik_test::ScratchDir root;
  ASSERT_EQ(mkdir(root.Join("dev").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Join("etc").c_str(), 0755), 0);
  // A child process starts with none of this program's library state.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int eventfds = CountDescriptors("anon_inode:[eventfd]"), sockets = CountDescriptors("socket:");
    orvik::ecodes code = orvik::NoError;
    if (!orvik::InitInternalsAt(root.path(), code)) _exit(10);
    // No driver behind the scratch node: the session is the emulation's eventfd.
    if (orvik::GetGlobQuensaFD() == -1 || CountDescriptors("anon_inode:[eventfd]") <= eventfds) _exit(11);
    if (!orvik::UnInitInternals()) _exit(12);
    if (orvik::GetGlobQuensaFD() != -1) _exit(13);
    if (CountDescriptors("anon_inode:[eventfd]") != eventfds) _exit(14);
    if (CountDescriptors("socket:") != sockets) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 11: no session; 13: the session number kept; 14: its eventfd open; 15: the uevent socket open.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
