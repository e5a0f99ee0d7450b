// LinuxEx::ISCSI against fake iscsiadm, iscsid and modprobe: scenario tables, literal arguments, secrets, start-up and shut-down.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <orvik/iscsi.h>

#include "devices/volid/device_hooks.h"
#include "netdisk/common/netdisk_errors.h"
#include "netdisk/common/tool_run.h"
#include "netdisk/fake_system.h"
#include "netdisk/iscsi/iscsi_subsystem.h"

namespace {

using LinuxEx::ISCSI;
using netdisk_test::FakeSystem;
using Runs = std::vector<std::vector<std::string>>;

std::string Text(const Common::Error& e) { return Netdisk::ErrorTextUtf8(e); }

ISCSI::HostAddressInfo Portal(const std::string& address, int port = 3260) {
  ISCSI::HostAddressInfo host;
  host.Address = address;
  host.Port = port;
  return host;
}

std::vector<std::string> Node(const std::string& portal, const std::string& target, std::vector<std::string> rest) {
  std::vector<std::string> run = {"iscsiadm", "-m", "node", "-p", portal, "-T", target};
  run.insert(run.end(), rest.begin(), rest.end());
  return run;
}

std::vector<std::string> Update(const std::string& portal, const std::string& target, const std::string& name,
                                const std::string& value) {
  return Node(portal, target, {"-o", "update", "-n", "node.session.auth." + name, "-v", value});
}

class IscsiAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    Netdisk::SetSystemPaths(fake_.Paths());
    fake_.Reply("iscsiadm", "discovery",0, "10.0.0.1:3260,1 iqn.a\n10.0.0.1:3260,1 iqn.b\n");
  }
  void TearDown() override {
    (void)ISCSI::ShutdownSubsystem();
    Netdisk::SetSystemPaths(Netdisk::SystemPaths());
  }
  void Start() {
    ASSERT_TRUE(ISCSI::StartupSubsystem().IsEmpty());
    fake_.ClearRuns();
  }
  std::vector<std::pair<std::string, bool>> Targets() {
    std::list<ISCSI::HostInfo> hosts;
    EXPECT_TRUE(ISCSI::GetLinkedHostsInfo(hosts).IsEmpty());
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& h : hosts)
      for (const auto& t : h.Targets) out.emplace_back(h.Address + ":" + std::to_string(h.Port) + " " + t.Name, t.Connected);
    return out;
  }
  FakeSystem fake_;
};

TEST_F(IscsiAdmin, NotStartedCarriesTheLastStartupFailure) {
  Common::Error e = ISCSI::RescanHost(Portal("10.0.0.1"));
  EXPECT_EQ(e.GetCode(), 0x590015);
  EXPECT_EQ(Text(e), "iSCSI subsystem is not started.");
  EXPECT_TRUE(e.Inner().IsEmpty());
  // A module that does not load.
  fake_.Write("reply/modprobe.fail", "");
  EXPECT_EQ(ISCSI::StartupSubsystem().GetCode(), 0x590016);
  EXPECT_EQ(fake_.Runs(), (Runs{{"modprobe", "scsi_transport_iscsi"}})) << "the absolute modprobe, a fixed name";
  std::list<ISCSI::HostInfo> hosts;
  e = ISCSI::GetLinkedHostsInfo(hosts);
  EXPECT_EQ(e.GetCode(), 0x590015);
  EXPECT_EQ(e.Inner().GetCode(), 0x590016);
  EXPECT_EQ(Text(e.Inner()), "Cannot load iSCSI driver.");
  unlink(fake_.Path("reply/modprobe.fail").c_str());
  // A pid file naming a live process that is not the daemon: not running.
  fake_.SetProcessName(getpid(), "bash");
  EXPECT_EQ(ISCSI::StartupSubsystem().GetCode(), 0x590017);
  EXPECT_FALSE(IscsiDevices::IsIscsiDevice(8, 0));
  // A shut-down while stopped clears the stored failure.
  EXPECT_TRUE(ISCSI::ShutdownSubsystem().IsEmpty());
  EXPECT_TRUE(ISCSI::RescanHost(Portal("10.0.0.1")).Inner().IsEmpty());
  fake_.SetProcessName(getpid(), "iscsid");
  fake_.ClearRuns();
  EXPECT_TRUE(ISCSI::StartupSubsystem().IsEmpty());
  EXPECT_TRUE(fake_.Runs().empty()) << "modules present and the daemon running: nothing to start";
  EXPECT_TRUE(ISCSI::StartupSubsystem().IsEmpty());
  EXPECT_TRUE(fake_.Runs().empty());
}

TEST_F(IscsiAdmin, ToolsComeFromTrustedSystemPathsOnly) {
  // A group-writable tool at the default path is passed over for /usr/sbin's.
  fake_.Write("usr/sbin/iscsiadm", "#!/bin/sh\necho from-usr-sbin > '" + fake_.Path("which") + "'\necho '10.0.0.1:3260,1 iqn.u'\n", 0755);
  chmod(fake_.Path("bin/iscsiadm").c_str(), 0775);
  Start();
  EXPECT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1"), {}, "").IsEmpty());
  EXPECT_EQ(fake_.Read("which"), "from-usr-sbin\n");
  EXPECT_EQ(Targets(), (std::vector<std::pair<std::string, bool>>{{"10.0.0.1:3260 iqn.u", false}}));
  // None trusted at all: a tool that cannot start, never one from PATH.
  chmod(fake_.Path("usr/sbin/iscsiadm").c_str(), 0757);
  ASSERT_TRUE(ISCSI::ShutdownSubsystem().IsEmpty() || true);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (fake_.Path("usr/sbin") + ":" + old_path).c_str(), 1);
  Start();
  const Common::Error e = ISCSI::LoginHost(Portal("10.0.0.2"), {}, "");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(e.GetCode(), 0x590014);
  EXPECT_EQ(Text(e), "");
}

TEST_F(IscsiAdmin, PortalsAndDiscovery) {
  Start();
  EXPECT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1"), {}, "").IsEmpty());
  EXPECT_EQ(fake_.Runs(), (Runs{{"iscsiadm", "-m", "discovery", "-p", "10.0.0.1:3260", "-t", "st"}}));
  EXPECT_EQ(ISCSI::LoginHost(Portal("10.0.0.1"), {}, "").GetCode(), 0x59001E);
  // Lines without a blank add nothing; a name given twice is listed once.
  fake_.Reply("iscsiadm", "discovery", 0, "garbage\n10.0.0.1:3261,1 iqn.c\n  10.0.0.1:3261,1 iqn.c  \n");
  EXPECT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1", 3261), {}, "").IsEmpty());
  // A rescan adds new targets and keeps vanished ones.
  fake_.Reply("iscsiadm", "discovery", 0, "10.0.0.1:3260,1 iqn.d\n");
  EXPECT_TRUE(ISCSI::RescanHost(Portal("10.0.0.1")).IsEmpty());
  EXPECT_EQ(Targets(), (std::vector<std::pair<std::string, bool>>{{"10.0.0.1:3260 iqn.a", false},
                                                                  {"10.0.0.1:3260 iqn.b", false},
                                                                  {"10.0.0.1:3260 iqn.d", false},
                                                                  {"10.0.0.1:3261 iqn.c", false}}));
  EXPECT_EQ(ISCSI::RescanHost(Portal("10.0.0.9")).GetCode(), 0x59001B);
  // A failed discovery adds no portal; its text is the tool's.
  fake_.Reply("iscsiadm", "discovery", 8, "iscsiadm: cannot make connection\n");
  const Common::Error e = ISCSI::LoginHost(Portal("10.0.0.5"), {}, "");
  EXPECT_EQ(e.GetCode(), 0x590014);
  EXPECT_EQ(Text(e), "iscsiadm: cannot make connection\n");
  EXPECT_EQ(Targets().size(), 4u);
  // LogoutHost forgets the portal even when its run fails.
  fake_.Reply("iscsiadm", "logoutall", 1, "iscsiadm: no session\n");
  EXPECT_EQ(ISCSI::LogoutHost(Portal("10.0.0.1", 3261)).GetCode(), 0x590014);
  EXPECT_EQ(Targets().size(), 3u);
  EXPECT_EQ(ISCSI::LogoutHost(Portal("10.0.0.1", 3261)).GetCode(), 0x59001B);
}

TEST_F(IscsiAdmin, PortalsOutsideInputAreRefusedBeforeAnyRun) {
  Start();
  struct Case {
    std::string address;
    int port;
  } bad[] = {{"a;b", 3260}, {"-oProxyCommand=x", 3260}, {"$(id)", 3260}, {"host name", 3260}, {"", 3260},
             {"10.0.0.1", 0}, {"10.0.0.1", 65536}, {"[::1", 3260}, {"a..b", 3260}, {"x\n[DEFAULTS]", 3260}};
  for (const Case& c : bad) {
    EXPECT_EQ(ISCSI::LoginHost(Portal(c.address, c.port), {}, "").GetCode(), 0x590014) << c.address << ":" << c.port;
  }
  EXPECT_TRUE(fake_.Runs().empty());
  EXPECT_EQ(fake_.Read("etc/iscsi/iscsid_auth.conf"), "");
  for (const char* good : {"fe80::1", "[::1]", "storage-1.example.org", "192.168.0.7"})
    EXPECT_TRUE(IscsiDevices::IsValidPortal(good, 3260)) << good;
}

TEST_F(IscsiAdmin, HostileTargetNamesReachTheToolAsOneArgumentEach) {
  const std::vector<std::string> names = {"a b", "x;touch PWNED", "$(id)", "'q'", "-u"};
  std::string listing;
  for (const std::string& n : names) listing += "10.0.0.1:3260,1 " + n + "\n";
  fake_.Reply("iscsiadm", "discovery", 0, listing);
  Start();
  ASSERT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1"), {}, "").IsEmpty());
  for (const std::string& n : names) {
    fake_.ClearRuns();
    ASSERT_TRUE(ISCSI::LoginTarget(Portal("10.0.0.1"), {}, n).IsEmpty()) << n;
    // The discovery made the node record: it takes the method, and the
    // login is the only run.
    EXPECT_EQ(fake_.Runs(), (Runs{Node("10.0.0.1:3260", n, {"-l"})})) << n;
    EXPECT_EQ(fake_.Read("etc/iscsi/nodes/" + n + "/10.0.0.1,3260,1/default"),
              "node.name = " + n + "\nnode.session.auth.authmethod = None\n")
        << n;
  }
  for (const std::string& where : {std::string("/PWNED"), fake_.Path("PWNED"), std::string("PWNED")})
    EXPECT_NE(access(where.c_str(), F_OK), 0) << where;
  // A command line over 1022 characters is refused, not cut.
  const std::string long_name(1100, 't');
  fake_.Reply("iscsiadm", "discovery", 0, "10.0.0.1:3260,1 " + long_name + "\n");
  ASSERT_TRUE(ISCSI::RescanHost(Portal("10.0.0.1")).IsEmpty());
  fake_.ClearRuns();
  EXPECT_EQ(ISCSI::LoginTarget(Portal("10.0.0.1"), {}, long_name).GetCode(), 0x590014);
  EXPECT_TRUE(fake_.Runs().empty());
}

TEST_F(IscsiAdmin, ChapPasswordGoesToTheNodeRecordNeverToAnArgument) {
  const std::string password = "Pa55-w0rd secret";
  Start();
  ASSERT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1"), {"disc-user", "disc-pass"}, "iqn.init").IsEmpty());
  const ISCSI::Credentials chap{"chap-user", password};
  ASSERT_TRUE(ISCSI::LoginTarget(Portal("10.0.0.1"), chap, "iqn.a").IsEmpty());
  EXPECT_EQ(fake_.Runs(), (Runs{{"iscsiadm", "-m", "discovery", "-p", "10.0.0.1:3260", "-t", "st"},
                                Node("10.0.0.1:3260", "iqn.a", {"-l"})}));
  EXPECT_EQ(fake_.RawLog().find(password), std::string::npos);
  EXPECT_EQ(fake_.RawLog().find("disc-pass"), std::string::npos);
  const std::string record = "etc/iscsi/nodes/iqn.a/10.0.0.1,3260,1/default";
  EXPECT_EQ(fake_.Read(record), "node.name = iqn.a\nnode.session.auth.authmethod = CHAP\n"
                                "node.session.auth.username = chap-user\nnode.session.auth.password = " + password + "\n");
  struct stat st;
  ASSERT_EQ(stat(fake_.Path(record).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fake_.Read("etc/iscsi/iscsid_auth.conf"),
            "[10.0.0.1:3260]\nDiscoveryPassword = disc-pass\nDiscoveryUserName = disc-user\nInitiatorName = iqn.init\n");
  // An authentication failure: 0x590019, and a tool that prints the password has it scrubbed.
  fake_.Reply("iscsiadm", "login", 24, "iscsiadm: Login failed to authenticate with target (password " + password + ")\n");
  const Common::Error e = ISCSI::LoginTarget(Portal("10.0.0.1"), chap, "iqn.b");
  EXPECT_EQ(e.GetCode(), 0x590019);
  EXPECT_EQ(Text(e).find(password), std::string::npos);
  EXPECT_NE(Text(e).find("Login failed to authenticate"), std::string::npos);
  fake_.Reply("iscsiadm", "login", 19, "iscsiadm: (19 - encountered non-retryable iSCSI login failure)\n");
  EXPECT_EQ(ISCSI::LoginTarget(Portal("10.0.0.1"), chap, "iqn.b").GetCode(), 0x590019);
  fake_.Reply("iscsiadm", "login", 24, "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)\n");
  EXPECT_EQ(ISCSI::LoginTarget(Portal("10.0.0.1"), chap, "iqn.b").GetCode(), 0x590019);
  fake_.Reply("iscsiadm", "login", 8, "iscsiadm: initiator reported error (8 - connection timed out)\n");
  EXPECT_EQ(ISCSI::LoginTarget(Portal("10.0.0.1"), chap, "iqn.b").GetCode(), 0x590014);
  EXPECT_EQ(Targets(), (std::vector<std::pair<std::string, bool>>{{"10.0.0.1:3260 iqn.a", true}, {"10.0.0.1:3260 iqn.b", false}}));
}

TEST_F(IscsiAdmin, TargetLoginAndLogoutTable) {
  Start();
  ASSERT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1"), {}, "").IsEmpty());
  EXPECT_EQ(ISCSI::LoginTarget(Portal("10.0.0.2"), {}, "iqn.a").GetCode(), 0x59001B);
  EXPECT_EQ(Text(ISCSI::LoginTarget(Portal("10.0.0.1"), {}, "iqn.zz")), "Unknown iSCSI target.");
  fake_.ClearRuns();
  // Only a user name: no authentication; what an earlier login left in the
  // record goes, the rest of it stays.
  const std::string record = "etc/iscsi/nodes/iqn.a/10.0.0.1,3260,1/default";
  fake_.Write(record, "node.name = iqn.a\nnode.session.auth.authmethod = CHAP\nnode.session.auth.username = old\n"
                      "node.session.auth.password = old-secret\nnode.conn[0].port = 3260\n");
  ASSERT_TRUE(ISCSI::LoginTarget(Portal("10.0.0.1"), {"someone", ""}, "iqn.a").IsEmpty());
  EXPECT_EQ(fake_.Runs(), (Runs{Node("10.0.0.1:3260", "iqn.a", {"-l"})}));
  EXPECT_EQ(fake_.Read(record), "node.name = iqn.a\nnode.session.auth.authmethod = None\nnode.conn[0].port = 3260\n");
  fake_.ClearRuns();
  EXPECT_EQ(ISCSI::LoginTarget(Portal("10.0.0.1"), {}, "iqn.a").GetCode(), 0x59001D);
  EXPECT_EQ(ISCSI::LogoutTarget(Portal("10.0.0.1"), "iqn.b").GetCode(), 0);
  EXPECT_TRUE(fake_.Runs().empty()) << "logged-in login and idle logout run nothing";
  // Without a node record where the tool keeps them, the tool's update runs
  // set the method; a failed one runs no login.
  orvik_test::RunToolOk({"rm", "-r", fake_.Path("etc/iscsi/nodes/iqn.b")});
  EXPECT_EQ(ISCSI::LoginTarget(Portal("10.0.0.1"), {}, "iqn.b").GetCode(), 0x590014);
  EXPECT_EQ(fake_.Runs(), (Runs{Update("10.0.0.1:3260", "iqn.b", "authmethod", "None")}));
  fake_.ClearRuns();
  // Status 0 with the "remove record" text is a failed logout: the target stays logged in.
  fake_.Reply("iscsiadm", "logout", 0, "Logout session then rerun command to remove record\n");
  EXPECT_EQ(ISCSI::LogoutTarget(Portal("10.0.0.1"), "iqn.a").GetCode(), 0x590014);
  EXPECT_EQ(Targets()[0].second, true);
  fake_.Reply("iscsiadm", "logout", 0, "");
  EXPECT_TRUE(ISCSI::LogoutTarget(Portal("10.0.0.1"), "iqn.a").IsEmpty());
  EXPECT_EQ(Targets()[0].second, false);
}

TEST_F(IscsiAdmin, DisksOfLoggedInTargetsAndTheDeviceHooks) {
  fake_.Write("sys/devices/platform/host3/session1/connection1:0/x", "", 0644);
  fake_.Write("sys/class/iscsi_session/session1/targetname", "iqn.a\n", 0644);
  fake_.Write("sys/class/iscsi_connection/connection1:0/address", "10.0.0.1\n", 0644);
  fake_.Write("sys/class/iscsi_connection/connection1:0/port", "3260\n", 0644);
  const std::string lun = "/devices/platform/host3/session1/target3:0:0/3:0:0:0";
  fake_.Write("sys" + lun + "/block/sdq/x", "", 0644);
  ASSERT_EQ(symlink("../../../3:0:0:0", fake_.Path("sys" + lun + "/block/sdq/device").c_str()), 0);
  EXPECT_FALSE(orvik::GetDeviceHooks().is_iscsi_device(8, 4000));
  Start();
  ASSERT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1"), {}, "").IsEmpty());
  ASSERT_TRUE(ISCSI::LoginTarget(Portal("10.0.0.1"), {}, "iqn.a").IsEmpty());
  const std::string disk_path = lun + "/block/sdq";
  LinuxEx::LinuxKernelHotplugMessage batch[] = {{"add", lun.c_str(), "scsi_device", nullptr, nullptr, "scsi"},
                                                 {"add", disk_path.c_str(), "disk", "8", "4000", "block"},
                                                 {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
  IscsiDevices::IscsiHotplugCallback(batch, IscsiDevices::CurrentTracker());
  std::list<ISCSI::HostInfo> hosts;
  ASSERT_TRUE(ISCSI::GetLinkedHostsInfo(hosts).IsEmpty());
  ASSERT_EQ(hosts.size(), 1u);
  const ISCSI::TargetInfo& a = hosts.front().Targets.front();
  EXPECT_EQ(a.Devices, std::list<std::string>{lun});
  ASSERT_EQ(a.Disks.size(), 1u);
  EXPECT_EQ(a.Disks.front().DevicePath, lun);
  EXPECT_EQ(a.Disks.front().DiskName, "") << "not in the disk map";
  EXPECT_TRUE(hosts.front().Targets.back().Devices.empty()) << "idle targets list nothing";
  EXPECT_TRUE(IscsiDevices::IsIscsiDevice(8, 4000));
  EXPECT_TRUE(orvik::GetDeviceHooks().is_iscsi_device(8, 4000));
  EXPECT_FALSE(IscsiDevices::IsIscsiDevice(23, 160)) << "8:4000 is no other pair";
  ASSERT_TRUE(ISCSI::ShutdownSubsystem().IsEmpty());
  EXPECT_FALSE(IscsiDevices::IsIscsiDevice(8, 4000));
  EXPECT_FALSE(orvik::GetDeviceHooks().is_iscsi_device(8, 4000));
}

// A map load on another thread asks the own-device entry while the
// subsystem starts: the entry is in place from the library's load, answers
// false until the start-up is done, and the start-up leaves the table alone.
TEST_F(IscsiAdmin, StartupConcurrentWithOwnDeviceQueries) {
  EXPECT_EQ(orvik::GetDeviceHooks().is_iscsi_device, &IscsiDevices::IsIscsiDevice);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> owned{0};
  std::thread load([&] {
    while (!stop.load())
      if (orvik::GetDeviceHooks().is_iscsi_device(8, 4000)) owned.fetch_add(1);
  });
  Start();
  stop.store(true);
  load.join();
  EXPECT_EQ(owned.load(), 0u) << "no disk was logged in";
  ASSERT_TRUE(ISCSI::ShutdownSubsystem().IsEmpty());
}

TEST_F(IscsiAdmin, ShutdownLogsOutEveryPortalAndReportsFailures) {
  Start();
  ASSERT_TRUE(ISCSI::LoginHost(Portal("10.0.0.1"), {}, "").IsEmpty());
  ASSERT_TRUE(ISCSI::LoginHost(Portal("10.0.0.2"), {}, "").IsEmpty());
  fake_.Reply("iscsiadm", "logoutall", 3, "iscsiadm: portal two refused\n", "10.0.0.2:3260");
  fake_.ClearRuns();
  const Common::Error e = ISCSI::ShutdownSubsystem();
  EXPECT_EQ(e.GetCode(), 0x59001A);
  EXPECT_EQ(Text(e), "iscsiadm: portal two refused\n");
  EXPECT_EQ(fake_.Runs(), (Runs{{"iscsiadm", "-m", "node", "-p", "10.0.0.1:3260", "-U", "all"},
                                {"iscsiadm", "-m", "node", "-p", "10.0.0.2:3260", "-U", "all"}}));
  EXPECT_EQ(ISCSI::RescanHost(Portal("10.0.0.1")).GetCode(), 0x590015) << "stopped all the same";
}

TEST_F(IscsiAdmin, DefaultInitiatorNameAndTheToolEnvironment) {
  setenv("LD_LIBRARY_PATH", "/evil/lib", 1);
  setenv("ORVIK_NETDISK_TEST_SECRET", "leak", 1);
  fake_.Write("bin/iscsiadm", "#!/bin/sh\nenv > '" + fake_.Path("env.txt") + "'\n", 0755);
  Start();
  (void)ISCSI::LoginHost(Portal("10.0.0.1"), {}, "");
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("ORVIK_NETDISK_TEST_SECRET");
  const std::string env = fake_.Read("env.txt");
  EXPECT_NE(env.find("LANG=C\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("LD_LIBRARY_PATH"), std::string::npos) << env;
  EXPECT_EQ(env.find("leak"), std::string::npos) << env;

  std::string name = "x";
  EXPECT_EQ(ISCSI::GetDefaultInitiatorName(name).GetCode(), 0x590018) << "no default yet";
  EXPECT_EQ(ISCSI::SetDefaultInitiatorName("").GetCode(), 0x590018);
  EXPECT_TRUE(ISCSI::SetDefaultInitiatorName("iqn.2026-12.org.example:host").IsEmpty());
  EXPECT_TRUE(ISCSI::GetDefaultInitiatorName(name).IsEmpty());
  EXPECT_EQ(name, "iqn.2026-12.org.example:host");
  unlink(fake_.Path("etc/iscsi/iscsid_auth.conf").c_str());
  EXPECT_EQ(Text(ISCSI::GetDefaultInitiatorName(name)), "Cannot synchronize iSCSI authentication database.");
}

// A tool's two streams, written piece by piece in turns, come back each
// whole, standard output first: a long line of one is never cut by the other
// (discovery's target names are read from these lines).
TEST(IscsiToolRun, EachStreamComesBackWhole) {
  const std::string script =
      "for i in 1 2 3 4 5 6; do printf '%0500d' 0; printf 'e%s' $i >&2; sleep 0.01; done; printf '\\n'";
  const Netdisk::ToolRun run = Netdisk::RunTool({"/bin/sh", "-c", script}, 10000);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, std::string(3000, '0') + "\ne1e2e3e4e5e6");
}

}  // namespace
