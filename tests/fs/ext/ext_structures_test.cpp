// The ext on-disk views and geometry helpers: field offsets against a superblock mke2fs wrote, superblock copies per group, checksums.
#include "fs/ext/ext_structures.h"
#include "tests/fs/ext/ext_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace resizer::ext;

// Compares the ext views and helpers with outside evidence: most image-based checks set a view's
// getters against what dumpe2fs or debugfs prints for a volume mke2fs made, while the others use
// hand-filled byte buffers or fixed expected values. The views work directly on the caller's
// bytes, so what a mutable view writes is read back through a read-only view or compared as raw
// bytes. The tests share no state and each image lives in its own scratch directory. ASSERT guards
// steps that later reads depend on; EXPECT lets the remaining fields still be reported.
TEST(ExtStructures, SuperblockFieldsSitWhereMke2fsPutsThem) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 32 << 20,
                    {"-t", "ext4", "-b", "4096", "-L", "orvik-label", "-N", "8192", "-G", "4", "-O",
                     std::string(ext_test::kExt4Features) + ",meta_bg,^resize_inode"});
  std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, 1024, 1024);
  const SuperblockView sb(bytes.data());
  auto f = ext_test::DumpHeader(image);
  EXPECT_EQ(sb.magic(), kExtMagic);
  EXPECT_EQ(std::to_string(sb.inodes_count()), f["Inode count"]);
  EXPECT_EQ(std::to_string(sb.blocks_count_lo()), f["Block count"]);
  EXPECT_EQ(std::to_string(sb.r_blocks_count()), f["Reserved block count"]);
  EXPECT_EQ(std::to_string(sb.free_blocks_count()), f["Free blocks"]);
  EXPECT_EQ(std::to_string(sb.free_inodes_count()), f["Free inodes"]);
  EXPECT_EQ(std::to_string(sb.first_data_block()), f["First block"]);
  EXPECT_EQ(std::to_string(1024u << sb.log_block_size()), f["Block size"]);
  EXPECT_EQ(std::to_string(sb.blocks_per_group()), f["Blocks per group"]);
  EXPECT_EQ(std::to_string(sb.inodes_per_group()), f["Inodes per group"]);
  EXPECT_EQ(std::to_string(sb.first_ino()), f["First inode"]);
  EXPECT_EQ(std::to_string(sb.inode_size()), f["Inode size"]);
  EXPECT_EQ(std::to_string(sb.journal_inum()), f["Journal inode"]);
  EXPECT_EQ(std::to_string(sb.desc_size()), f["Group descriptor size"]);
  EXPECT_EQ(std::to_string(1u << sb.log_groups_per_flex()), f["Flex block group size"]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sb.volume_name())), "orvik-label");
  EXPECT_EQ(sb.uuid()[0], 0x2b);
  EXPECT_EQ(sb.uuid()[15], 0x5f);
  EXPECT_EQ(sb.rev_level(), 1u);
  EXPECT_NE(sb.feature_incompat() & kIncompat64Bit, 0u);
  EXPECT_NE(sb.feature_incompat() & kIncompatMetaBg, 0u);
  EXPECT_NE(sb.feature_compat() & kCompatHasJournal, 0u);
  EXPECT_EQ(sb.blocks_count_hi(), 0u);
  static_assert(SuperblockOffsets::kBlocksCountHi == 0x150 && SuperblockOffsets::kLogGroupsPerFlex == 0x174,
                "ext4 fields");
  static_assert(kSuperblockSize == 1024 && kDescriptorSize == 32, "sizes");
}

// The fields a formatter writes: read as dumpe2fs reads them, and each
// setter writes the bytes its getter reads (a copy rebuilt from the getters
// through the setters equals the original in every such field).
TEST(ExtStructures, FormatterFieldsReadAsDumpe2fsAndTheirSettersWriteThem) {
  // The order matters: tune2fs has to change the image before the superblock is read, because the
  // bytes are a copy and the view would otherwise show the values from before the change.
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 16 << 20, {"-t", "ext4", "-b", "1024", "-L", "fmt", "-O", ext_test::kExt4Features});
  orvik_test::RunToolOk({"tune2fs", "-c", "20", "-i", "180d", "-e", "continue", image});
  std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, 1024, 1024);
  const SuperblockView sb(bytes.data());
  auto f = ext_test::DumpHeader(image);
  EXPECT_EQ(std::to_string(sb.max_mnt_count()), f["Maximum mount count"]);
  // dumpe2fs prints the seconds followed by a readable form, so only the start is compared. The
  // trailing space keeps a shorter number from matching as a prefix. 180 days are 180 * 86400 =
  // 15552000 seconds.
  EXPECT_EQ(f["Check interval"].rfind(std::to_string(sb.checkinterval()) + " ", 0), 0u) << f["Check interval"];
  EXPECT_EQ(sb.checkinterval(), 15552000u);
  EXPECT_EQ(sb.state(), 1u);
  EXPECT_EQ(f["Filesystem state"], "clean");
  EXPECT_EQ(sb.errors(), 1u);
  EXPECT_EQ(f["Errors behavior"], "Continue");
  EXPECT_EQ(sb.def_hash_version(), 1u);
  EXPECT_EQ(f["Default directory hash"], "half_md4");
  EXPECT_EQ(sb.flags(), 1u);
  EXPECT_EQ(f["Filesystem flags"].rfind("signed_directory_hash", 0), 0u);
  // The seed prints as 32 hex digits and 4 hyphens, and the terminator makes 37 characters.
  char seed[37];
  const uint8_t* h = sb.hash_seed();
  std::snprintf(seed, sizeof(seed), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", h[0], h[1],
                h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15]);
  EXPECT_EQ(f["Directory Hash Seed"], seed);
  EXPECT_NE(sb.mkfs_time(), 0u);
  EXPECT_NE(sb.wtime(), 0u);

  // The copy starts as zeros, so a setter that writes too little or in the wrong place leaves a
  // difference from the original wherever the original bytes are nonzero.
  std::vector<uint8_t> copy(1024, 0);
  MutableSuperblockView out(copy.data());
  out.set_feature_compat(sb.feature_compat());
  out.set_feature_incompat(sb.feature_incompat());
  out.set_feature_ro_compat(sb.feature_ro_compat());
  out.set_inodes_count(sb.inodes_count());
  // Takes the whole count, which the superblock keeps in two halves: the low one at 0x04 and the
  // high one at 0x150. Both places are among the ranges compared below.
  out.set_blocks_count(sb.blocks_count());
  out.set_first_data_block(sb.first_data_block());
  out.set_log_block_size(sb.log_block_size());
  out.set_log_frag_size(sb.log_frag_size());
  out.set_blocks_per_group(sb.blocks_per_group());
  out.set_frags_per_group(sb.frags_per_group());
  out.set_inodes_per_group(sb.inodes_per_group());
  out.set_mtime(sb.mtime());
  out.set_wtime(sb.wtime());
  out.set_max_mnt_count(sb.max_mnt_count());
  out.set_magic(sb.magic());
  out.set_state(sb.state());
  out.set_errors(sb.errors());
  out.set_last_check(sb.last_check());
  out.set_checkinterval(sb.checkinterval());
  out.set_rev_level(sb.rev_level());
  out.set_first_ino(sb.first_ino());
  out.set_inode_size(sb.inode_size());
  out.set_uuid(sb.uuid());
  // The label is a fixed 16-byte field that need not end in a zero byte, so it is copied by size
  // and not as a string.
  std::memcpy(out.mutable_volume_name(), sb.volume_name(), 16);
  out.set_journal_inum(sb.journal_inum());
  std::memcpy(out.hash_seed(), sb.hash_seed(), 16);
  out.set_def_hash_version(sb.def_hash_version());
  out.set_mkfs_time(sb.mkfs_time());
  out.set_flags(sb.flags());
  out.set_log_groups_per_flex(sb.log_groups_per_flex());
  // Byte ranges of those fields: [offset, end).
  const std::pair<size_t, size_t> fields[] = {{0x00, 0x08},   {0x14, 0x2C},   {0x2C, 0x34},   {0x36, 0x3E},
                                              {0x40, 0x48},   {0x4C, 0x50},   {0x54, 0x5A},   {0x5C, 0x88},
                                              {0xE0, 0xE4},   {0xEC, 0xFD},   {0x108, 0x10C}, {0x150, 0x154},
                                              {0x160, 0x164}, {0x174, 0x175}};
  // The gaps between ranges are fields not copied above; 0x08 to 0x14, for example, holds the
  // reserved and free counts. A setter added to the copy needs its range in the list too, or its
  // bytes go unchecked.
  for (const auto& [from, to] : fields)
    EXPECT_TRUE(std::equal(copy.begin() + from, copy.begin() + to, bytes.begin() + from)) << "bytes " << from;
  // The journal superblock's header fields the formatter sets.
  std::vector<uint8_t> journal(1024, 0);
  MutableJournalSuperblockView j(journal.data());
  // Only the block type is passed, yet the magic is expected below, so this one call has to write
  // both.
  j.set_header(4);
  j.set_block_size(4096);
  j.set_max_len(1024);
  j.set_first(1);
  j.set_sequence(7);
  j.set_uuid(sb.uuid());
  j.set_nr_users(1);
  const JournalSuperblockView jr(journal.data());
  EXPECT_EQ(jr.header().magic(), kJournalMagic);
  EXPECT_EQ(jr.header().block_type(), 4u);
  EXPECT_EQ(jr.block_size(), 4096u);
  EXPECT_EQ(jr.max_len(), 1024u);
  EXPECT_EQ(jr.first(), 1u);
  EXPECT_EQ(jr.sequence(), 7u);
  EXPECT_EQ(jr.nr_users(), 1u);
  EXPECT_TRUE(std::equal(jr.uuid(), jr.uuid() + 16, sb.uuid()));
}

// The directory-entry view: every entry of a root directory mke2fs filled
// reads as debugfs lists it (inode, record length, name), with the file type
// of its kind, and the setters rebuild each entry byte for byte.
TEST(ExtStructures, DirectoryEntriesReadAsDebugfsListsThemAndTheirSettersWriteThem) {
  orvik_test::ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("v.img");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
  orvik_test::WriteSeededFile(tree + "/a", 100, 1);
  orvik_test::WriteSeededFile(tree + "/name_of_seventeen", 3000, 2);
  ASSERT_EQ(::symlink("a", (tree + "/link").c_str()), 0);
  ext_test::MakeExt(image, 8 << 20, {"-t", "ext4", "-b", "1024", "-O", ext_test::kExt4Features, "-d", tree});
  // Maps logical block 0 of the root directory to its block on the volume, so the raw entries can
  // be read without walking the inode.
  const uint32_t block = static_cast<uint32_t>(std::stoul(orvik_test::RunTool({"debugfs", "-R", "bmap / 0", image}).out));
  const std::vector<uint8_t> bytes = ext_test::Block(image, block, 1024);
  const std::string listing = orvik_test::RunTool({"debugfs", "-R", "ls /", image}).out;
  // On disk, type 1 is a regular file, 2 a directory and 7 a symbolic link. lost+found is not in
  // the source tree; mke2fs adds it.
  const std::map<std::string, uint8_t> types = {{".", 2}, {"..", 2},   {"lost+found", 2}, {"a", 1},
                                                {"name_of_seventeen", 1}, {"link", 7}, {"sub", 2}};
  std::vector<uint8_t> rebuilt(bytes.size(), 0);
  // debugfs lists each entry as "INODE (RECORD-LENGTH) NAME".
  std::istringstream words(listing);
  std::string number, length, listed;
  uint32_t offset = 0;
  std::map<std::string, uint8_t> seen;
  // Splitting on white space works only because no name in the tree contains a space; such a name
  // would shift every later number and length.
  while (words >> number >> length >> listed) {
    // Stops before a header would be read past the block, as a wrong record length earlier in the
    // walk could cause.
    ASSERT_LT(offset + DirEntryView::kHeaderSize, bytes.size());
    const DirEntryView e(bytes.data() + offset);
    const std::string name(reinterpret_cast<const char*>(e.name()), e.name_length());
    EXPECT_EQ(std::to_string(e.inode()), number);
    EXPECT_EQ("(" + std::to_string(e.record_length()) + ")", length);
    EXPECT_EQ(name, listed);
    // A record may be longer than its name needs, since the last one stretches to the end of the
    // block. The 17-letter name needs 8 + 17 = 25 bytes, which the format's four-byte alignment
    // makes 28.
    EXPECT_GE(e.record_length(), DirEntryView::SizeFor(e.name_length())) << name;
    seen[name] = e.file_type();
    MutableDirEntryView out(rebuilt.data() + offset);
    out.set_inode(e.inode());
    out.set_record_length(e.record_length());
    out.set_name(name.data(), e.name_length());
    out.set_file_type(e.file_type());
    // Compares the header and name only: bytes after the name are slack that the setters need not
    // reproduce. The name length lies in the header, so set_name has to store it as well.
    EXPECT_EQ(std::memcmp(rebuilt.data() + offset, bytes.data() + offset, DirEntryView::kHeaderSize + e.name_length()), 0)
        << name;
    offset += e.record_length();
  }
  // The record lengths chain from entry to entry and must add up to exactly one block, 1024 bytes.
  // An empty listing would leave the offset at 0 and fail here.
  EXPECT_EQ(offset, bytes.size());
  EXPECT_EQ(seen, types);
}

TEST(ExtStructures, SuperblockCopiesAndDescriptorBlocksPerGroup) {
  for (uint32_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 125u, 343u}) EXPECT_TRUE(GroupHasSuperblock(kFeatSparseSuper, g)) << g;
  // Odd multiples such as 15 = 3 * 5 or 45 = 9 * 5 are not enough: with sparse_super a copy sits
  // in groups 0 and 1 and in pure powers of 3, 5 or 7.
  for (uint32_t g : {2u, 4u, 6u, 8u, 10u, 15u, 21u, 35u, 45u}) EXPECT_FALSE(GroupHasSuperblock(kFeatSparseSuper, g)) << g;
  for (uint32_t g : {2u, 4u, 10u}) EXPECT_TRUE(GroupHasSuperblock(0, g)) << g;
  // Groups 0, 1, 3, 5, 7 and 9 out of 0 to 9. The second argument is a number of groups, not the
  // last group's index.
  EXPECT_EQ(CountSuperblockGroups(kFeatSparseSuper, 10), 6u);
  EXPECT_EQ(CountSuperblockGroups(kFeatSparseSuper, 2), 2u);
  EXPECT_EQ(CountSuperblockGroups(0, 10), 10u);
  EXPECT_EQ(CountSuperblockGroups(kFeatSparseSuper, 50), 2u + 3 + 2 + 2);  // 3 9 27, 5 25, 7 49
  EXPECT_TRUE(IsPowerOf(1, 3));
  EXPECT_TRUE(IsPowerOf(81, 3));
  EXPECT_FALSE(IsPowerOf(15, 3));
  // An entry is 16 fixed bytes plus the name, padded to a multiple of four: 16 + 1 and 16 + 4 both
  // give 20, while 16 + 5 = 21 gives 24.
  EXPECT_EQ(GetXattrEntryLength(1), 20u);
  EXPECT_EQ(GetXattrEntryLength(4), 20u);
  EXPECT_EQ(GetXattrEntryLength(5), 24u);
  EXPECT_EQ(NarrowBlockNumber(7, 0), 7u);
  // A nonzero high half gives the largest 32-bit value. Merely dropping that half would yield 7, a
  // believable but wrong block.
  EXPECT_EQ(NarrowBlockNumber(7, 1), 0xFFFFFFFFu);
}

TEST(ExtStructures, ChecksumsMatchTheirPublishedCheckValues) {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc16(0, text, 9), 0xBB3D);              // CRC-16/ARC
  // The caller supplies the starting value and does the final inversion; the helper applies
  // neither by itself.
  EXPECT_EQ(Crc32Be(0xFFFFFFFFu, text, 9) ^ 0xFFFFFFFFu, 0xFC891918u);  // CRC-32/BZIP2
  EXPECT_EQ(Be32(reinterpret_cast<const uint8_t*>("\xC0\x3B\x39\x98")), kJournalMagic);
}

}  // namespace

namespace {

using namespace resizer::ext;

TEST(ExtStructures, FeatureNamesAndMasksComeFromTheNamedBits) {
  const struct {
    // The initialisers list the compat, incompat and ro_compat words in that order. The expected
    // names follow the same word order whatever order the bits are combined in, and a bit without
    // a name appears as its word and hex value.
    FeatureSet features;
    const char* names;
  } cases[] = {
      {{0, 0, kRoCompatMetadataCsum}, "metadata_csum"},
      {{0, kIncompatInlineData | kIncompatEaInode, 0}, "ea_inode, inline_data"},
      {{0, 0, kRoCompatQuota | kRoCompatProject}, "quota, project"},
      {{kCompatImagicInodes, 0, kRoCompatBigalloc}, "imagic_inodes, bigalloc"},
      {{0x40000000u, 0, 0}, "compat bit 0x40000000"},
      {{0, 0, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FeatureNames(c.features), c.names);
  // The masks each processor keeps.
  EXPECT_EQ(kExt2Features.compat, 0x39u);
  EXPECT_EQ(kExt2Features.incompat, 0x12u);
  EXPECT_EQ(kExt2Features.ro_compat, 0x3u);
  // Ext3 adds 0x4 to the ext2 mask in both words: 0x39 becomes 0x3D and 0x12 becomes 0x16. In
  // compat that bit means a journal, in incompat a journal waiting for recovery.
  EXPECT_EQ(kExt3Features.compat, 0x3Du);
  EXPECT_EQ(kExt3Features.incompat, 0x16u);
  EXPECT_EQ(kExt4Features.incompat, 0x3D6u);
  EXPECT_EQ(kExt4Features.ro_compat, 0x7Bu);
  EXPECT_EQ(PerGroupLimit(kExt2MaxLogBlockSize), 65529u);
  EXPECT_EQ(PerGroupLimit(kExt4MaxLogBlockSize), 0x7FFF9u);
  // The three on-disk words reuse the same bit values, so they can't simply be ORed together; the
  // condensed word gives features their own kFeat bits. GroupHasSuperblock and
  // CountSuperblockGroups take bits of this kind.
  EXPECT_EQ(CondensedFeatureWord({kCompatDirIndex, kIncompat64Bit, kRoCompatSparseSuper}),
            kFeatDirIndex | kFeat64Bit | kFeatSparseSuper);
}

TEST(ExtStructures, DescriptorViewsFoldTheHighHalvesOfWideDescriptorsOnly) {
  for (uint32_t size : {32u, 64u}) {
    SCOPED_TRACE(size);
    // The nonzero filler makes a stray write visible; with zeros, a high half wrongly written as
    // zero would go unnoticed.
    std::vector<uint8_t> bytes(64, 0xEE);
    MutableDescriptorView d(bytes.data(), size);
    // Each value has a nonzero high part: 0x12 above 0x34 here, then 0x1 above 0x2345 and 0x7
    // above 0x0001. The low parts land at the same offsets in both descriptor sizes.
    d.set_block_bitmap(0x1200000034ull);
    d.set_free_blocks_count(0x12345);
    d.set_itable_unused(0x70001);
    const DescriptorView r(bytes.data(), size);
    EXPECT_EQ(Le32(bytes.data()), 0x34u);
    EXPECT_EQ(Le16(bytes.data() + 0x0C), 0x2345u);
    if (size == 64) {
      EXPECT_EQ(r.block_bitmap(), 0x1200000034ull);
      EXPECT_EQ(r.free_blocks_count(), 0x12345u);
      EXPECT_EQ(r.itable_unused(), 0x70001u);
    } else {
      // With 32-byte descriptors the setters drop the high part without any error, so 0x12345 free
      // blocks read back as 0x2345.
      EXPECT_EQ(r.block_bitmap(), 0x34u);
      EXPECT_EQ(r.free_blocks_count(), 0x2345u);
      EXPECT_EQ(r.itable_unused(), 0x1u);
      // Nothing past the 32 bytes is touched.
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.end()), std::vector<uint8_t>(32, 0xEE));
    }
  }
}

TEST(ExtStructures, JournalTagsAndRevokeRecordsInBothWidths) {
  std::vector<uint8_t> tag(32, 0);
  PutBe32(tag.data(), 6000);
  PutBe32(tag.data() + 4, kTagSameUuid | kTagLast);
  PutBe32(tag.data() + 8, 1);
  EXPECT_EQ(JournalTagView(tag.data(), false).block(), 6000u);
  EXPECT_EQ(JournalTagView(tag.data(), false).length(), 8u);
  // The third word counts as the high half only in the wide form: 1 above 6000, which is 0x1770,
  // gives 0x100001770. The narrow view ignores it, and its tag is 8 bytes instead of 12.
  EXPECT_EQ(JournalTagView(tag.data(), true).block(), 0x100001770ull);
  EXPECT_EQ(JournalTagView(tag.data(), true).length(), 12u);
  // Overwrites the whole flags word, so the same-UUID flag is gone and a 16-byte UUID follows the
  // tag. The length has to include it, or the next tag would be read from the wrong place.
  PutBe32(tag.data() + 4, kTagEscaped);
  EXPECT_EQ(JournalTagView(tag.data(), false).length(), 8u + 16);
  std::vector<uint8_t> revoke(32, 0);
  // The byte count covers the 16-byte header as well: 24 leaves 8 bytes, which hold two 4-byte
  // records or one 8-byte record. record() takes a byte offset from the block's start, not an
  // index.
  PutBe32(revoke.data() + 12, 24);
  PutBe32(revoke.data() + 16, 7);
  PutBe32(revoke.data() + 20, 9);
  EXPECT_EQ(JournalRevokeView(revoke.data(), false).record(16), 7u);
  EXPECT_EQ(JournalRevokeView(revoke.data(), false).record(20), 9u);
  EXPECT_EQ(JournalRevokeView(revoke.data(), true).record(16), 0x700000009ull);
  EXPECT_EQ(JournalRevokeView(revoke.data(), true).record_size(), 8u);
}

// The journal inode of an ext4 volume: its extent root as debugfs maps it.
TEST(ExtStructures, ExtentViewsReadTheJournalRootAsDebugfsMapsIt) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ext_test::MakeExt(image, 32 << 20, {"-t", "ext4", "-b", "4096", "-J", "size=4", "-O", ext_test::kExt4Features});
  auto f = ext_test::DumpHeader(image);
  const uint32_t inode_size = static_cast<uint32_t>(std::stoul(f["Inode size"]));
  const std::string groups = orvik_test::RunTool({"dumpe2fs", image}).out;
  // The first match belongs to group 0, and 15 is the length of the searched text, so the number
  // starts right there. stoull stops at the first character that is not a digit.
  const size_t at = groups.find("Inode table at ") + 15;
  const uint64_t table = std::stoull(groups.substr(at));
  // Inode numbers start at 1, so the journal's inode 8 is entry 7 of the table. With 256-byte
  // inodes that is 1792 bytes past the table's start.
  const std::vector<uint8_t> inode = orvik_test::ReadBytes(image, table * 4096 + 7 * inode_size, inode_size);
  const InodeView view(inode.data());
  // Without this flag the block area holds plain block pointers, and reading it as an extent
  // header would make no sense.
  ASSERT_NE(view.flags() & kInodeFlagExtents, 0u);
  EXPECT_EQ(view.size(), 4u << 20);
  const ExtentHeaderView root(view.block_area());
  EXPECT_EQ(root.magic(), kExtentMagic);
  EXPECT_EQ(root.depth(), 0u);
  // The inode's 60-byte block area fits a 12-byte header and four 12-byte entries. Keeping the
  // entry count within this maximum keeps the loop inside the inode.
  EXPECT_EQ(root.max(), 4u);
  ASSERT_GE(root.entries(), 1u);
  ASSERT_LE(root.entries(), root.max());
  // The leaf extents cover the journal's blocks in order, each where debugfs maps its first and last block.
  uint64_t next = 0;
  for (uint32_t i = 0; i < root.entries(); ++i) {
    SCOPED_TRACE(i);
    const ExtentLeafView leaf(root.entry(i));
    EXPECT_EQ(leaf.block(), next);
    EXPECT_FALSE(leaf.unwritten());
    // A zero length would make the last-block sums below point before the extent, so the test
    // stops here.
    ASSERT_GT(leaf.length(), 0u);
    EXPECT_EQ(leaf.start(), ext_test::JournalBlock(image, leaf.block()));
    EXPECT_EQ(leaf.start() + leaf.length() - 1, ext_test::JournalBlock(image, leaf.block() + leaf.length() - 1));
    next = leaf.block() + leaf.length();
  }
  // A 4 MiB journal in 4096-byte blocks has 1024 blocks. Together with the check that each extent
  // starts where the previous one ended, this shows there is no hole and no missing tail.
  EXPECT_EQ(next, 1024u);
}

}  // namespace
