// The Ext4 processor against mkfs.ext4 volumes: flex metadata lists and lookups equal dumpe2fs, huge-file block counts, and the inode walk's view of an inode.
#include "engine/engine_errors.h"
#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext4_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using resizer::BlockRangeList;
using resizer::Ext4fsProcessor;
using orvik_test::RunTool;
using orvik_test::ScratchDir;

// Turns the outcome of f into a number a test can compare: the code of a thrown Common::Error, or
// 0 when f returns normally. An exception of another type is not caught here and reaches the test
// framework.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

// A volume opened and read far enough that its geometry and group descriptors can be queried. The
// superblock is read first because the descriptor table is sized and located from its geometry. p
// is borrowed from opened.processor, so it is valid only while that processor lives; the unchecked
// static_cast relies on Place having been asked for kFSExt4.
struct Placed {
  ext_test::Opened opened;
  Ext4fsProcessor* p = nullptr;
  explicit Placed(const std::string& image, bool writable = false)
      : opened(ext_test::Place(image, resizer::kFSExt4, writable)) {
    p = static_cast<Ext4fsProcessor*>(opened.processor.get());
    p->ReadSuperblock();
    p->volume().ReadGroupDescriptors();
  }
};

// ---- flex groups ----

// Per group, what dumpe2fs lists.
struct GroupLayout {
  std::vector<uint64_t> copies;  // superblock and descriptor copies
  // Both ends of the table are inclusive. A field stays 0 when no line of the dump supplies it.
  uint64_t block_bitmap = 0, inode_bitmap = 0, table_first = 0, table_last = 0;
};

// Reads the dump line by line: a group heading opens a new entry and the lines below fill it. The
// group number itself is not stored, so an entry's position in the result stands for it, which
// holds because dumpe2fs lists the groups in order from 0.
std::vector<GroupLayout> DumpGroups(const std::string& image) {
  std::istringstream in(orvik_test::RunToolOk({"dumpe2fs", image}));
  std::vector<GroupLayout> groups;
  std::string line;
  // Reads the number, or the range, that follows key. "Inode table at 259-514" gives a = 259 and b
  // = 514, while a single number gives a == b. When the key is absent it returns false and leaves
  // a and b untouched, so callers use them only after true.
  auto number_after = [](const std::string& l, const std::string& key, uint64_t& a, uint64_t& b) {
    const size_t at = l.find(key);
    if (at == std::string::npos) return false;
    size_t used = 0;
    a = b = std::stoull(l.substr(at + key.size()), &used);
    // stoull reports how many characters it consumed, so this is the position just after the first
    // number.
    const size_t dash = at + key.size() + used;
    if (dash < l.size() && l[dash] == '-') b = std::stoull(l.substr(dash + 1));
    return true;
  };
  while (std::getline(in, line)) {
    // The superblock header also has lines that begin with "Group ", such as the descriptor size,
    // so a digit must follow. The cast is needed because isdigit is undefined for negative char
    // values.
    if (line.rfind("Group ", 0) == 0 && line.size() > 6 && isdigit(static_cast<unsigned char>(line[6]))) {
      groups.emplace_back();
      continue;
    }
    // Lines of the superblock header come before the first group, when there is no entry for
    // back() to return.
    if (groups.empty()) continue;
    GroupLayout& g = groups.back();
    uint64_t a, b;
    // One line can name both a superblock and descriptors, so each key is tried on it. The
    // singular and plural keys cannot both match the same text. Reserved GDT blocks match no key,
    // so the test expects IsMetadataBlock to be false for them.
    for (const char* key : {"superblock at ", "Group descriptors at ", "Group descriptor at "})
      if (number_after(line, key, a, b))
        for (uint64_t k = a; k <= b; ++k) g.copies.push_back(k);
    if (number_after(line, "Block bitmap at ", a, b)) g.block_bitmap = a;
    if (number_after(line, "Inode bitmap at ", a, b)) g.inode_bitmap = a;
    if (number_after(line, "Inode table at ", a, b)) {
      g.table_first = a;
      g.table_last = b;
    }
  }
  return groups;
}

// One volume layout: options go after the common mkfs arguments, and name becomes the test's
// suffix, so it may hold only letters, digits and underscores.
struct FlexCase {
  const char* name;
  uint64_t bytes;
  std::vector<std::string> options;
};

class Ext4FlexTest : public ::testing::TestWithParam<FlexCase> {};

// The flex metadata lists hold each flex group's bitmaps and tables in the
// order dumpe2fs shows; IsMetadataBlock and GetInodeTableBlockIndex agree
// with dumpe2fs on every block; the full read passes.
TEST_P(Ext4FlexTest, MetadataListsAndLookupsEqualDumpe2fs) {
  const FlexCase& c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  std::vector<std::string> options = {"-t", "ext4", "-O", ext_test::kExt4Features};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ext_test::MakeExt(image, c.bytes, options);
  const std::vector<GroupLayout> groups = DumpGroups(image);
  Placed v(image);
  Ext4fsProcessor& p = *v.p;
  ASSERT_EQ(groups.size(), p.volume().geometry().groups);
  const uint32_t per_flex = p.volume().GetGroupsPerFlex(), tables = p.volume().geometry().table_blocks_per_group;
  // The header has no such line on a volume without flex groups; the volume is then expected to
  // report one group per flex group.
  EXPECT_EQ(std::to_string(per_flex), ext_test::DumpHeader(image)["Flex block group size"].empty()
                                          ? "1"
                                          : ext_test::DumpHeader(image)["Flex block group size"]);

  std::set<uint64_t> metadata;
  std::map<uint64_t, uint32_t> table_index;
  // With 1 KiB blocks the first data block is 1, so block 0 counts as metadata; with 4 KiB blocks
  // it is 0 and the loop adds nothing.
  for (uint64_t b = 0; b < p.volume().geometry().first_data_block; ++b) metadata.insert(b);
  for (uint32_t g = 0; g < groups.size(); ++g) {
    const GroupLayout& l = groups[g];
    metadata.insert(l.copies.begin(), l.copies.end());
    metadata.insert(l.block_bitmap);
    metadata.insert(l.inode_bitmap);
    ASSERT_EQ(l.table_last - l.table_first + 1, tables) << g;
    for (uint64_t k = l.table_first; k <= l.table_last; ++k) {
      metadata.insert(k);
      // The index runs on across groups: with 256 table blocks per group, the third table block of
      // group 2 has index 2 * 256 + 2 = 514.
      table_index[k] = static_cast<uint32_t>(g * tables + (k - l.table_first));
    }
  }
  if (per_flex > 1) {
    // Rounds up, as the last flex group may be partial: 10 groups at 4 per flex group give 9 / 4 +
    // 1 = 3, and the last one has n = min(4, 10 - 8) = 2 groups.
    const uint32_t flexes = (p.volume().geometry().groups - 1) / per_flex + 1;
    for (uint32_t f = 0; f < flexes; ++f) {
      const BlockRangeList& list = p.GetFlexMetadataList(f);
      const uint32_t first = f * per_flex, n = std::min(per_flex, p.volume().geometry().groups - first);
      // The list is n block bitmaps, then n inode bitmaps, then n whole tables. For n = 4, the
      // block bitmaps are at indexes 0 to 3, the inode bitmaps at 4 to 7, and the tables start at
      // 8.
      ASSERT_EQ(list.Length(), 2 * n + n * tables) << f;
      EXPECT_FALSE(list.IsSparse());
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(list.Map(i), groups[first + i].block_bitmap) << f << " " << i;
        EXPECT_EQ(list.Map(n + i), groups[first + i].inode_bitmap) << f << " " << i;
        for (uint32_t k = 0; k < tables; ++k)
          ASSERT_EQ(list.Map(2 * n + i * tables + k), groups[first + i].table_first + k) << f << " " << i;
      }
    }
    // The error text comes as 16-bit characters; narrowing them one by one is enough for this
    // ASCII message.
    std::basic_string<unsigned short> text;
    try {
      p.GetFlexMetadataList(flexes);
      ADD_FAILURE() << "no error beyond the last flex group";
    } catch (const Common::Error& e) {
      e.GetText(text);
      EXPECT_EQ(std::string(text.begin(), text.end()), "Internal error: flex index out of range");
    }
  }
  // The counters rise only on a mismatch, and the first five of each kind are reported by block,
  // so a broken lookup does not flood the log while the totals stay exact.
  uint32_t metadata_wrong = 0, index_wrong = 0;
  for (uint32_t b = 0; b < p.block_count(); ++b) {
    if (p.volume().IsMetadataBlock(b) != (metadata.count(b) != 0) && metadata_wrong++ < 5) ADD_FAILURE() << "metadata " << b;
    const auto it = table_index.find(b);
    const std::optional<uint32_t> got = p.volume().GetInodeTableBlockIndex(b);
    // A block outside the inode tables must give no value at all, not index 0, which is the first
    // table block of group 0.
    const bool right = it == table_index.end() ? !got.has_value() : got.has_value() && *got == it->second;
    if (!right && index_wrong++ < 5) ADD_FAILURE() << "table index " << b;
  }
  EXPECT_EQ(metadata_wrong, 0u);
  EXPECT_EQ(index_wrong, 0u);
  // Valid blocks end at block_count() - 1, so the count itself is the first value refused.
  EXPECT_EQ(CodeOf([&] { p.volume().IsMetadataBlock(p.block_count()); }), resizer::kInternalError);
  EXPECT_EQ(CodeOf([&] { p.ReadControlStructures(0, nullptr); }), 0);
  // A bitmap moved by a descriptor setter (into another flex group): the lookups follow it.
  if (per_flex == 1) return;
  // Group 1 is in flex group 0 whenever per_flex is above 1. The target must not be metadata
  // beforehand, or the check after the move would prove nothing.
  const uint32_t moved_to = p.block_count() - 1, old = p.volume().GetGroupInodeBitmapBlock(1);
  ASSERT_FALSE(p.volume().IsMetadataBlock(moved_to));
  p.volume().SetGroupInodeBitmapBlock(1, moved_to);
  EXPECT_TRUE(p.volume().IsMetadataBlock(moved_to));
  EXPECT_EQ(p.volume().IsMetadataBlock(old), old < p.volume().geometry().first_data_block);
  // Inode bitmaps start at index n, so group 1's is at n + 1, which is 5 for a full flex group of
  // 4.
  EXPECT_EQ(p.GetFlexMetadataList(0).Map(std::min(per_flex, p.volume().geometry().groups) + 1), moved_to);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Ext4FlexTest,
    ::testing::Values(FlexCase{"flex16_64bit_1k", 150u << 20, {"-b", "1024"}},
                      FlexCase{"flex4_64bit_4k", 160u << 20, {"-b", "4096", "-g", "4096", "-G", "4"}},
                      FlexCase{"flex16_32bit_uninit_bg", 150u << 20, {"-b", "1024", "-O", "^64bit,uninit_bg"}},
                      FlexCase{"no_flex", 40u << 20, {"-b", "1024", "-O", "^flex_bg"}}),
    [](const ::testing::TestParamInfo<FlexCase>& i) { return std::string(i.param.name); });

// ---- inodes ----

TEST(Ext4Inodes, HugeFileBlockCountsFollowTheFeatureAndTheFlag) {
  ScratchDir dir;
  const std::string with = dir.Join("huge.img"), without = dir.Join("plain.img");
  ext_test::MakeExt(with, 32u << 20, {"-t", "ext4", "-b", "4096", "-O", ext_test::kExt4Features});
  ext_test::MakeExt(without, 32u << 20,
                    {"-t", "ext4", "-b", "4096", "-O", std::string(ext_test::kExt4Features) + ",^huge_file"});
  Placed huge(with), plain(without);
  // Confirms that the two volumes really differ in the feature; otherwise both halves of the table
  // would test the same path.
  ASSERT_NE(huge.p->volume().geometry().feature_word & resizer::ext::kFeatHugeFile, 0u);
  ASSERT_EQ(plain.p->volume().geometry().feature_word & resizer::ext::kFeatHugeFile, 0u);
  const uint32_t blocks = huge.p->block_count();
  struct Case {
    const char* name;
    bool feature, flag;
    uint32_t low, high;
    std::optional<uint32_t> blocks;  // none: CorruptInode
  };
  // Without the huge flag the count is in 512-byte sectors, 8 to a 4 KiB block: 16 give 2 blocks,
  // and 12 give one and a half, which is refused. A high half of 1 means 2^32 sectors, far beyond
  // 32 MiB. The limit is exclusive: blocks - 1 passes, blocks does not.
  const Case cases[] = {
      {"sectors", true, false, 16, 0, 2},
      {"sectors not a whole block", true, false, 12, 0, std::nullopt},
      {"blocks with the huge flag", true, true, 5, 0, 5},
      {"blocks just below the volume", true, true, blocks - 1, 0, blocks - 1},
      {"high half beyond the volume", true, false, 0, 1, std::nullopt},
      {"the block count itself", true, true, blocks, 0, std::nullopt},
      {"huge flag without the feature", false, true, 5, 0, std::nullopt},
      {"high half without the feature", false, false, 8, 1, std::nullopt},
      {"plain sectors without the feature", false, false, 8, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> inode(256, 0);
    // Only the low count, the 16-bit high count and the flags are set; the rest of the inode stays
    // zero.
    resizer::ext::PutLe32(inode.data() + 0x1C, c.low);
    resizer::ext::PutLe16(inode.data() + 0x74, static_cast<uint16_t>(c.high));
    if (c.flag) resizer::ext::PutLe32(inode.data() + 0x20, resizer::ext::kInodeFlagHugeFile);
    Ext4fsProcessor& p = c.feature ? *huge.p : *plain.p;
    uint32_t got = 0;
    const int code = CodeOf([&] { got = p.walker().GetInodeBlockCount(inode.data()); });
    if (c.blocks) {
      EXPECT_EQ(code, 0) << c.name;
      EXPECT_EQ(got, *c.blocks) << c.name;
    } else {
      EXPECT_EQ(code, resizer::kCorruptInodeCode) << c.name;
    }
  }
}

// Keeps the inode copy a walk hands its visitor.
class InodeCopy : public resizer::ext::InodeBlockVisitor {
 public:
  void ProcessBlock(uint32_t, bool) override {}
  // Copies the bytes, so they can be compared after the walk and its volume are gone.
  void ProcessInode(const uint8_t* inode, uint32_t size) override { bytes.assign(inode, inode + size); }
  std::vector<uint8_t> bytes;
};

// The walk's copy of an inode does not change with its access time (both
// fields); an extra size beyond the inode and an extent-mapped inode on a
// volume without extents are CorruptInode.
TEST(Ext4Inodes, TheWalkHidesAccessTimesAndRefusesBadInodes) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), plain = dir.Join("blockmap.img"), data = dir.Join("data");
  orvik_test::WriteFile(data, orvik_test::RandomBytes(20000, 5));
  ext_test::MakeExt(image, 16u << 20, {"-t", "ext4", "-b", "1024", "-I", "256", "-O", ext_test::kExt4Features});
  ext_test::Debugfs(image, "write " + data + " f\n");
  // Opens the volume afresh on each call, so edits made by debugfs in between are seen, and closes
  // it before the next edit. Returns the error code with the visitor's copy.
  auto walked = [&](const std::string& img) {
    Placed v(img);
    // Index 11 is inode 12, since inode numbers start at 1; it is the first file written to a new
    // volume. With 1 KiB blocks and 256-byte inodes, 11 % 4 = 3 puts it 768 bytes into its table
    // block.
    const uint64_t at = uint64_t{v.p->volume().GetInodeTableBlockOfInode({11})} * v.p->volume().geometry().block_size +
                        (11 % (v.p->volume().geometry().block_size / v.p->volume().geometry().inode_size)) *
                            v.p->volume().geometry().inode_size;
    const std::vector<uint8_t> inode = orvik_test::ReadBytes(img, at, v.p->volume().geometry().inode_size);
    InodeCopy copy;
    const int code = CodeOf([&] { v.p->walker().WalkInodeBlocks(copy, inode.data()); });
    return std::make_pair(code, copy.bytes);
  };
  const auto first = walked(image);
  ASSERT_EQ(first.first, 0);
  ASSERT_EQ(first.second.size(), 256u);
  ext_test::Debugfs(image, "sif f atime 20200102030405\nsif f atime_extra 0x12345678\n");
  const auto second = walked(image);
  EXPECT_EQ(second.first, 0);
  EXPECT_EQ(second.second, first.second);
  // The counterpart to the access time: a change to another time field must show in the copy.
  ext_test::Debugfs(image, "sif f mtime_extra 0x4\n");
  EXPECT_NE(walked(image).second, first.second);
  ext_test::Debugfs(image, "sif f extra_isize 132\n");  // 128 + 132 > 256
  EXPECT_EQ(walked(image).first, resizer::kCorruptInodeCode);

  ext_test::MakeExt(plain, 16u << 20,
                    {"-t", "ext4", "-b", "1024", "-O", std::string(ext_test::kExt4Features) + ",^extent,^64bit"});
  ext_test::Debugfs(plain, "write " + data + " f\n");
  // The block-mapped file walks without error first, so the refusal below comes from the flag
  // alone.
  EXPECT_EQ(walked(plain).first, 0);
  ext_test::Debugfs(plain, "sif f flags 0x80000\n");
  EXPECT_EQ(walked(plain).first, resizer::kCorruptInodeCode);
}

// The marker starts at 0, is set by hand in the record, and must reach a second processor and come
// back out of it. That processor never reads a superblock, so the record is its source for the
// value.
TEST(Ext4Inodes, TheLargeBlockCountMarkerTravelsInThePartitionInformation) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 16u << 20, {"-t", "ext4", "-O", ext_test::kExt4Features});
  Placed v(image);
  resizer::PartitionInformation record;
  v.p->GetPartitionInformation(record);
  EXPECT_EQ(record.ext.large_block_count, 0);
  record.ext.large_block_count = 1;
  auto other = resizer::CreateProcessor(resizer::kFSExt4);
  // The second processor is given a plain pointer to v's disk. It is declared after v and so is
  // destroyed before it.
  other->SetPlacement(v.opened.disk.get(), 0, 0, v.opened.disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  other->SetPartitionInformation(record);
  EXPECT_TRUE(static_cast<Ext4fsProcessor&>(*other).large_block_count_seen());
  resizer::PartitionInformation back;
  other->GetPartitionInformation(back);
  EXPECT_EQ(back.ext.large_block_count, 1);
}

}  // namespace
