// orvik netdisk: iSCSI and NDAS operations from standard input against fake tools under --system-root.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netdisk/fake_system.h"
#include "support/scratch.h"
#include "tools/orvik/orvik_runner.h"

namespace {

using netdisk_test::FakeSystem;

TEST(NetdiskCommand, RunsOperationsFromStandardInput) {
  FakeSystem fake;
  fake.Reply("iscsiadm", "discovery", 0, "10.0.0.1:3260,1 iqn.a\n10.0.0.1:3260,1 x;touch PWNED\n");
  fake.Write("secrets/password", "chap-Secret-1\n");
  fake.Write("secrets/key", "KEY99\n");
  fake.Write("ndas/serial", "SER1\n");
  const std::string node = fake.Path("blocknode");
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(250, 300)), 0);
  const std::string script =
      "iscsi list\n"
      "iscsi start\n"
      "iscsi login-host 10.0.0.1 3260\n"
      "iscsi login 10.0.0.1 3260 \"x;touch PWNED\" --user u --password-file " + fake.Path("secrets/password") + "\n"
      "iscsi list\n"
      "iscsi login-host \"a;b\" 3260\n"
      "iscsi initiator-name iqn.2026-12.org.example:h\n"
      "iscsi initiator-name\n"
      "ndas start\n"
      "ndas connect AAAAA --key-file " + fake.Path("secrets/key") + "\n"
      "ndas list\n"
      "own-of " + node + "\n"
      "ndas disconnect AAAAA\n"
      "wait 1\n"
      "iscsi login 10.0.0.1\n"
      "bogus \"unclosed\n";
  const orvik_test::ToolResult r =
      orvik_test::RunTool({orvik_test::OrvikPath(), "netdisk", "--system-root", fake.root()}, script);
  EXPECT_EQ(r.status, 1) << "some lines failed";
  EXPECT_EQ(r.out,
            "error 0x590015 iSCSI subsystem is not started.\n"
            "ok\n"
            "ok\n"
            "ok\n"
            "host 10.0.0.1:3260\n"
            "target iqn.a idle\n"
            "target x;touch PWNED connected\n"
            "ok\n"
            "error 0x590014 iscsiadm: not a valid portal address and port\n"
            "ok\n"
            "initiator iqn.2026-12.org.example:h\n"
            "ok\n"
            "ok\n"
            "ok\n"
            "device AAAAA\n"
            "ok\n"
            "own none\n"
            "ok\n"
            "ok\n"
            "ok\n"
            "error usage iscsi login A P T [--user U --password-file F]\n"
            "error usage a double quote is not closed\n")
      << r.err;
  const std::string log = fake.RawLog();
  EXPECT_EQ(log.find("chap-Secret-1"), std::string::npos);
  EXPECT_EQ(r.out.find("chap-Secret-1") + r.err.find("chap-Secret-1"), 2 * std::string::npos);
  EXPECT_EQ(r.out.find("KEY99"), std::string::npos);
  EXPECT_NE(fake.Read("etc/iscsi/nodes/x;touch PWNED/10.0.0.1,3260,1/default").find("password = chap-Secret-1"),
            std::string::npos);
  EXPECT_NE(access("/PWNED", F_OK), 0);
  EXPECT_FALSE(fake.Exists("PWNED"));
  // The session's end logged out of the portal it left connected and stopped the NDAS service.
  const auto runs = fake.Runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[runs.size() - 2], (std::vector<std::string>{"iscsiadm", "-m", "node", "-p", "10.0.0.1:3260", "-U", "all"}));
  EXPECT_EQ(runs.back(), (std::vector<std::string>{"ndasadmin", "stop"}));
}

TEST(NetdiskCommand, RefusesABadSystemRoot) {
  const orvik_test::ToolResult r = orvik_test::RunTool({orvik_test::OrvikPath(), "netdisk", "--system-root", "relative"}, "");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
