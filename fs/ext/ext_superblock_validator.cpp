// The pure validator of an ext superblock: every field later arithmetic uses, checked before anything is derived from it.
//
// The checks, in order (each guards the arithmetic of the ones after it):
//   1. a sector size                         13. at least one inode-table block per group
//   3. the magic 0xEF53                      14. first_data_block below the block count
//   -  the features: the processor's own,    15. inodes_count = groups x inodes_per_group,
//      none left to the member below             and above the reserved inodes
//   4-5. log_block_size within the member    16. with meta_bg, first_meta_bg within the table
//   6. the block a whole number of sectors   17. the first group larger than its metadata
//   7. a block count                         18. with flex_bg, log_groups_per_flex up to 31
//   8. with 64bit, desc_size 64..1024        19-21. the journal inode and the recovery flag
//      dividing the block                    22. the volume inside its partition (0x70006)
//   9. the first inode above 10              23. the layout rules: first data block, cluster
//   10. blocks and inodes per group               size, revision, creator OS (0x7000A)
//   11. inode size 128..block, dividing it   24. free inodes within the non-reserved ones
//   12. inodes per group whole table blocks  25. free and reserved blocks below the count
//                                            26. reserved_gdt_blocks within one block of addresses
#include "fs/ext/ext_superblock_validator.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <string>

namespace resizer {
namespace ext {

namespace {

constexpr unsigned kSiteFile = 0x40100003;

[[noreturn]] void Invalid(unsigned site) { throw InvalidFileSystem(site, kSiteFile); }

// 0x70005 with an inner record that names the field and the rule it breaks.
[[noreturn]] void InvalidField(unsigned site, const std::string& what) {
  InvalidFileSystem error(site, kSiteFile);
  error.SetInner(Common::Error(site, kSiteFile, kInvalidFileSystemCode, what.c_str()));
  throw error;
}

// 0x7000A with an inner record whose text says what is unsupported and whose
// string "token" is that thing alone (a feature name, "creator OS 3" ...).
[[noreturn]] void Unsupported(unsigned site, const std::string& what) {
  ErrorInSuperblock error(site, kSiteFile, kUnsupportedFSVersionCode, EngineErrorText(kUnsupportedFSVersionCode));
  const std::string text = "Unsupported ext feature: " + what;
  const Common::Utf16String wide_text(text.begin(), text.end()), wide_token(what.begin(), what.end());
  error.SetInner(Common::MakeTokenError(site, kSiteFile, kUnsupportedFSVersionCode, wide_text.c_str(),
                                        wide_token.c_str()));
  throw error;
}

void CheckFeatures(const SuperblockView& sb, const ProcessorRules& rules) {
  const FeatureSet unsupported = UnsupportedFeatures(sb.features(), rules.supported);
  if (Any(unsupported)) {
    if (rules.unsupported_is_damage) Unsupported(30, FeatureNames(unsupported));
    Invalid(31);
  }
  if (rules.narrower != nullptr && !Any(UnsupportedFeatures(sb.features(), *rules.narrower))) Invalid(32);
}

bool PerGroupInvalid(uint32_t value, uint32_t block_size, const ProcessorRules& rules) {
  return value == 0 || uint64_t{value} > 8ull * block_size || value >= PerGroupLimit(rules.max_log_block_size);
}

// The layout rules every member keeps; what breaks the first of them, or empty.
std::string BrokenLayoutRule(const SuperblockView& sb, uint32_t block_size, uint32_t first_data) {
  if (first_data != (block_size == 1024 ? 1u : 0u))
    return "first data block " + std::to_string(first_data) + " with " + std::to_string(block_size) + "-byte blocks";
  if (sb.log_frag_size() != sb.log_block_size() || sb.frags_per_group() != sb.blocks_per_group())
    return "bigalloc (clusters larger than blocks)";
  if (sb.rev_level() > kMaxRevision) return "revision " + std::to_string(sb.rev_level());
  if (sb.creator_os() != kCreatorLinux) return "creator OS " + std::to_string(sb.creator_os());
  return std::string();
}

}  // namespace

ExtGeometry ValidateSuperblock(const uint8_t* bytes, uint32_t sector_size, uint64_t partition_sectors,
                                      const ProcessorRules& rules) {
  const SuperblockView sb(bytes);
  ExtGeometry g;
  // 1, 3. Sector size, magic, features.
  if (sector_size == 0) Invalid(1);
  if (sb.magic() != kExtMagic) Invalid(3);
  CheckFeatures(sb, rules);
  g.feature_word = CondensedFeatureWord(sb.features());

  // 4-6. Block size.
  if (sb.log_block_size() > rules.max_log_block_size) Invalid(4);
  const uint32_t log_block = sb.log_block_size() & 31;
  if (log_block > 16) Invalid(5);
  const uint32_t block_size = 1024u << log_block;
  if (block_size % sector_size != 0) Invalid(6);

  // 7. Block count.
  const uint32_t blocks = NarrowBlockNumber(sb.blocks_count());
  if (blocks == 0) Invalid(7);

  // 8-9. Revision, descriptor size, first inode.
  const bool dynamic = sb.rev_level() != 0;
  uint32_t desc_size = kDescriptorSize;
  if ((g.feature_word & kFeat64Bit) != 0) {
    desc_size = sb.desc_size();
    if (desc_size < kMinWideDescriptorSize || desc_size > kMaxDescriptorSize || block_size % desc_size != 0)
      Invalid(8);
  }
  const uint32_t first_inode = dynamic ? sb.first_ino() : kOldRevisionFirstInode;
  if (first_inode <= 10) Invalid(9);

  // 10-13. Per-group figures and the inode size.
  const uint32_t ipg = sb.inodes_per_group(), bpg = sb.blocks_per_group();
  if (PerGroupInvalid(bpg, block_size, rules) || PerGroupInvalid(ipg, block_size, rules)) Invalid(10);
  const uint32_t inode_size = dynamic ? sb.inode_size() : kOldRevisionInodeSize;
  if (inode_size < kOldRevisionInodeSize || block_size % inode_size != 0) Invalid(11);
  const uint32_t inodes_per_block = block_size / inode_size;
  if (ipg % inodes_per_block != 0) Invalid(12);
  const uint32_t table_blocks = ipg / inodes_per_block;
  if (table_blocks == 0) Invalid(13);

  // 14-15. Groups and the inode count.
  const uint32_t first_data = sb.first_data_block();
  if (first_data >= blocks) Invalid(14);
  const uint64_t groups = (uint64_t{blocks} - first_data - 1) / bpg + 1;
  const uint32_t inodes = sb.inodes_count();
  if (uint64_t{inodes} != groups * ipg || first_inode - 1 >= inodes) Invalid(15);

  // 16. Descriptor blocks (meta_bg: those kept after the primary superblock).
  const uint32_t per_block = block_size / desc_size;
  uint32_t desc_blocks = static_cast<uint32_t>((groups - 1) / per_block + 1);
  if ((g.feature_word & kFeatMetaBg) != 0) {
    if (sb.first_meta_bg() > desc_blocks) Invalid(16);
    desc_blocks = sb.first_meta_bg();
  }

  // 17. The first group must hold more than its metadata.
  if (uint64_t{std::max<uint32_t>(desc_blocks, 1)} + table_blocks + 3 >=
      std::min<uint64_t>(bpg, uint64_t{blocks} - first_data))
    Invalid(17);

  // 18. Flex groups.
  if ((g.feature_word & kFeatFlexBg) != 0 && sb.log_groups_per_flex() > kMaxLogGroupsPerFlex) Invalid(18);

  // 19-21. Journal.
  if ((sb.feature_compat() & kCompatHasJournal) == 0) {
    if ((sb.feature_incompat() & kIncompatRecover) != 0) Invalid(19);
  } else {
    const uint32_t j = sb.journal_inum();
    if (j == 0) Invalid(20);
    if (j != kJournalInodeNumber && (j <= first_inode - 1 || j > inodes)) Invalid(21);
    g.journal_inode = InodeIndex::Of(InodeNumber{j});
  }

  // 26. The descriptor blocks kept for growth: no more than one block of
  // the resize inode can address. A primary that breaks this while its
  // backups hold the sound value is refused by name: an image or copy would
  // otherwise spread the bad value over every backup.
  if (sb.reserved_gdt_blocks() > block_size / 4)
    InvalidField(26, "s_reserved_gdt_blocks " + std::to_string(sb.reserved_gdt_blocks()) + " above the " +
                         std::to_string(block_size / 4) +
                         " one block of the resize inode addresses (the backup superblocks may hold the sound "
                         "value: e2fsck -b)");

  // 22. The file system must fit in its partition.
  const uint32_t spb = block_size / sector_size;
  const uint64_t size = uint64_t{spb} * blocks;
  if (size > partition_sectors)
    throw ErrorInSuperblock(22, kSiteFile, kInvalidPartitionSizeCode, EngineErrorText(kInvalidPartitionSizeCode));

  // 23. Layout rules of the format.
  const std::string broken = BrokenLayoutRule(sb, block_size, first_data);
  if (!broken.empty()) Unsupported(23, broken);

  // 24-25. Free counts. A volume without lost+found has every non-reserved
  // inode free, so the count may reach inodes - first inode index.
  const uint32_t free_inodes = sb.free_inodes_count();
  if (free_inodes > inodes - (first_inode - 1)) Invalid(24);
  const uint32_t free_blocks = NarrowBlockNumber(sb.free_blocks_count());
  if (free_blocks >= blocks || NarrowBlockNumber(sb.r_blocks_count()) >= blocks) Invalid(25);

  g.block_size = block_size;
  g.log_block_size = log_block;
  g.sectors_per_block = spb;
  g.blocks = blocks;
  g.fs_sectors = size;
  g.first_data_block = first_data;
  g.blocks_per_group = bpg;
  g.inodes_per_group = ipg;
  g.inode_size = inode_size;
  g.inodes_per_block = inodes_per_block;
  g.table_blocks_per_group = table_blocks;
  g.groups = static_cast<uint32_t>(groups);
  g.descriptor_size = desc_size;
  g.descriptor_blocks = desc_blocks;
  g.inodes_count = inodes;
  g.first_inode = InodeIndex{first_inode - 1};
  g.free_inodes = free_inodes;
  g.free_blocks = free_blocks;
  g.block_shift = log_block + 1;
  g.pointers_per_block = block_size / 4;
  g.reserved_table_blocks = (g.first_inode.value - 1) / inodes_per_block + 1;
  return g;
}

}  // namespace ext
}  // namespace resizer
