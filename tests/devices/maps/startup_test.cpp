// Start-up over a scratch root: the control node, the marker file and lock folders, repeated calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include <orvik/maps.h>
#include <orvik/startup.h>

#include "devices/maps/driver_link.h"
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
