// Storage identity through the device tree: loop devices to their backing file with offset and size limit, partitions of them, stacked devices to their components.
#include "engine/storage_identity.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using resizer::StorageExtent;

// A device tree with loop7 (7:0) over a file at offset 1 MiB with an 8 MiB
// size limit, its partitions loop7p1 (259:0, sectors 2048-6143) and loop7p2
// (259:1, sectors 8192-10239), and dm-0 (253:0) stacked over loop7; block
// nodes of those numbers lie in the scratch folder.
class StorageIdentityTree : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // Builds the tree afresh in a new folder.
  void Build() {
    dir_holder_.reset(new orvik_test::ScratchDir());
    // Parents come before their children, because mkdir creates one level at a time.
    for (const char* d : {"sys", "sys/dev", "sys/dev/block", "sys/devices", "sys/devices/virtual",
                          "sys/devices/virtual/block", kLoop, kLoopQueue, kPart1, kPart2, kDm, kDmSlaves, "nodes"})
      ASSERT_EQ(mkdir(Dir().Join(d).c_str(), 0755), 0) << d;
    // The target is resolved from the link's own folder: from sys/dev/block, two levels up is sys,
    // so the link stays inside the scratch tree.
    Link("../../devices/virtual/block/loop7", "sys/dev/block/7:0");
    Link("../../devices/virtual/block/loop7/loop7p1", "sys/dev/block/259:0");
    Link("../../devices/virtual/block/loop7/loop7p2", "sys/dev/block/259:1");
    Link("../../devices/virtual/block/dm-0", "sys/dev/block/253:0");
    Link("../../loop7", std::string(kDmSlaves) + "/loop7");
    backing_ = Dir().Join("backing.img");
    // The file is 16 MiB while the loop device covers only 1 MiB to 9 MiB of it, so a length taken
    // from the file size instead of the limit would show.
    orvik_test::MakeImage(backing_, 16 << 20);
    Write(std::string(kLoop) + "/dev", "7:0\n");
    Write(std::string(kLoopQueue) + "/backing_file", backing_ + "\n");
    Write(std::string(kLoopQueue) + "/offset", "1048576\n");
    Write(std::string(kLoopQueue) + "/sizelimit", "8388608\n");
    Write(std::string(kPart1) + "/dev", "259:0\n");
    Write(std::string(kPart1) + "/partition", "1\n");
    Write(std::string(kPart1) + "/start", "2048\n");
    Write(std::string(kPart1) + "/size", "4096\n");
    Write(std::string(kPart2) + "/dev", "259:1\n");
    Write(std::string(kPart2) + "/partition", "2\n");
    Write(std::string(kPart2) + "/start", "8192\n");
    Write(std::string(kPart2) + "/size", "2048\n");
    Write(std::string(kDm) + "/dev", "253:0\n");
    // Creating block nodes usually needs privileges. A refusal is kept in ok_ rather than failing,
    // so that the tests can skip themselves.
    ok_ = Node("loop7", 7, 0) && Node("loop7p1", 259, 0) && Node("loop7p2", 259, 1) && Node("dm-0", 253, 0);
  }

  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), Dir().Join(name).c_str()), 0) << name;
  }
  // Replaces the whole content of an existing file. The temporary stream closes at the end of the
  // statement, so the text is in place before the next call reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(Dir().Join(name)) << text; }
  bool Node(const std::string& name, unsigned ma, unsigned mi) {
    return mknod(Dir().Join("nodes/" + name).c_str(), S_IFBLK | 0600, makedev(ma, mi)) == 0;
  }

  // Hands the scratch folder's sys to ResolveStorage as the device tree, so the made-up device
  // numbers are looked up there and not on the running machine. The error code is checked here;
  // the extents are returned for the caller to check.
  std::vector<StorageExtent> Resolve(const std::string& path, int expect_code = 0) {
    std::vector<StorageExtent> out;
    EXPECT_EQ(resizer::ResolveStorage(path, out, Dir().Join("sys")).GetCode(), expect_code) << path;
    return out;
  }
  std::string NodePath(const std::string& name) const { return Dir().Join("nodes/" + name); }

  static constexpr const char* kLoop = "sys/devices/virtual/block/loop7";
  static constexpr const char* kLoopQueue = "sys/devices/virtual/block/loop7/loop";
  static constexpr const char* kPart1 = "sys/devices/virtual/block/loop7/loop7p1";
  static constexpr const char* kPart2 = "sys/devices/virtual/block/loop7/loop7p2";
  static constexpr const char* kDm = "sys/devices/virtual/block/dm-0";
  static constexpr const char* kDmSlaves = "sys/devices/virtual/block/dm-0/slaves";
  std::unique_ptr<orvik_test::ScratchDir> dir_holder_;
  orvik_test::ScratchDir& Dir() const { return *dir_holder_; }
  std::string backing_;
  bool ok_ = false;
};

TEST_F(StorageIdentityTree, LoopDevicesAndTheirPartitionsAreStretchesOfTheBackingFile) {
  if (!ok_) GTEST_SKIP() << "block nodes cannot be made here";
  struct stat file;
  // Device and inode identify the backing file, so the extents can be matched to it without
  // relying on the path alone.
  ASSERT_EQ(stat(backing_.c_str(), &file), 0);
  const struct {
    const char* node;
    // Bytes within the backing file: the loop offset plus the partition's start in 512-byte
    // sectors. For loop7p2 that is 1048576 + 8192 * 512 = 5242880, with a length of 2048 * 512 =
    // 1048576.
    uint64_t offset, length;
  } cases[] = {
      {"loop7", 1u << 20, 8u << 20},
      {"loop7p1", (1u << 20) + 2048 * 512, 4096 * 512},
      {"loop7p2", (1u << 20) + 8192 * 512, 2048 * 512},
  };
  for (const auto& c : cases) {
    const std::vector<StorageExtent> x = Resolve(NodePath(c.node));
    ASSERT_EQ(x.size(), 1u) << c.node;
    EXPECT_EQ(x[0].kind, StorageExtent::Kind::kFile) << c.node;
    EXPECT_EQ(x[0].device, file.st_dev);
    EXPECT_EQ(x[0].inode, file.st_ino);
    EXPECT_EQ(x[0].offset, c.offset) << c.node;
    EXPECT_EQ(x[0].length, c.length) << c.node;
    EXPECT_TRUE(x[0].exact);
    EXPECT_EQ(x[0].path, backing_);
  }
  const std::vector<StorageExtent> file_itself = Resolve(backing_);
  const std::vector<StorageExtent> p1 = Resolve(NodePath("loop7p1")), p2 = Resolve(NodePath("loop7p2"));
  const std::vector<StorageExtent> loop = Resolve(NodePath("loop7"));
  EXPECT_TRUE(resizer::StorageOverlaps(p1, file_itself));
  EXPECT_TRUE(resizer::StorageOverlaps(p1, loop));
  // In the backing file loop7p1 ends at byte 4194304 and loop7p2 begins at 5242880, so sharing a
  // file is not enough to overlap.
  EXPECT_FALSE(resizer::StorageOverlaps(p1, p2));  // two partitions side by side
  const std::string other = Dir().Join("other.img");
  orvik_test::MakeImage(other, 1 << 20);
  EXPECT_FALSE(resizer::StorageOverlaps(p1, Resolve(other)));
  // Paths that hold no volume and paths that do not exist reach no storage.
  EXPECT_TRUE(Resolve(Dir().Join("nodes")).empty());
  // Resolve also expects code 0 here: a missing path gives an empty list, not an error.
  EXPECT_TRUE(Resolve(Dir().Join("missing")).empty());
}

TEST_F(StorageIdentityTree, StackedDevicesReachTheirComponentsInexactly) {
  if (!ok_) GTEST_SKIP() << "block nodes cannot be made here";
  const std::vector<StorageExtent> dm = Resolve(NodePath("dm-0"));
  // One extent for the file reached through slaves/loop7 and one for the stacked device itself, in
  // that order.
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[0].kind, StorageExtent::Kind::kFile);
  // The tree says which device lies below dm-0 but not which part of it is used, so the stretch
  // cannot be exact.
  EXPECT_FALSE(dm[0].exact);
  EXPECT_EQ(dm[1].kind, StorageExtent::Kind::kDisk);
  EXPECT_EQ(dm[1].device, makedev(253, 0));
  // Anywhere on the backing file may hold the stacked device's data.
  EXPECT_TRUE(resizer::StorageOverlaps(dm, Resolve(NodePath("loop7p2"))));
  EXPECT_TRUE(resizer::StorageOverlaps(dm, Resolve(backing_)));
}

TEST_F(StorageIdentityTree, GarbageInTheLoopEntryIsAnError) {
  if (!ok_) GTEST_SKIP() << "block nodes cannot be made here";
  const struct {
    const char* file;
    const char* text;
  } cases[] = {
      {"backing_file", "relative/path\n"}, {"backing_file", "\n"}, {"offset", "x\n"},
      {"offset", "-1\n"},                  {"sizelimit", "1 2\n"}, {"sizelimit", ""},
  };
  for (const auto& c : cases) {
    // Each case spoils one attribute; without a new tree the garbage of an earlier case would
    // still be there and could cause the expected error by itself.
    Build();  // a fresh tree for each case
    if (!ok_) return;
    Write(std::string(kLoopQueue) + "/" + c.file, c.text);
    // Resolved through the partition, whose own entries are intact, so the error has to come from
    // the loop entry of its parent.
    Resolve(NodePath("loop7p1"), 0x70003);
  }
}

}  // namespace
