// orvik copy onto storage its source shares: a move only when both sides name the same path, refused under any other name, the source unchanged.
#include "family_volumes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::RunOrvik;
using orvik_test::RunTool;
using orvik_test::ScratchDir;
using orvik_test::ToolResult;

// A loop device over `file` from byte `offset` (`limit` bytes, 0: to the end), detached at the end.
class OffsetLoop {
 public:
  OffsetLoop(const std::string& file, uint64_t offset, uint64_t limit) {
    std::vector<std::string> argv = {"losetup", "--find", "--show", "--offset", std::to_string(offset)};
    if (limit != 0) argv.insert(argv.end(), {"--sizelimit", std::to_string(limit)});
    argv.push_back(file);
    const ToolResult r = RunTool(argv);
    if (r.status == 0) path_ = r.out.substr(0, r.out.find('\n'));
  }
  ~OffsetLoop() {
    if (!path_.empty()) RunTool({"losetup", "-d", path_});
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SharedStorageTest, CopyOntoItsOwnStorageUnderAnotherNameIsRefused) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const orvik_test::Family& fat = orvik_test::Families()[1];
  const std::string image = dir.Join("fat.img");
  orvik_test::MakeVolume(fat, image, tree);
  const std::string hard = dir.Join("hard.img"), soft = dir.Join("soft.img");
  ASSERT_EQ(link(image.c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink(image.c_str(), soft.c_str()), 0);
  const std::string md5 = Md5OfFile(image);
  OffsetLoop at0(image, 0, 0), at1m(image, 1 << 20, 0), part(image, 1 << 20, 32 << 20);
  struct Case {
    const char* name;
    std::string from, to;
  };
  std::vector<Case> cases = {
      {"hard link", image, hard},
      {"symbolic link", image, soft},
      {"file onto its loop device at offset 0", image, at0.path()},
      {"loop device at offset 0 onto its file", at0.path(), image},
      {"file onto its loop device at 1 MiB", image, at1m.path()},
      {"loop device at 1 MiB onto its file", at1m.path(), image},
      {"a partition-like stretch (offset and size limit) onto its file", part.path(), image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from.empty() || c.to.empty()) {
      ADD_FAILURE() << "losetup could not attach the file";
      continue;
    }
    const ToolResult r = RunOrvik({"copy", c.from, c.to});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("shares storage with the source"), std::string::npos) << r.err;
    EXPECT_EQ(Md5OfFile(image), md5);
  }
  const ToolResult check = orvik_test::CheckWithPeer(fat, image);
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST(SharedStorageTest, CopyWithTheSamePathOnBothSidesIsAMove) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const orvik_test::Family& fat = orvik_test::Families()[1];
  const std::string image = dir.Join("fat.img");
  orvik_test::MakeVolume(fat, image, tree);
  const std::string listing = RunOrvik({"list", image}).out;
  // Made room for a move up by 1 MiB.
  orvik_test::RunToolOk({"truncate", "-s", std::to_string((fat.sectors + 2048) * 512), image});
  const ToolResult r =
      RunOrvik({"copy", image, image, "--size", std::to_string(fat.sectors), "--to", "2048"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string moved = dir.Join("moved.img");
  orvik_test::RunToolOk({"dd", "if=" + image, "of=" + moved, "bs=512", "skip=2048", "status=none"});
  const ToolResult check = orvik_test::CheckWithPeer(fat, moved);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(RunOrvik({"list", moved}).out, listing);
}

TEST(SharedStorageTest, APartitionOfALoopDeviceOntoItsDiskIsRefused) {
  ScratchDir dir;
  const std::string disk = dir.Join("disk.img");
  orvik_test::MakeImage(disk, 64 << 20);
  orvik_test::RunToolOk({"sfdisk", "--quiet", disk}, "label: dos\n2048,65536,c\n");
  orvik_test::LoopDevice::Options options;
  options.partitions = true;
  orvik_test::LoopDevice loop(disk, options);
  ASSERT_TRUE(loop.ok());
  if (access(loop.Partition(1).c_str(), F_OK) != 0) RunTool({"partx", "-a", loop.path()});
  for (int i = 0; i < 40 && access(loop.Partition(1).c_str(), F_OK) != 0; ++i) usleep(50000);
  if (access(loop.Partition(1).c_str(), F_OK) != 0)
    GTEST_SKIP() << "this kernel makes no partitions of loop devices (the offset loop case stands in)";
  orvik_test::RunToolOk({"mkfs.fat", "-F", "16", loop.Partition(1)});
  const std::string md5 = Md5OfFile(disk);
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"copy", loop.Partition(1), loop.path(), "--to", "4096"},
        {"copy", loop.Partition(1), disk, "--to", "4096"}}) {
    const ToolResult r = RunOrvik(run);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("shares storage with the source"), std::string::npos) << r.err;
  }
  loop.Detach();
  EXPECT_EQ(Md5OfFile(disk), md5);
}

}  // namespace
