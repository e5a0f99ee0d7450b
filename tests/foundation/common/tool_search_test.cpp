// Tool search in trusted directories, its cache, and the kernel-series test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/common/tool_search.h"
#include "support/scratch.h"

namespace {

// PATH for the length of a test.
class PathOverride {
 public:
  // Builds directories and small scripts in a scratch area, points PATH at them and checks which
  // path the search returns. Each override saves the earlier PATH and restores it on scope exit,
  // so tests do not see each other's value. Results are cached by the library, so the order of
  // steps matters: several tests look a name up, change the file or its directory, and look it up
  // again. Tools get names of their own to keep cached answers from crossing between tests.
  explicit PathOverride(const std::string& value) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      // An unset PATH is removed again instead of being set to an empty string, which would be a
      // different state.
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string MakeDir(const std::string& path, mode_t mode) {
  EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
  EXPECT_EQ(chmod(path.c_str(), mode), 0);  // past the umask
  return path;
}

void MakeTool(const std::string& path) {
  // The temporary stream closes at the end of the statement, so the file exists with its content
  // before chmod makes it executable.
  std::ofstream(path) << "#!/bin/sh\n";
  EXPECT_EQ(chmod(path.c_str(), 0755), 0);
}

// A tool name no other test or system directory holds.
std::string UniqueName(const char* stem) {
  return std::string("orvik-") + stem + "-" + std::to_string(getpid());
}

TEST(FindInPath, FindsSystemToolsInTheFixedDirectories) {
  const std::string sh = Common::FindInPath("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh.substr(sh.size() - 3), "/sh");
  EXPECT_EQ(access(sh.c_str(), X_OK), 0);
  EXPECT_EQ(Common::FindInPath("sh"), sh);  // cached
  // A tool name has to be one plain path component: empty names, dot names and anything with a
  // slash are refused, even "/bin/sh", which exists on most systems.
  for (const char* bad : {"", ".", "..", "../sh", "bin/sh", "/bin/sh"}) {
    EXPECT_EQ(Common::FindInPath(bad), "") << bad;
  }
}

TEST(FindInPath, EmptyPathElementEndsTheScan) {
  orvik_test::ScratchDir scratch;
  const std::string first = MakeDir(scratch.Join("first"), 0755);
  const std::string later = MakeDir(scratch.Join("later"), 0755);
  const std::string name = UniqueName("later");
  MakeTool(later + "/" + name);
  {
    // The double colon makes an empty element between the two directories, and the scan ends there
    // before it reaches `later`, which holds the tool.
    PathOverride path(first + "::" + later);
    EXPECT_EQ(Common::FindInPath(name), "");
  }
  {
    PathOverride path("relative/dir:" + first + ":" + later);  // relative element skipped
    // The same name was just searched without success, so this also shows that a miss is not
    // remembered.
    EXPECT_EQ(Common::FindInPath(name), later + "/" + name);
  }
}

TEST(FindInPath, DeletedToolIsSearchedAgain) {
  orvik_test::ScratchDir scratch;
  const std::string one = MakeDir(scratch.Join("one"), 0755);
  const std::string two = MakeDir(scratch.Join("two"), 0755);
  const std::string name = UniqueName("moved");
  MakeTool(one + "/" + name);
  MakeTool(two + "/" + name);
  // The trailing slash on the first element must not show up twice in the result, which is
  // compared with a single slash.
  PathOverride path(one + "/:" + two);
  EXPECT_EQ(Common::FindInPath(name), one + "/" + name);
  ASSERT_EQ(unlink((one + "/" + name).c_str()), 0);
  // The cached path no longer exists, so it is dropped and the scan moves on to the second
  // directory.
  EXPECT_EQ(Common::FindInPath(name), two + "/" + name);
  ASSERT_EQ(unlink((two + "/" + name).c_str()), 0);
  EXPECT_EQ(Common::FindInPath(name), "");
}

TEST(FindInPath, AcceptsOnlyDirectoriesThatOnlyRootCanChange) {
  // Only root can create root-owned directories and hand one to another user with chown; for other
  // users the expected results would not hold.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the test directories";
  orvik_test::ScratchDir scratch;
  struct Case {
    const char* label;
    std::string directory;
    bool found;
  };
  const std::string trusted = MakeDir(scratch.Join("trusted"), 0755);
  const std::string open_dir = MakeDir(scratch.Join("world-writable"), 0777);
  const std::string foreign = MakeDir(scratch.Join("foreign"), 0755);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const std::string open_parent = MakeDir(scratch.Join("open-parent"), 0777);
  const std::string below_open = MakeDir(open_parent + "/bin", 0755);
  // In a sticky directory users cannot rename or remove entries that belong to others, so the
  // root-owned "bin" below it cannot be swapped, although everyone may write to the parent.
  const std::string sticky_parent = MakeDir(scratch.Join("sticky-parent"), 01777);
  const std::string below_sticky = MakeDir(sticky_parent + "/bin", 0755);
  const Case cases[] = {
      {"root-owned", trusted, true},
      {"world-writable", open_dir, false},
      {"owned by another user", foreign, false},
      {"below a world-writable directory", below_open, false},
      {"below a sticky directory", below_sticky, true},
      // Sticky or not, a directory that everyone may write holds no trusted
      // tool itself (as /tmp).
      {"a world-writable sticky directory itself", sticky_parent, false},
  };
  for (const Case& c : cases) {
    // The index gives each case a fresh name, so a path cached for an earlier case cannot answer
    // for this one.
    const std::string name = UniqueName("trust") + "-" + std::to_string(&c - cases);
    MakeTool(c.directory + "/" + name);
    PathOverride path(c.directory);
    EXPECT_EQ(Common::FindInPath(name), c.found ? c.directory + "/" + name : "") << c.label;
    EXPECT_EQ(Common::IsTrustedDirectory(c.directory), c.found) << c.label;
  }

  // A cached path whose directory stops being trusted is dropped.
  const std::string name = UniqueName("cached");
  MakeTool(trusted + "/" + name);
  PathOverride path(trusted);
  ASSERT_EQ(Common::FindInPath(name), trusted + "/" + name);
  ASSERT_EQ(chmod(trusted.c_str(), 0777), 0);
  EXPECT_EQ(Common::FindInPath(name), "");
}

TEST(FindInPath, NonExecutableAndDirectoriesAreNotTools) {
  orvik_test::ScratchDir scratch;
  const std::string dir = MakeDir(scratch.Join("bin"), 0755);
  const std::string plain = UniqueName("plain");
  // A newly written file has no execute permission, so it is passed over. The subdirectory below
  // does have execute bits, so a test of permissions alone would accept it.
  std::ofstream(dir + "/" + plain) << "data";
  const std::string subdir = UniqueName("subdir");
  MakeDir(dir + "/" + subdir, 0755);
  PathOverride path(dir);
  EXPECT_EQ(Common::FindInPath(plain), "");
  EXPECT_EQ(Common::FindInPath(subdir), "");
}

TEST(KernelSeries, TwoSixAndEveryLaterRelease) {
  struct Case {
    const char* release;
    bool later;
  };
  // The major number decides first: 6.1.0 counts as later although its minor number is below 6,
  // while 2.4.37 fails on the minor number whatever follows. Empty, non-numeric and null releases
  // give false.
  const Case cases[] = {
      {"2.6.32-5-686", true}, {"2.6", true},   {"2.4.37", false},       {"2.2.26", false},
      {"3.10.0-1160", true},  {"4.19.0", true}, {"6.1.0-17-amd64", true}, {"7.3.0-fc", true},
      {"1.2.13", false},      {"", false},      {"linux", false},        {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Common::IsKernelRelease26OrLater(c.release), c.later)
        << (c.release ? c.release : "(null)");
  }
  EXPECT_TRUE(Common::IsKernel26());  // every kernel this suite runs on is 2.6 or later
}

}  // namespace
