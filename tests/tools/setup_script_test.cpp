// tools/setup.sh installs quietly: it names the packages it installs and shows apt's output only when apt fails.
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using orvik_test::RunTool;
using orvik_test::ScratchDir;

// The repository's folder, as the build names it (a compiler cache may
// spell __FILE__ relative to a folder the test does not run in).
std::string SourceRoot() { return ORVIK_SOURCE_DIR; }

void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

TEST(SetupScriptTest, InstallsQuietlyAndShowsAptOnlyOnFailure) {
  ScratchDir dir;
  // The script beside its own package list, and stand-ins for dpkg-query and
  // apt-get that report nothing installed and print apt's kind of noise.
  ASSERT_EQ(mkdir(dir.Join("tools").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Join("bin").c_str(), 0755), 0);
  orvik_test::RunToolOk({"cp", SourceRoot() + "/tools/setup.sh", dir.Join("tools/setup.sh")});
  std::ofstream(dir.Join("tools/packages.txt")) << "# test packages\npkg-one\n\npkg-two\n";
  WriteScript(dir.Join("bin/dpkg-query"), "#!/bin/sh\nexit 1\n");
  WriteScript(dir.Join("bin/apt-get"),
              "#!/bin/sh\necho \"apt-get $*\" >> \"$APT_LOG\"\necho 'Reading package lists... Done'\n"
              "echo 'Setting up noise' >&2\n[ -z \"$APT_FAIL\" ] || [ \"$1\" != install ] || exit 100\nexit 0\n");
  const std::string path = "PATH=" + dir.Join("bin") + ":" + std::getenv("PATH");
  const std::string log = "APT_LOG=" + dir.Join("apt.log");

  const orvik_test::ToolResult ok = RunTool({"env", path, log, "bash", dir.Join("tools/setup.sh")});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "setup: installing 2 package(s): pkg-one pkg-two\nsetup: done\n");
  EXPECT_EQ(ok.err, "");
  std::ifstream calls(dir.Join("apt.log"));
  std::string text((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("install -y -qq --no-install-recommends pkg-one pkg-two"), std::string::npos) << text;

  const orvik_test::ToolResult failed = RunTool({"env", path, log, "APT_FAIL=1", "bash", dir.Join("tools/setup.sh")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "setup: installing 2 package(s): pkg-one pkg-two\n");
  EXPECT_NE(failed.err.find("failed:"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("Setting up noise"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("Reading package lists"), std::string::npos) << failed.err;
}

}  // namespace
