// JFS copies of volumes the Debian kernel filled in a virtual machine: copied larger, to the same size, smaller and to 16 MiB, each checks clean with fsck.jfs, keeps the boot area and lists the same manifest in the guest; a destination too small is refused and left as it was.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/image_files.h"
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

class JfsVmCopy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "boots virtual machines of its own";
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  ScratchDir dir_;
};

// The kernel fills a volume made by mkfs.jfs (false) or by orvik format
// (true): a directory of 4,200 entries, a fragmented file, hard links, a
// symlink whose target lives in a block, xattrs inline, in an extent, on an
// empty file and on a directory. Each copy is clean and reads back alike.
TEST_P(JfsVmCopy, CopiesOfAFilledVolumeCheckCleanAndReadBackAlike) {
  const std::string source = dir_.Join("filled.img");
  orvik_test::MakeImage(source, 256 << 20);
  if (GetParam())
    RunToolOk({Orvik(), "format", "jfs", source});
  else
    RunToolOk({"mkfs.jfs", "-q", source});
  std::vector<std::string> filled, copied;
  if (!GuestJob(dir_, source, "fill", filled)) GTEST_SKIP() << "no virtual machine";
  ASSERT_GT(filled.size(), 4200u);
  ASSERT_TRUE(FsckClean(source));
  // A boot area the copy keeps.
  orvik_test::WriteBytes(source, 1024, {'B', 'O', 'O', 'T', '-', 'J', 'F', 'S'});
  const std::string source_sha = Sha(source);
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(source, 0, 32768);

  const struct {
    const char* name;
    uint64_t bytes;
  } cases[] = {{"larger, with more IAGs than the root maps", 1ull << 30}, {"the same size", 256ull << 20},
               {"smaller", 40ull << 20}, {"16 MiB", 16ull << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.Join("copy.img");
    orvik_test::MakeImage(target, c.bytes);
    const orvik_test::ToolResult r = RunTool({Orvik(), "copy", source, target});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Sha(source), source_sha);
    EXPECT_TRUE(FsckClean(target));
    EXPECT_EQ(RunTool({Orvik(), "check", target}).status, 0);
    EXPECT_EQ(orvik_test::ReadBytes(target, 0, 32768), boot);
    ASSERT_TRUE(GuestJob(dir_, target, "manifest", copied));
    EXPECT_EQ(copied, filled);
  }

  // Smaller than what the volume holds: refused before any write.
  const std::string tiny = dir_.Join("tiny.img");
  orvik_test::MakeImage(tiny, 12 << 20);
  const std::string tiny_sha = Sha(tiny);
  EXPECT_NE(RunTool({Orvik(), "copy", source, tiny}).status, 0);
  EXPECT_EQ(Sha(tiny), tiny_sha);
  EXPECT_EQ(Sha(source), source_sha);
}

INSTANTIATE_TEST_SUITE_P(Makers, JfsVmCopy, ::testing::Values(false, true));

}  // namespace
