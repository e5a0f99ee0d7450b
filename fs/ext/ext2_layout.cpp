// The Ext destination layout: the geometry of a new or copied volume from its placement, the caller's wishes and an optional source of the family.
#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext_layout_planner.h"

#include "engine/engine_errors.h"
#include "engine/refusal_reason.h"
#include "foundation/common/random.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100010;

constexpr uint32_t kMaxBlockCount = 0xFFFFFFFCu;   // 2^32 - 4
constexpr uint32_t kSourceFeatureMask = 0x15076;   // features a copy keeps
constexpr uint32_t kToggleMask = 0x15066;          // features a caller may switch
static_assert(kExtFeatureFileType == ext::kFeatFileType, "the callers' name of the file-type feature");
constexpr uint32_t kCarriedExt4Features = ext::kFeatHugeFile | ext::kFeatDirNlink;
constexpr uint32_t kNewJournalBlocks = 1024;
constexpr uint32_t kFreshReservedInodes = 10;
constexpr uint32_t kFreshUsedInodes = 11;          // the reserved ones and lost+found
constexpr uint32_t kFreshUsedDataBlocks = 2;       // root and lost+found directory blocks

bool IsExtType(uint32_t type) { return type == kFSExt2 || type == kFSExt3 || type == kFSExt4; }

// Blocks of a file of `n` data blocks including its block-map blocks.
uint32_t IndirectFileBlocks(uint32_t n, uint32_t per_block) {
  uint64_t total = n;
  if (n <= ext::kDirectBlocks) return n;
  uint64_t rest = n - ext::kDirectBlocks;
  total += 1;  // single indirect
  if (rest <= per_block) return static_cast<uint32_t>(total);
  rest -= per_block;
  const uint64_t per_double = uint64_t{per_block} * per_block;
  const uint64_t d = std::min(rest, per_double);
  total += 1 + (d + per_block - 1) / per_block;
  if (rest <= per_double) return static_cast<uint32_t>(total);
  rest -= per_double;
  total += 1 + (rest + per_double - 1) / per_double + (rest + per_block - 1) / per_block;
  return static_cast<uint32_t>(std::min<uint64_t>(total, ext::kMax32));
}

}  // namespace

// The block count of a journal of `n` contiguous-as-possible blocks with its
// map: the block map's indirect blocks, or for extent-mapped journals one
// leaf block when the runs do not fit the inode's four root entries (planned
// for the worst case of one leaf; the format returns the surplus).
static uint32_t JournalFileBlocks(uint32_t feature_word, uint32_t n, uint32_t block_size) {
  if ((feature_word & ext::kFeatExtents) != 0) return n + 1;
  return IndirectFileBlocks(n, block_size / 4);
}

void Ext2fsProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source_base) {
  ext::ExtGeometry& m = volume_.mutable_geometry();  // the layout this volume gets
  VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  const bool minimize = p.smallest;
  Ext2fsProcessor* source = nullptr;
  if (source_base != nullptr) {
    if (!IsExtType(source_base->GetFSType())) throw ResizeImpossible(1, kSiteFile);
    // A copy turns ext2 into ext3 and back (the journal added or dropped);
    // ext4's features are neither made from nor dropped into the others.
    if ((source_base->GetFSType() == kFSExt4) != (GetFSType() == kFSExt4))
      throw Common::Error(2, kSiteFile, kResizeImpossibleCode,
                          "an Ext copy changes its type only between ext2 and ext3 (the journal dropped or added); "
                          "ext4 features are neither added nor removed");
    source = static_cast<Ext2fsProcessor*>(source_base);
  }
  const bool has_journal = Rules().has_journal;

  // Feature word, then the caller's toggles.
  if (source != nullptr) {
    m.feature_word = source->volume().geometry().feature_word & kSourceFeatureMask;
    if ((source->volume().geometry().feature_word & ext::kFeatLargeFile) != 0) m.feature_word |= ext::kFeatLargeFile;
    // Huge-file block counts and directories past 65,000 links are copied
    // as they stand: an ext4 destination keeps the features that give them
    // their meaning, or the copied inodes would be corrupt there.
    if (GetFSType() == kFSExt4) m.feature_word |= source->volume().geometry().feature_word & kCarriedExt4Features;
  } else {
    m.feature_word = Rules().default_features;
  }
  const uint32_t toggles = p.ext_feature_mask & (m.feature_word ^ p.ext_feature_values) & kToggleMask;
  m.feature_word ^= toggles;
  if (source != nullptr) {
    // A copy then rewrites directory entries' types or clears the index flag.
    plan_.rewrite_file_types = (toggles & ext::kFeatFileType) != 0;
    plan_.rewrite_dir_index = (toggles & ext::kFeatDirIndex) != 0;
  }

  // Block size.
  if (sector_size_ == 0) throw FormatImpossible(3, kSiteFile);
  if (source != nullptr) {
    const uint64_t bs = uint64_t{source->sectors_per_block()} * source->sector_size();
    if (bs == 0 || bs % sector_size_ != 0) throw ResizeImpossible(4, kSiteFile);
    sectors_per_block_ = static_cast<uint32_t>(bs / sector_size_);
    if (p.sectors_per_block != 0 && p.sectors_per_block != sectors_per_block_) throw ResizeImpossible(5, kSiteFile);
  } else if (p.sectors_per_block == 0) {
    const bool large = (fs_size_ >> 32) != 0 || fs_size_ >= (uint64_t{1} << 29) / sector_size_;
    if (!minimize && large) {
      sectors_per_block_ = 4095 / sector_size_ + 1;
    } else {
      sectors_per_block_ = 1023 / sector_size_ + 1;
      const uint32_t preferred = p.alignment;
      if (preferred > sectors_per_block_ && (preferred & (preferred - 1)) == 0 &&
          uint64_t{preferred} * sector_size_ <= 4096)
        sectors_per_block_ = preferred;
    }
  } else {
    sectors_per_block_ = p.sectors_per_block;
  }
  const uint64_t bs = uint64_t{sector_size_} * sectors_per_block_;
  if (bs < 1024 || bs > 8192 || (bs & (bs - 1)) != 0)
    RefuseLayout(false, 6, kSiteFile,
                 "a block of " + std::to_string(bs) + " bytes is not one ext takes: 1024, 2048, 4096 or 8192");
  m.block_size = static_cast<uint32_t>(bs);
  // log2(block size / 512), as the superblock reader sets it: inode block
  // counts are kept in 512-byte units.
  m.block_shift = 0;
  while ((512u << m.block_shift) < m.block_size) ++m.block_shift;

  m.inode_size = source != nullptr ? source->volume().geometry().inode_size : Rules().default_inode_size;
  m.inodes_per_block = m.block_size / m.inode_size;
  plan_.bytes_per_inode = p.bytes_per_inode;
  plan_.bytes_per_inode_given = p.bytes_per_inode != 0;
  volume_.table().set_descriptor_size(ext::kDescriptorSize);
  m.descriptor_size = ext::kDescriptorSize;

  uint64_t size_reduction = 0;
  if (source == nullptr) {
    allocation_.set_used_data_blocks(kFreshUsedDataBlocks);
    plan_.reserved_inodes = kFreshReservedInodes;
    m.reserved_table_blocks = 9 / m.inodes_per_block + 1;
    plan_.used_inodes = kFreshUsedInodes;
    file_count_ = 0;
    directory_count_ = 2;
    file_bytes_ = 0;
    m.journal_inode.reset();
    journal_.set_length(0);
    journal_.set_block_total(0);
    std::memset(label_, 0, sizeof(label_));
  } else {
    if (disk_ != nullptr) {
      if (PartitionsOverlap(*this, *source)) {
        if (source->bad_blocks() != 0) throw BadBlocks(7, kSiteFile);
        const uint32_t spb = sectors_per_block_;
        int64_t shift = static_cast<int64_t>(source->start() % spb) - static_cast<int64_t>(start_ % spb);
        if (shift < 0) shift += spb;
        if (shift != 0) {
          if (p.keep_alignment || start_ == 0 || fs_size_ <= static_cast<uint64_t>(shift))
            throw ResizeImpossible(8, kSiteFile);
          start_ += shift;
          fs_size_ -= shift;
          partition_size_ -= shift;
        }
      }
    } else {
      if (fs_size_ < sectors_per_block_) throw FormatImpossible(9, kSiteFile);
      size_reduction = sectors_per_block_ - 1;
      fs_size_ -= size_reduction;
    }
    allocation_.set_used_data_blocks(source->allocation().used_data_blocks() + source->GetExtraIndexBlocks());
    plan_.reserved_inodes =
        source->plan().reserved_inodes != 0 ? source->plan().reserved_inodes : source->volume().geometry().first_inode.value;
    m.reserved_table_blocks = plan_.reserved_inodes / m.inodes_per_block + 1;
    plan_.used_inodes = source->volume().geometry().inodes_count -
                   std::min(source->volume().geometry().free_inodes, source->volume().geometry().inodes_count);
    file_count_ = source->file_count();
    directory_count_ = source->directory_count();
    file_bytes_ = source->file_bytes();
    std::memcpy(label_, source->label(), sizeof(label_));
    if (!p.new_id) std::memcpy(volume_id_, source->volume_id(), sizeof(volume_id_));
    if (!plan_.bytes_per_inode_given && source->volume().geometry().table_blocks_per_group != 0)
      plan_.bytes_per_inode = static_cast<uint32_t>(uint64_t{source->volume().geometry().blocks_per_group} *
                                               source->volume().geometry().inode_size /
                                               source->volume().geometry().table_blocks_per_group);
    m.journal_inode.reset();
    journal_.set_length(0);
    journal_.set_block_total(0);
    if (source->volume().geometry().journal_inode) {
      if (has_journal) {
        m.journal_inode = source->volume().geometry().journal_inode;
        journal_.set_length(source->journal().length());
        journal_.set_block_total(source->journal().block_total());
      } else {
        allocation_.DropUsedDataBlocks(source->journal().block_total());
      }
    }
  }

  m.pointers_per_block = m.block_size / 4;
  plan_.journal_is_new = has_journal && (source == nullptr || !source->volume().geometry().journal_inode);
  if (plan_.journal_is_new) {
    m.journal_inode = ext::InodeIndex{ext::kJournalInodeNumber - 1};
    journal_.set_length(kNewJournalBlocks);
    journal_.set_block_total(JournalFileBlocks(m.feature_word, kNewJournalBlocks, m.block_size));
    allocation_.AddUsedDataBlocks(journal_.block_total());
  }

  plan_.min_table_blocks = (plan_.used_inodes - 1) / m.inodes_per_block + 1;
  block_count_ = static_cast<uint32_t>(std::min<uint64_t>(fs_size_ / sectors_per_block_, kMaxBlockCount));
  m.first_data_block = m.block_size == 1024 ? 1 : 0;
  if (m.first_data_block >= block_count_)
    RefuseLayout(false, 10, kSiteFile,
                 "the size of " + std::to_string(fs_size_) + " sectors holds " + std::to_string(block_count_) +
                     " blocks of " + std::to_string(m.block_size) + " bytes: too few for a superblock and a group");
  m.blocks_per_group = std::min(8 * m.block_size, kExtMaxPerGroup);
  m.groups = (block_count_ - m.first_data_block - 1) / m.blocks_per_group + 1;

  const uint32_t bpi = plan_.bytes_per_inode;
  // The planner fits the groups on a copy of the layout; the volume adopts its record whole.
  auto fit_groups = [&]() {
    ExtGroupLayout layout{m, block_count_, free_blocks_};
    const bool fits = ExtLayoutPlanner(plan_.min_table_blocks, allocation_.used_data_blocks()).FitGroups(layout, minimize, bpi);
    volume_.Adopt(layout.geometry);
    block_count_ = layout.block_count;
    free_blocks_ = layout.free_blocks;
    return fits;
  };
  if (!fit_groups())
    RefuseLayout(source != nullptr, 11, kSiteFile,
                 std::to_string(block_count_) + " blocks of " + std::to_string(m.block_size) +
                     " bytes cannot hold the groups' metadata" +
                     (source != nullptr ? ", the inodes in use and the data blocks in use" : std::string()) +
                     (plan_.journal_is_new ? " and a journal of " + std::to_string(journal_.block_total()) + " blocks"
                                      : std::string()));
  if (!minimize) {
    if (plan_.journal_is_new && block_count_ >= 32768) {
      uint32_t size = block_count_ > 0x3FFFF ? 8192 : 4096;
      while (size > journal_.length()) {
        const uint32_t total = JournalFileBlocks(m.feature_word, size, m.block_size);
        const uint32_t extra = total - journal_.block_total();
        if (extra <= free_blocks_) {
          free_blocks_ -= extra;
          allocation_.AddUsedDataBlocks(extra);
          journal_.set_block_total(journal_.block_total() + extra);
          journal_.set_length(size);
          break;
        }
        size /= 2;
      }
    }
  } else {
    const uint32_t k = free_blocks_ / m.blocks_per_group;
    if (k > 0 && k < m.groups) {
      // The free space of k groups goes at once, unless the used inodes need
      // those groups' tables (inodes per group are capped): then the groups
      // go one at a time below.
      const uint32_t saved_groups = m.groups, saved_blocks = block_count_;
      m.groups -= k;
      block_count_ = m.first_data_block + m.groups * m.blocks_per_group;
      if (!fit_groups()) {
        m.groups = saved_groups;
        block_count_ = saved_blocks;
        if (!fit_groups())
          ThrowInternalError(12, kSiteFile, "Internal error: DoCalculateParameters failed for new group count");
      }
    }
    while (m.groups > 1) {
      const uint32_t saved_groups = m.groups, saved_blocks = block_count_;
      --m.groups;
      block_count_ = m.first_data_block + m.groups * m.blocks_per_group;
      if (!fit_groups()) {
        m.groups = saved_groups;
        block_count_ = saved_blocks;
        if (!fit_groups())
          ThrowInternalError(13, kSiteFile, "Internal error: DoCalculateParameters failed after restore");
        break;
      }
    }
    block_count_ -= free_blocks_;
    free_blocks_ = 0;
  }

  m.inodes_per_group = m.table_blocks_per_group * m.inodes_per_block;
  const uint64_t inode_count = uint64_t{m.inodes_per_group} * m.groups;
  fs_size_ = uint64_t{sectors_per_block_} * block_count_ + size_reduction;
  if (fs_size_ > partition_size_ || inode_count < plan_.used_inodes || inode_count > ext::kMax32)
    ThrowInternalError(14, kSiteFile, "Internal error: ext2fs parameters are incorrectly calculated");
  m.inodes_count = static_cast<uint32_t>(inode_count);
  m.free_inodes = m.inodes_count - plan_.used_inodes;
  m.first_inode = ext::InodeIndex{plan_.reserved_inodes};

  // A single group's count is the group itself, a multiple of 8 as the checkers read the bitmap.
  if (m.groups == 1)
    m.blocks_per_group =
        std::min((std::max(block_count_ - m.first_data_block, m.inodes_per_group) + 7) / 8 * 8, m.blocks_per_group);
  if (p.label_present) std::memcpy(label_, p.label, sizeof(label_));
  // A fresh volume id (version 4) from the strong source only.
  if (source == nullptr || p.new_id) {
    if (!Common::GetRandomBytes(volume_id_, sizeof(volume_id_), true))
      ThrowInternalError(15, kSiteFile, "Internal error: no strong random source for the volume id");
    volume_id_[6] = static_cast<uint8_t>((volume_id_[6] & 0x0F) | 0x40);
    volume_id_[8] = static_cast<uint8_t>((volume_id_[8] & 0x3F) | 0x80);
  }
}

}  // namespace resizer
