// The iSCSI authentication file: the round-trip table, host sections, the lock, and rewrites that keep the old file on failure.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "netdisk/fake_system.h"
#include "netdisk/iscsi/iscsi_auth_database.h"
#include "support/scratch.h"

namespace {

using netdisk_test::FakeSystem;

constexpr const char* kAuthFile = "etc/iscsi/iscsid_auth.conf";

TEST(IscsiAuthDatabase, TextRoundTripTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* written;
  } cases[] = {
      {"comments and blank lines only", "# a\n\n   \n#b\n", ""},
      {"unclosed header ends the section", "[A]\nk = v\n[B\nx = y\n[C]\nz = 1\n", "[A]\nk = v\n[C]\nz = 1\n"},
      {"blanks around key, equals and value", "[S]\n  key \t=  some value  \n", "[S]\nkey = some value\n"},
      {"nothing before or after the equals sign", "[S]\n= v\nk =\nk2 = a=b=c\n", "[S]\nk2 = a=b=c\n"},
      {"keys before the first header", "k = v\n[S]\nj = w\n", "[S]\nj = w\n"},
      {"two sections of one name merge", "[S]\na = 1\nb = 2\n[S]\na = 3\n", "[S]\na = 3\nb = 2\n"},
      {"digit names sort before DEFAULTS", "[DEFAULTS]\nInitiatorName = iqn.x\n[10.0.0.1:3260]\nDiscoveryUserName = u\n",
       "[10.0.0.1:3260]\nDiscoveryUserName = u\n[DEFAULTS]\nInitiatorName = iqn.x\n"},
      {"a header alone leaves no trace", "[Empty]\n[S]\nk = v\n", "[S]\nk = v\n"},
      {"empty section name skips its keys", "[]\nk = v\n", ""},
      {"carriage returns trimmed", "[S]\r\nk = v\r\n", "[S]\nk = v\n"},
  };
  for (const Case& c : cases) {
    IscsiAuthDatabase::SectionMap sections;
    IscsiAuthDatabase::Parse(c.text, sections);
    EXPECT_EQ(IscsiAuthDatabase::Format(sections), c.written) << c.name;
  }
}

TEST(IscsiAuthDatabase, HostSectionAndDefaultInitiatorName) {
  FakeSystem fake;
  fake.Write(kAuthFile, "# old comment\n[DEFAULTS]\nInitiatorName = iqn.old\nOther = kept\n[10.0.0.1:3260]\n"
                        "DiscoveryUserName = u0\nDiscoveryPassword = p0\n",
             0640);
  const Netdisk::SystemPaths paths = fake.Paths();
  LinuxEx::ISCSI::HostAddressInfo host;
  host.Address = "10.0.0.1";
  LinuxEx::ISCSI::Credentials user_only;
  user_only.UserName = "u1";
  // A user name without a password removes the former credentials.
  EXPECT_TRUE(IscsiAuthDatabase(paths).UpdateHostSection(host, user_only, "iqn.init"));
  EXPECT_EQ(fake.Read(kAuthFile), "[10.0.0.1:3260]\nInitiatorName = iqn.init\n[DEFAULTS]\nInitiatorName = iqn.old\nOther = kept\n");
  LinuxEx::ISCSI::Credentials both{"u2", "secret"};
  host.Port = 3261;
  EXPECT_TRUE(IscsiAuthDatabase(paths).UpdateHostSection(host, both, ""));
  EXPECT_NE(fake.Read(kAuthFile).find("[10.0.0.1:3261]\nDiscoveryPassword = secret\nDiscoveryUserName = u2\n"),
            std::string::npos);
  // The rewritten file is 0600 at most (the old 0640 loses the group bit).
  struct stat st;
  ASSERT_EQ(stat(fake.Path(kAuthFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string name = "stale";
  EXPECT_TRUE(IscsiAuthDatabase(paths).ReadDefaultInitiatorName(name));
  EXPECT_EQ(name, "iqn.old");
  EXPECT_TRUE(IscsiAuthDatabase(paths).WriteDefaultInitiatorName("iqn.new"));
  EXPECT_TRUE(IscsiAuthDatabase(paths).ReadDefaultInitiatorName(name));
  EXPECT_EQ(name, "iqn.new");
  EXPECT_NE(fake.Read(kAuthFile).find("Other = kept"), std::string::npos);

  // Values that would not read back as one value are refused, the file unchanged.
  const std::string before = fake.Read(kAuthFile);
  EXPECT_FALSE(IscsiAuthDatabase(paths).WriteDefaultInitiatorName("iqn.a\n[evil]\nx = y"));
  EXPECT_FALSE(IscsiAuthDatabase(paths).UpdateHostSection(host, LinuxEx::ISCSI::Credentials{"u", "p\nq = r"}, ""));
  EXPECT_EQ(fake.Read(kAuthFile), before);

  // Only the file and the lock exist afterwards: no temp file, nothing of /tmp.
  std::set<std::string> names;
  DIR* dir = opendir(fake.Path("etc/iscsi").c_str());
  while (dirent* e = readdir(dir)) names.insert(e->d_name);
  closedir(dir);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "iscsid_auth.conf", "nodes"}));
  EXPECT_TRUE(fake.Exists("run/lock/orvik-iscsid_auth.lock"));
  EXPECT_FALSE(fake.Exists("tmp"));
  EXPECT_EQ(Netdisk::SystemPaths().auth_lock.rfind("/run/lock/", 0), 0u);
}

TEST(IscsiAuthDatabase, MissingFileAndEmptyNames) {
  FakeSystem fake;
  const Netdisk::SystemPaths paths = fake.Paths();
  std::string name = "x";
  EXPECT_FALSE(IscsiAuthDatabase(paths).ReadDefaultInitiatorName(name)) << "no DEFAULTS section";
  EXPECT_EQ(name, "");
  unlink(fake.Path(kAuthFile).c_str());
  EXPECT_FALSE(IscsiAuthDatabase(paths).WriteDefaultInitiatorName("iqn.x"));
  EXPECT_FALSE(fake.Exists(kAuthFile)) << "the file is never created";
  // An empty name fails without the lock: a held lock does not delay it.
  fake.Write(kAuthFile, "");
  const int fd = open(fake.Path("run/lock/orvik-iscsid_auth.lock").c_str(), O_RDONLY | O_CREAT, 0444);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IscsiAuthDatabase(paths).WriteDefaultInitiatorName(""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  close(fd);
}

TEST(IscsiAuthDatabase, LockIsBoundedAndRefusesForeignFiles) {
  FakeSystem fake;
  const Netdisk::SystemPaths paths = fake.Paths();
  const std::string lock = fake.Path("run/lock/orvik-iscsid_auth.lock");
  {
    const int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0444);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    IscsiAuthDatabase db(paths);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db.AcquireLock()) << "another holder keeps it";
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(db.LockFd, -1);
    close(fd);
    EXPECT_TRUE(db.AcquireLock());
  }
  // A link in the lock's place is never followed; a file of another user is refused.
  unlink(lock.c_str());
  ASSERT_EQ(symlink(fake.Path("etc/iscsi/iscsid_auth.conf").c_str(), lock.c_str()), 0);
  EXPECT_FALSE(IscsiAuthDatabase(paths).AcquireLock());
  unlink(lock.c_str());
  fake.Write("run/lock/orvik-iscsid_auth.lock", "", 0444);
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(IscsiAuthDatabase(paths).AcquireLock());
  unlink(lock.c_str());
  fake.Write("run/lock/orvik-iscsid_auth.lock", "", 0666);
  EXPECT_FALSE(IscsiAuthDatabase(paths).AcquireLock()) << "writable by others";
}

// A rewrite on a full file system fails and keeps the old file whole.
TEST(IscsiAuthDatabase, FullFileSystemKeepsTheOldFile) {
  FakeSystem fake;
  const std::string folder = fake.Path("etc/iscsi");
  orvik_test::Mount mount("tmpfs", folder, "tmpfs", "size=64k,mode=0755");
  ASSERT_TRUE(mount.ok());
  const std::string old_text = "[DEFAULTS]\nInitiatorName = iqn.old\n";
  fake.Write(kAuthFile, old_text);
  {
    // Fill what is left.
    const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  const std::string long_name = "iqn." + std::string(16384, 'n');
  EXPECT_FALSE(IscsiAuthDatabase(fake.Paths()).WriteDefaultInitiatorName(long_name));
  EXPECT_EQ(fake.Read(kAuthFile), old_text);
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dirent* e = readdir(dir)) names.insert(e->d_name);
  closedir(dir);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "iscsid_auth.conf", "filler"})) << "no temp file left";
  mount.Unmount();
}

}  // namespace
