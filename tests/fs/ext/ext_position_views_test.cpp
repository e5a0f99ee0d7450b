// The views of a resize's position classes: inode-table runs answering every block of real volumes as the processor does, and the word forms answering as position-by-position tests.
#include "ext_test_support.h"
#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext2_remap.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using orvik_test::ScratchDir;

// Two tests hold fast lookups against slow ones that answer a single position at a time. The first
// formats real volumes, loads them through the ext2 processor and compares the inode-table views
// with the processor's own answers, first block by block and then in 64-bit words. The second
// needs no volume: it combines random bitmaps into views and checks their words, counts and
// searches. In a word, bit k stands for the start position plus k, and positions past the end must
// read as 0.
constexpr uint64_t kMiB = 1 << 20;

struct Layout {
  const char* name;
  uint32_t type;
  uint64_t bytes;
  std::vector<std::string> mkfs;
};

class ExtTableRunsTest : public ::testing::TestWithParam<Layout> {};

// Ext2InodeTableRuns::Index, and the views' tests built on it, against
// GetInodeTableBlockIndex and IsMetadataBlock block by block: tables in their
// own groups (ext2, ext3), packed by flex groups (ext4, also with more groups
// than one flex group holds), and with descriptor blocks by meta groups.
TEST_P(ExtTableRunsTest, EveryBlockAnswersAsTheProcessor) {
  const Layout c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, c.bytes, c.mkfs);
  ext_test::Opened o = ext_test::Place(image, c.type);
  auto& p = static_cast<resizer::Ext2fsProcessor&>(*o.processor);
  // The superblock comes first, then the control structures; the views and the expected values
  // below draw on the geometry, inode bitmap and metadata map these reads fill in.
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  ASSERT_GT(p.volume().geometry().groups, 1u);
  // Table blocks with index 0 and 1 are left out by Test in both views, while TableIndex still
  // reports them.
  const uint32_t reserved = 2;
  const resizer::Ext2InodeTableRuns runs(&p);
  const resizer::Ext2InodeTableView tables(&p, reserved);
  const resizer::Ext2UsedInodeTableView used(&p, reserved);
  // Inodes per table block. With 1024-byte blocks and 256-byte inodes it is 4, so table block 5
  // covers inode bits 20 to 23.
  const uint32_t ipb = p.volume().geometry().block_size / p.volume().geometry().inode_size;
  uint32_t table_blocks = 0;
  for (uint32_t b = 0; b < p.block_count(); ++b) {
    const std::optional<uint32_t> want = p.volume().GetInodeTableBlockIndex(b);
    ASSERT_EQ(runs.Index(b), want) << "block " << b;
    ASSERT_EQ(tables.TableIndex(b), want) << "block " << b;
    ASSERT_EQ(tables.Test(b), want && *want >= reserved) << "block " << b;
    bool holds_used = false;
    if (want && *want >= reserved) {
      const uint32_t first = *want * ipb;
      // The result is checked against the upper bound as well as kBitNotFound, so a set bit
      // belonging to the next table block cannot count for this one.
      const uint32_t found = p.allocation().inodes().FindNextSet(first, first + ipb);
      holds_used = found != kBitNotFound && found < first + ipb;
    }
    ASSERT_EQ(used.Test(b), holds_used) << "block " << b;
    if (want) {
      ++table_blocks;
      ASSERT_TRUE(p.volume().IsMetadataBlock(b)) << "block " << b;
    }
  }
  // The loop compares the views with the processor, so a table block missed by both would pass
  // there; the total catches it.
  EXPECT_EQ(table_blocks, p.volume().geometry().groups * p.volume().geometry().table_blocks_per_group);
  // The word forms, from the metadata map, against the tests (words that
  // start anywhere in a 64-block span).
  const resizer::Ext2InodeTableView mapped_tables(&p, reserved, &p.allocation().metadata_map());
  const resizer::Ext2UsedInodeTableView mapped_used(&p, reserved, &p.allocation().metadata_map());
  const resizer::Ext2NonMetadataView data(&p, &p.allocation().metadata_map());
  // Steps of 61 are shorter than a word, so no block is skipped, and as 61 and 64 share no factor
  // the starts reach every offset within a word. The extra 64 positions bring in words that lie
  // wholly past the volume.
  for (uint64_t b = 0; b < uint64_t{p.block_count()} + 64; b += 61) {
    const uint64_t t = mapped_tables.Bits(b), u = mapped_used.Bits(b), n = data.Bits(b);
    for (uint32_t k = 0; k < 64; ++k) {
      const uint64_t q = b + k;
      // Checked before Test and IsMetadataBlock are called, so neither is asked about a block past
      // the end; the word forms must give 0 there, the non-metadata view included.
      const bool inside = q < p.block_count();
      const uint32_t at = static_cast<uint32_t>(q);
      ASSERT_EQ((t >> k) & 1, inside && tables.Test(at) ? 1u : 0u) << "block " << q;
      ASSERT_EQ((u >> k) & 1, inside && used.Test(at) ? 1u : 0u) << "block " << q;
      ASSERT_EQ((n >> k) & 1, inside && !p.volume().IsMetadataBlock(at) ? 1u : 0u) << "block " << q;
    }
  }
  EXPECT_EQ(runs.Index(p.block_count()), std::nullopt);
  EXPECT_EQ(runs.Index(0xFFFFFFFFu), std::nullopt);
}

// The 80 MiB case has 10 groups of 8192 blocks, so -G 4 gives flex groups of 4, 4 and 2, the last
// one incomplete. The 24 MiB case has 3 groups, each with its own table.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExtTableRunsTest,
    ::testing::Values(Layout{"Ext2Groups", resizer::kFSExt2, 24 * kMiB, {"-t", "ext2", "-b", "1024"}},
                      Layout{"Ext3Groups4k", resizer::kFSExt3, 300 * kMiB, {"-t", "ext3", "-b", "4096"}},
                      Layout{"Ext4Flex", resizer::kFSExt4, 64 * kMiB,
                             {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "1024"}},
                      Layout{"Ext4SmallFlexManyGroups", resizer::kFSExt4, 80 * kMiB,
                             {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "1024", "-G", "4"}},
                      Layout{"Ext4MetaGroups", resizer::kFSExt4, 64 * kMiB,
                             {"-t", "ext4", "-O", std::string(ext_test::kExt4Features) + ",^resize_inode,meta_bg",
                              "-b", "1024"}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// ---- the word forms ----

template <class V>
void ExpectSameAsTests(const V& v, std::mt19937& rng) {
  // Starts run up to 69 positions past the end, so words that straddle the end and words entirely
  // beyond it are both compared. The sum is taken in 64 bits so that it cannot wrap.
  const uint64_t end = uint64_t{v.End()} + 70;
  for (uint64_t p = 0; p < end; ++p) {
    const uint64_t bits = v.Bits(p);
    for (uint32_t k = 0; k < 64; ++k) {
      const uint64_t q = p + k;
      const bool want = q < v.End() && v.Test(static_cast<uint32_t>(q));
      ASSERT_EQ(((bits >> k) & 1) != 0, want) << "position " << q << " word at " << p;
    }
  }
  for (uint32_t round = 0; round < 60; ++round) {
    // The range may be empty, start past the end of the view or reach beyond it; the members must
    // agree with the free functions in those cases too.
    const uint32_t from = rng() % static_cast<uint32_t>(end), to = from + rng() % 300;
    const uint32_t count = CountSetInView(v, from, to);
    ASSERT_EQ(v.CountSet(from, to), count) << from << ".." << to;
    for (uint32_t n = 0; n <= count; ++n)
      ASSERT_EQ(v.FindNthSet(from, n, to), FindNthSetInView(v, from, n, to)) << from << ".." << to << " n " << n;
  }
}

// Random bitmaps of sizes that are and are not multiples of 64, at offsets
// that are and are not, in unions, intersections and differences.
TEST(ExtPositionWords, CountsAndSearchesAgreeWithTests) {
  using resizer::ext_words::BothWords;
  using resizer::ext_words::LessWords;
  using resizer::ext_words::OffsetWords;
  using resizer::ext_words::UnionWords;
  // The fixed seed makes each run draw the same sizes, bits and offsets, so a failing round can be
  // repeated.
  std::mt19937 rng(20);
  for (uint32_t round = 0; round < 12; ++round) {
    Bitmap a(1 + rng() % 700), b(1 + rng() % 700), c(1 + rng() % 700);
    for (Bitmap* m : {&a, &b, &c}) {
      // A density of 1 sets every bit, since any number modulo 1 is 0; 4 sets about one bit in
      // four.
      const uint32_t density = 1 + rng() % 4;
      for (uint32_t i = 0; i < m->End(); ++i)
        if (rng() % density == 0) m->Set(i);
      if (round % 3 == 0) m->MarkRange(0, m->End() / 2, true);
    }
    // The union of a bitmap with itself is that bitmap, which gives single bitmaps the type that
    // OffsetWords is instantiated with here.
    const UnionWords ab(&a, &b), cc(&c, &c), bb(&b, &b);
    // Even rounds place c at exactly 64, a whole word, so its words line up with the bitmap's; odd
    // rounds take an offset from 0 to 199, mostly inside a word.
    const OffsetWords<UnionWords> ab_at(&ab, rng() % 200), c_at(&cc, round % 2 == 0 ? 64 : rng() % 200),
        b_at(&bb, rng() % 5);
    const BothWords<OffsetWords<UnionWords>, OffsetWords<UnionWords>> both(&ab_at, &c_at);
    const LessWords<OffsetWords<UnionWords>, OffsetWords<UnionWords>, OffsetWords<UnionWords>> less(&ab_at, &c_at,
                                                                                                    &b_at);
    ExpectSameAsTests(ab_at, rng);
    ExpectSameAsTests(both, rng);
    ExpectSameAsTests(less, rng);
    // A fatal assertion in ExpectSameAsTests returns from that helper alone, so the test has to
    // stop the remaining rounds itself.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
