// Start-up over a scratch root and in a private mount namespace: control node, marker file, lock folders, failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <orvik/maps.h>
#include <orvik/startup.h>

#include "devices/driver/driver_link.h"
#include "devices/maps/startup.h"
#include "support/scratch.h"

namespace {

struct Node {
  mode_t type;
  dev_t rdev;
};

Node Examine(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev};
}

void Reset() {
  orvik::Instance = nullptr;
  orvik::InstanceStopped = false;
  if (orvik::GlobQNSSessID != -1) orvik::ActiveDriverLink().Close(orvik::GlobQNSSessID);
  orvik::GlobQNSSessID = -1;
}

TEST(StartupThread, PreparesTheSystemOnceAndStopsForGood) {
  struct Case {
    const char* name;
    void (*prepare)(const orvik_test::ScratchDir&);
    dev_t expected_rdev;
  } cases[] = {
      {"missing node", [](const orvik_test::ScratchDir&) {}, makedev(127, 0)},
      {"regular file", [](const orvik_test::ScratchDir& d) { std::ofstream(d.Join("dev/quensactl")) << "x"; },
       makedev(127, 0)},
      {"named pipe", [](const orvik_test::ScratchDir& d) { mkfifo(d.Join("dev/quensactl").c_str(), 0600); },
       makedev(127, 0)},
      {"character device stays, whatever its numbers",
       [](const orvik_test::ScratchDir& d) {
         mknod(d.Join("dev/quensactl").c_str(), S_IFCHR | 0600, makedev(1, 3));
         std::ofstream(d.Join("var")) << "not a folder";
       },
       makedev(1, 3)},
  };
  for (const Case& c : cases) {
    Reset();
    orvik_test::ScratchDir root;
    ASSERT_EQ(mkdir(root.Join("dev").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.Join("etc").c_str(), 0755), 0);
    c.prepare(root);
    orvik::ecodes code = orvik::DriverUnavailableRoot;
    ASSERT_TRUE(orvik::InitInternalsAt(root.path(), code)) << c.name;
    EXPECT_EQ(code, orvik::NoError);
    const Node node = Examine(root.Join("dev/quensactl"));
    EXPECT_EQ(node.type, static_cast<mode_t>(S_IFCHR)) << c.name;
    EXPECT_EQ(node.rdev, c.expected_rdev) << c.name;
    EXPECT_EQ(Examine(root.Join("etc/hotplug/disable_block")).type, static_cast<mode_t>(S_IFREG));
    for (const char* dir : {"var", "var/lock", "var/lock/subsys"})
      EXPECT_EQ(Examine(root.Join(dir)).type, static_cast<mode_t>(S_IFDIR)) << dir;

    // A second start-up does nothing, not even write the code.
    code = orvik::DriverUnavailableNotRoot;
    EXPECT_TRUE(orvik::InitInternalsAt(root.path(), code));
    EXPECT_EQ(code, orvik::DriverUnavailableNotRoot);
    EXPECT_TRUE(orvik::UnInitInternals());
    EXPECT_TRUE(orvik::InstanceStopped);
    EXPECT_TRUE(orvik::UnInitInternals());
    EXPECT_TRUE(orvik::InitInternalsAt(root.path(), code)) << "stopped for good, still initialised";
    EXPECT_TRUE(orvik::InstanceStopped);
  }
  Reset();
}

}  // namespace

namespace {

// Runs body in a child process whose /etc, /var, /run and /dev are overlays
// with a private upper layer, so nothing it creates reaches the machine.
// The body returns "" on success or what went wrong.
std::string InPrivateSystem(const std::function<std::string()>& body) {
  // The scratch folder is made here so that it can be removed once the child
  // is gone: the child's tmpfs over it vanishes with the child's namespace.
  char scratch[] = "/tmp/orvik-ns-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return "mkdtemp failed";
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    rmdir(scratch);
    return "pipe failed";
  }
  const pid_t pid = fork();
  if (pid < 0) {
    rmdir(scratch);
    return "fork failed";
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    auto report = [&](const std::string& text) {
      if (!text.empty() && write(pipe_fds[1], text.data(), text.size()) < 0) _exit(3);
      _exit(text.empty() ? 0 : 1);
    };
    if (unshare(CLONE_NEWNS) != 0) report(std::string("unshare: ") + strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report("private propagation failed");
    if (mount("tmpfs", scratch, "tmpfs", 0, nullptr) != 0) report("tmpfs failed");
    for (const char* dir : {"etc", "var", "run", "dev"}) {
      const std::string up = std::string(scratch) + "/" + dir + ".up", work = std::string(scratch) + "/" + dir + ".work";
      mkdir(up.c_str(), 0755);
      mkdir(work.c_str(), 0755);
      const std::string options = std::string("lowerdir=/") + dir + ",upperdir=" + up + ",workdir=" + work;
      if (mount("overlay", (std::string("/") + dir).c_str(), "overlay", 0, options.c_str()) != 0) {
        report(std::string("overlay over /") + dir + ": " + strerror(errno));
      }
    }
    umask(022);
    report(body());
  }
  close(pipe_fds[1]);
  std::string message;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  rmdir(scratch);
  if (!WIFEXITED(status)) return "child died";
  if (WEXITSTATUS(status) != 0 && message.empty()) return "child failed with " + std::to_string(WEXITSTATUS(status));
  return message;
}

#define CHECK_OR_RETURN(condition) \
  do {                             \
    if (!(condition)) return std::string("failed: ") + #condition; \
  } while (0)

TEST(StartUp, PreparesTheSystemAndStaysInitialised) {
  const std::string result = InPrivateSystem([]() -> std::string {
    struct stat st;
    rmdir("/etc/hotplug");
    unlink("/etc/hotplug/disable_block");
    // A stale regular file where the control node belongs is replaced.
    unlink("/dev/quensactl");
    close(open("/dev/quensactl", O_CREAT | O_WRONLY, 0600));
    const bool lock_was_link = lstat("/var/lock", &st) == 0 && S_ISLNK(st.st_mode);

    orvik::ecodes code = orvik::DriverUnavailableRoot;
    CHECK_OR_RETURN(orvik::InitInternals(code));
    CHECK_OR_RETURN(code == orvik::NoError);
    CHECK_OR_RETURN(stat("/etc/hotplug", &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755);
    CHECK_OR_RETURN(stat("/etc/hotplug/disable_block", &st) == 0 && S_ISREG(st.st_mode) &&
                    (st.st_mode & 07777) == 0644 && st.st_size == 0);
    CHECK_OR_RETURN(lstat("/dev/quensactl", &st) == 0 && S_ISCHR(st.st_mode));
    CHECK_OR_RETURN(st.st_rdev == makedev(127, 0) && (st.st_mode & 07777) == 0640);  // 0660 under umask 022
    // A link to a folder is a folder: /var/lock stays the link it was.
    if (lock_was_link) CHECK_OR_RETURN(lstat("/var/lock", &st) == 0 && S_ISLNK(st.st_mode));
    CHECK_OR_RETURN(stat("/var/lock/subsys", &st) == 0 && S_ISDIR(st.st_mode));
    // No driver behind the node: the session is the emulation over the kernel.
    CHECK_OR_RETURN(orvik::GetGlobQuensaFD() != -1);
    CHECK_OR_RETURN((fcntl(orvik::GetGlobQuensaFD(), F_GETFD) & FD_CLOEXEC) != 0);

    code = orvik::DriverUnavailableNotRoot;
    CHECK_OR_RETURN(orvik::InitInternals(code));
    CHECK_OR_RETURN(code == orvik::DriverUnavailableNotRoot);  // not written again
    CHECK_OR_RETURN(orvik::UnInitInternals());
    CHECK_OR_RETURN(orvik::UnInitInternals());
    CHECK_OR_RETURN(orvik::InitInternals(code));
    CHECK_OR_RETURN(orvik::InstanceStopped);
    return "";
  });
  EXPECT_EQ(result, "");
}

TEST(StartUp, CharacterNodeStaysAndPlainLockFolderIsReplaced) {
  const std::string result = InPrivateSystem([]() -> std::string {
    struct stat st;
    unlink("/dev/quensactl");
    CHECK_OR_RETURN(mknod("/dev/quensactl", S_IFCHR | 0600, makedev(1, 3)) == 0);
    // A plain file where the lock folder belongs (through the link, if any).
    rmdir("/var/lock/subsys");
    close(open("/var/lock/subsys", O_CREAT | O_WRONLY, 0600));
    orvik::ecodes code;
    CHECK_OR_RETURN(orvik::InitInternals(code));
    CHECK_OR_RETURN(stat("/dev/quensactl", &st) == 0 && st.st_rdev == makedev(1, 3));
    CHECK_OR_RETURN(stat("/var/lock/subsys", &st) == 0 && S_ISDIR(st.st_mode));
    return "";
  });
  EXPECT_EQ(result, "");
}

TEST(StartUp, FailedStartUpFailsEveryTime) {
  const std::string result = InPrivateSystem([]() -> std::string {
    // A node path that cannot be examined (a link that loops).
    unlink("/dev/quensactl");
    CHECK_OR_RETURN(symlink("/dev/quensactl", "/dev/quensactl") == 0);
    orvik::ecodes code;
    for (int i = 0; i < 3; ++i) CHECK_OR_RETURN(!orvik::InitInternals(code));
    CHECK_OR_RETURN(orvik::Instance == nullptr);
    // Once the path is sound, start-up succeeds.
    unlink("/dev/quensactl");
    CHECK_OR_RETURN(orvik::InitInternals(code));
    return "";
  });
  EXPECT_EQ(result, "");
}

}  // namespace
