// Inside the virtual machine: LinuxEx::ISCSI against tgtd on the loopback address through the real iscsiadm and iscsid.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <orvik/iscsi.h>
#include <orvik/maps.h>

#include "netdisk/common/netdisk_errors.h"
#include "netdisk/common/system_paths.h"
#include "support/scratch.h"
#include "tests/vm/vm_support.h"

namespace {

using LinuxEx::ISCSI;
using orvik_vm_test::InVm;

constexpr const char* kPlain = "iqn.2026-12.org.orvik:plain";
constexpr const char* kChap = "iqn.2026-12.org.orvik:chap";

void Tgtadm(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tgtadm", "--lld", "iscsi"};
  argv.insert(argv.end(), args.begin(), args.end());
  orvik_test::RunToolOk(argv);
}

// The disks of the target once the tracker knows them (waiting up to 30 s).
std::list<ISCSI::TargetDiskInfo> DisksOf(const std::string& target, bool want_name) {
  for (int i = 0; i < 150; ++i) {
    std::list<ISCSI::HostInfo> hosts;
    EXPECT_TRUE(ISCSI::GetLinkedHostsInfo(hosts).IsEmpty());
    for (const auto& h : hosts)
      for (const auto& t : h.Targets)
        if (t.Name == target && !t.Disks.empty() && (!want_name || !t.Disks.front().DiskName.empty())) return t.Disks;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

bool NumbersOf(const std::string& node, unsigned& major, unsigned& minor) {
  struct stat st;
  if (stat(node.c_str(), &st) != 0) return false;
  major = ::major(st.st_rdev);
  minor = ::minor(st.st_rdev);
  return true;
}

TEST_F(InVm, IscsiLoginThroughTgtdAndTheRealTools) {
  // Two file LUNs (the first with a partition), one target without and one with CHAP.
  orvik_test::MakeImage("/tmp/lun1.img", 8 << 20);
  orvik_test::RunToolOk({"sfdisk", "-q", "/tmp/lun1.img"}, "label: dos\nstart=2048,type=83\n");
  orvik_test::MakeImage("/tmp/lun2.img", 8 << 20);
  mkdir("/run/lock", 0755);
  mkdir("/run/tgtd", 0755);
  orvik_test::RunToolOk({"tgtd"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Tgtadm({"--op", "new", "--mode", "target", "--tid", "1", "-T", kPlain});
  Tgtadm({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", "/tmp/lun1.img"});
  Tgtadm({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"});
  Tgtadm({"--op", "new", "--mode", "target", "--tid", "2", "-T", kChap});
  Tgtadm({"--op", "new", "--mode", "logicalunit", "--tid", "2", "--lun", "1", "-b", "/tmp/lun2.img"});
  Tgtadm({"--op", "bind", "--mode", "target", "--tid", "2", "-I", "ALL"});
  Tgtadm({"--op", "new", "--mode", "account", "--user", "orvik", "--password", "chap-secret-12"});
  Tgtadm({"--op", "bind", "--mode", "account", "--tid", "2", "--user", "orvik"});
  {
    std::ofstream auth("/etc/iscsi/iscsid_auth.conf");
  }
  Netdisk::SetSystemPaths(Netdisk::SystemPaths());

  ASSERT_TRUE(ISCSI::StartupSubsystem().IsEmpty()) << Netdisk::ErrorTextUtf8(ISCSI::StartupSubsystem());
  ISCSI::HostAddressInfo portal;
  portal.Address = "127.0.0.1";
  const Common::Error discovered = ISCSI::LoginHost(portal, {}, "");
  ASSERT_TRUE(discovered.IsEmpty()) << Netdisk::ErrorTextUtf8(discovered);

  const Common::Error plain = ISCSI::LoginTarget(portal, {}, kPlain);
  ASSERT_TRUE(plain.IsEmpty()) << Netdisk::ErrorTextUtf8(plain);
  const std::list<ISCSI::TargetDiskInfo> disks = DisksOf(kPlain, true);
  ASSERT_EQ(disks.size(), 1u);
  const std::string name = disks.front().DiskName;
  std::printf("iSCSI disk %s at %s\n", name.c_str(), disks.front().DevicePath.c_str());
  unsigned major = 0, minor = 0, pmajor = 0, pminor = 0;
  ASSERT_TRUE(NumbersOf("/dev/" + name, major, minor));
  ASSERT_TRUE(NumbersOf("/dev/" + name + "1", pmajor, pminor));
  EXPECT_TRUE(IscsiDevices::IsIscsiDevice(major, minor));
  EXPECT_TRUE(IscsiDevices::IsIscsiDevice(pmajor, pminor)) << "its partition";

  // The CHAP-only target: a wrong password is an authentication failure, the right one logs in.
  const Common::Error wrong = ISCSI::LoginTarget(portal, {"orvik", "not-the-secret"}, kChap);
  EXPECT_EQ(wrong.GetCode(), 0x590019) << Netdisk::ErrorTextUtf8(wrong);
  EXPECT_EQ(Netdisk::ErrorTextUtf8(wrong).find("not-the-secret"), std::string::npos);
  const Common::Error chap = ISCSI::LoginTarget(portal, {"orvik", "chap-secret-12"}, kChap);
  EXPECT_TRUE(chap.IsEmpty()) << Netdisk::ErrorTextUtf8(chap);
  EXPECT_EQ(DisksOf(kChap, false).size(), 1u);

  const Common::Error out = ISCSI::LogoutTarget(portal, kPlain);
  EXPECT_TRUE(out.IsEmpty()) << Netdisk::ErrorTextUtf8(out);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !IscsiDevices::IsIscsiDevice(major, minor);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "false after the logout";
  const Common::Error down = ISCSI::ShutdownSubsystem();
  EXPECT_TRUE(down.IsEmpty()) << Netdisk::ErrorTextUtf8(down);
  orvik_test::ToolResult sessions = orvik_test::RunTool({"iscsiadm", "-m", "session"});
  EXPECT_NE(sessions.status, 0) << "the shut-down logged out of every session: " << sessions.out;
}

}  // namespace
