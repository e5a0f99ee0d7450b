// The Ext allocation's exclusions for a sector-level backup, group by group, against what dumpe2fs shows of each group.
#include "fs/ext/ext2_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvik_test::ScratchDir;

// The blocks dumpe2fs says a backup leaves out for groups 1 and up: with
// INODE_UNINIT the group's inode bitmap and inode table (wherever they lie);
// with BLOCK_UNINIT the whole group, otherwise its backup superblock and its
// descriptor copies, but not a meta group's home descriptor block (in the
// first group of its meta group).
std::set<uint32_t> ExpectedExclusions(const std::string& image, uint32_t descriptors_per_block, bool meta_bg) {
  std::set<uint32_t> out;
  std::istringstream lines(orvik_test::RunToolOk({"dumpe2fs", image}));
  std::string line;
  uint32_t group = 0, first = 0, last = 0;
  bool inodes_uninit = false, blocks_uninit = false;
  auto range = [&](const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return;
    std::istringstream in(text.substr(at + label.size()));
    uint32_t a = 0, b = 0;
    char dash = 0;
    in >> a;
    if (in.peek() == '-') in >> dash >> b;
    else b = a;
    for (uint32_t x = a; x <= b; ++x) out.insert(x);
  };
  while (std::getline(lines, line)) {
    if (line.rfind("Group ", 0) == 0) {
      std::sscanf(line.c_str(), "Group %u: (Blocks %u-%u)", &group, &first, &last);
      inodes_uninit = line.find("INODE_UNINIT") != std::string::npos;
      blocks_uninit = line.find("BLOCK_UNINIT") != std::string::npos;
      if (group != 0 && blocks_uninit)
        for (uint32_t x = first; x <= last; ++x) out.insert(x);
      continue;
    }
    if (group == 0) continue;
    // With flex groups the bitmaps and table may lie in another group.
    if (inodes_uninit) {
      range(line, "Inode bitmap at ");
      range(line, "Inode table at ");
    }
    if (blocks_uninit) continue;
    range(line, "Backup superblock at ");
    if (!meta_bg || group % descriptors_per_block != 0) {
      range(line, "Group descriptors at ");
      range(line, "Group descriptor at ");
    }
  }
  return out;
}

// A full block bitmap A loses exactly the blocks dumpe2fs names, for sparse
// superblock backups in front of the whole table (ext2), for uninitialised
// groups with their metadata packed into flex groups (ext4), and for
// descriptors by meta groups, homes kept (ext4 with meta_bg).
TEST(ExtAllocation, ABackupLeavesOutTheGroupsBlocksDumpe2fsShows) {
  const std::string ext4 = std::string(ext_test::kExt4Features) + ",uninit_bg";
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<std::string> options;
    bool meta_bg;
  };
  const Case cases[] = {
      {"sparse_backups", resizer::kFSExt2, {"-t", "ext2", "-b", "1024"}, false},
      {"uninitialised_flex", resizer::kFSExt4, {"-t", "ext4", "-b", "1024", "-g", "2048", "-O", ext4}, false},
      {"meta_groups", resizer::kFSExt4,
       {"-t", "ext4", "-b", "1024", "-g", "1024", "-O", ext4 + ",meta_bg,^resize_inode"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string image = dir.Join("v.img");
    ext_test::MakeExt(image, 48u << 20, c.options);
    ext_test::Opened o = ext_test::Place(image, c.type);
    auto& p = static_cast<resizer::Ext2fsProcessor&>(*o.processor);
    p.ReadSuperblock();
    p.volume().ReadGroupDescriptors();
    ASSERT_GT(p.volume().geometry().groups, 4u);
    const std::set<uint32_t> expected =
        ExpectedExclusions(image, p.volume().DescriptorsPerBlock(), c.meta_bg);
    ASSERT_FALSE(expected.empty());

    Bitmap& a = p.allocation().block_bitmap_a();
    a.Reset(p.block_count());
    a.MarkRange(0, p.block_count(), true);
    p.allocation().ExcludeUnneededGroupBlocks(p.volume(), p.block_count());
    uint32_t wrong = 0;
    for (uint32_t b = 0; b < p.block_count(); ++b)
      if (a.Test(b) == (expected.count(b) != 0) && wrong++ < 5) ADD_FAILURE() << "block " << b;
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
