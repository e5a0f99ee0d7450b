// JFS volumes written by the Debian kernel in a virtual machine: a filled volume checks, images and reads back alike, and a volume cut off mid-churn is read as replayed without a write and replayed clean by orvik replay.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/scratch.h"
#include "tests/vm/jfs_vm_support.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

using jfs_vm_test::FsckClean;
using jfs_vm_test::GuestJob;
using jfs_vm_test::Orvik;
using jfs_vm_test::Sha;

// Whether a manifest line (its path last, or before " -> ") names `path` or
// a path below it; a path ending in "*" names every path it begins.
bool Names(const std::string& line, const std::string& path) {
  if (!path.empty() && path.back() == '*') return line.find(path.substr(0, path.size() - 1)) != std::string::npos;
  for (const std::string& end : {std::string(), std::string("/"), std::string(" -> ")}) {
    const std::string p = " " + path + end;
    const size_t at = line.find(p);
    if (at != std::string::npos && (!end.empty() || at + p.size() == line.size())) return true;
  }
  return false;
}

// The lines of a manifest that name none of the given paths.
std::set<std::string> Without(const std::vector<std::string>& lines, const std::vector<std::string>& paths) {
  std::set<std::string> kept;
  for (const std::string& l : lines) {
    bool named = false;
    for (const std::string& p : paths) named = named || Names(l, p);
    if (!named) kept.insert(l);
  }
  return kept;
}

uint32_t Le32At(const std::string& image, uint64_t offset) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, offset, 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

class JfsVm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "boots virtual machines of its own";
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  ScratchDir dir_;
};

// A volume made by mkfs.jfs (`by_library` false) or by orvik format. Both
// have 4 KiB blocks: the kernel mounts no other block size.
void MakeVolume(const std::string& image, bool by_library) {
  orvik_test::MakeImage(image, 256 << 20);
  if (by_library)
    RunToolOk({Orvik(), "format", "jfs", image});
  else
    RunToolOk({"mkfs.jfs", "-q", image});
}

class JfsVmCrash : public JfsVm, public ::testing::WithParamInterface<bool> {};

TEST_P(JfsVmCrash, CrashedVolumeIsReadAsReplayedAndReplaysClean) {
  const std::string crashed = dir_.Join("crashed.img"), a = dir_.Join("a.img"), out = dir_.Join("out.img");
  MakeVolume(crashed, GetParam());
  std::vector<std::string> synced, replayed, imaged;
  if (!GuestJob(dir_, crashed, "crash", synced)) GTEST_SKIP() << "no virtual machine";
  // Cut off mounted, with a log still to replay.
  const uint64_t log = uint64_t{Le32At(crashed, 32768 + 76)} * 4096;
  ASSERT_EQ(Le32At(crashed, 32768 + 40) & 1, 1u);
  ASSERT_EQ(Le32At(crashed, log + 4096 + 28) & 1, 0u);
  RunToolOk({"cp", "--sparse=always", crashed, a});

  // Reading verbs go through the replay and write nothing.
  const std::string before = Sha(crashed);
  const orvik_test::ToolResult check = RunTool({Orvik(), "check", crashed});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const orvik_test::ToolResult bits = RunTool({Orvik(), "bitmap", crashed});
  ASSERT_EQ(bits.status, 0) << bits.err;
  ASSERT_EQ(RunTool({Orvik(), "image", crashed, out}).status, 0);
  EXPECT_EQ(Sha(crashed), before);
  EXPECT_TRUE(FsckClean(out));

  // Written home: clean, state 0, log redone; the bitmap is the one read
  // through the replay.
  const orvik_test::ToolResult replay = RunTool({Orvik(), "replay", a});
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_TRUE(FsckClean(a));
  EXPECT_EQ(Le32At(a, 32768 + 40), 0u);
  EXPECT_EQ(Le32At(a, 61440 + 40), 0u);
  EXPECT_EQ(Le32At(a, log + 4096 + 28) & 1, 1u);
  EXPECT_EQ(RunTool({Orvik(), "bitmap", a}).out, bits.out);

  // The files synced before the churn read back unchanged; the churn's
  // committed changes are there.
  ASSERT_TRUE(GuestJob(dir_, a, "manifest", replayed));
  const std::vector<std::string> churned = {"./huge/n*", "./deep/a/b", "./moved b", "./many/file_1", "./many/file_5",
                                            "./many/renamed_5", "./many/file_7", "./many/file_9", "./many/spacer_3",
                                            "./frag.txt", "./fresh"};
  std::set<std::string> expected = Without(synced, churned), got = Without(replayed, churned);
  EXPECT_EQ(got, expected);
  const std::string all = [&] {
    std::string s;
    for (const std::string& l : replayed) s += l + "\n";
    return s;
  }();
  EXPECT_NE(all.find("./fresh/f29"), std::string::npos);
  EXPECT_NE(all.find("./many/renamed_5"), std::string::npos);
  EXPECT_EQ(all.find("./many/file_7"), std::string::npos);
  EXPECT_NE(all.find("user.late"), std::string::npos);
  // The image of the crashed volume is the replayed volume.
  ASSERT_TRUE(GuestJob(dir_, out, "manifest", imaged));
  EXPECT_EQ(imaged, replayed);

  // A twin replayed by jfsutils holds the same files, where its replay leaves
  // a volume fsck.jfs calls clean (it has been seen to give up on these logs
  // and still exit 0; then the checker and the manifests above judge alone).
  const std::string peer = dir_.Join("peer.img");
  RunToolOk({"cp", "--sparse=always", crashed, peer});
  const orvik_test::ToolResult peer_replay = RunTool({"fsck.jfs", "--replay_journal_only", peer});
  if (peer_replay.status == 0 && FsckClean(peer)) {
    std::vector<std::string> peer_files;
    ASSERT_TRUE(GuestJob(dir_, peer, "manifest", peer_files));
    EXPECT_EQ(peer_files, replayed);
  } else {
    RecordProperty("peer_replay", "not clean: " + std::to_string(peer_replay.status));
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, JfsVmCrash, ::testing::Values(false, true));

class JfsVmFill : public JfsVm, public ::testing::WithParamInterface<bool> {};

TEST_P(JfsVmFill, FilledVolumeImagesToAVolumeWithTheSameManifest) {
  const std::string image = dir_.Join("filled.img"), out = dir_.Join("image.img");
  MakeVolume(image, GetParam());
  std::vector<std::string> filled, imaged;
  if (!GuestJob(dir_, image, "fill", filled)) GTEST_SKIP() << "no virtual machine";
  ASSERT_GT(filled.size(), 4200u);
  ASSERT_TRUE(FsckClean(image));
  // The walk reads every inode and tree of the kernel's volume.
  const orvik_test::ToolResult check = RunTool({Orvik(), "check", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ASSERT_EQ(RunTool({Orvik(), "image", image, out}).status, 0);
  EXPECT_TRUE(FsckClean(out));
  ASSERT_TRUE(GuestJob(dir_, out, "manifest", imaged));
  EXPECT_EQ(imaged, filled);
}

INSTANTIATE_TEST_SUITE_P(Makers, JfsVmFill, ::testing::Values(false, true));

}  // namespace
