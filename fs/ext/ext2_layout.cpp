// The Ext destination layout: the request built from a destination, the caller's wishes and an optional source of the family; ExtLayoutPlanner::Plan, which plans it; and CalculateParameters, where the destination adopts the plan.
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

namespace {

// The figures of `source` a copy's layout takes (its place on no disk shared with the destination).
ExtLayoutSource SourceFigures(const Ext2fsProcessor& source) {
  const ext::ExtGeometry& g = source.volume().geometry();
  ExtLayoutSource s;
  s.feature_word = g.feature_word;
  s.block_size = uint64_t{source.sectors_per_block()} * source.sector_size();
  s.inode_size = g.inode_size;
  s.used_data_blocks = source.allocation().used_data_blocks();
  s.extra_index_blocks = source.plan().extra_index_blocks;
  s.reserved_inodes = source.plan().reserved_inodes != 0 ? source.plan().reserved_inodes : g.first_inode.value;
  s.used_inodes = g.inodes_count - std::min(g.free_inodes, g.inodes_count);
  if (g.table_blocks_per_group != 0)
    s.bytes_per_inode = static_cast<uint32_t>(uint64_t{g.blocks_per_group} * g.inode_size / g.table_blocks_per_group);
  s.journal_inode = g.journal_inode;
  s.journal_length = source.journal().length();
  s.journal_block_total = source.journal().block_total();
  s.start = source.start();
  s.bad_blocks = source.bad_blocks();
  return s;
}

// A request for a layout of `type`'s rules from the caller's `p`.
ExtLayoutRequest RequestOfType(const Ext2fsProcessor& type, const VolumeParameters& p) {
  ExtLayoutRequest r;
  r.smallest = p.smallest;
  r.feature_mask = p.ext_feature_mask;
  r.feature_values = p.ext_feature_values;
  r.sectors_per_block = p.sectors_per_block;
  r.alignment = p.alignment;
  r.bytes_per_inode = p.bytes_per_inode;
  r.keep_alignment = p.keep_alignment;
  const ext::ProcessorRules& rules = type.Rules();
  r.ext4 = type.GetFSType() == kFSExt4;
  r.has_journal = rules.has_journal;
  r.default_features = rules.default_features;
  r.default_inode_size = rules.default_inode_size;
  return r;
}

}  // namespace

ExtLayoutRequest ExtLayoutRequestFor(const Ext2fsProcessor& destination, const VolumeParameters& p,
                                     const Ext2fsProcessor* source) {
  ExtLayoutRequest r = RequestOfType(destination, p);
  r.sector_size = destination.sector_size();
  r.start = destination.start();
  r.fs_size = destination.fs_size();
  r.partition_size = destination.partition_size();
  r.on_disk = destination.disk() != nullptr;
  if (source != nullptr) {
    r.source = SourceFigures(*source);
    r.source->overlaps = r.on_disk && PartitionsOverlap(destination, *source);
  }
  return r;
}

ExtLayoutRequest ExtSmallestLayoutRequest(const Ext2fsProcessor& volume) {
  VolumeParameters parameters;
  parameters.smallest = true;
  ExtLayoutRequest r = RequestOfType(volume, parameters);
  r.sector_size = volume.sector_size();
  r.fs_size = r.partition_size = uint64_t{volume.block_count()} * volume.sectors_per_block();
  r.source = SourceFigures(volume);
  return r;
}

// The plan, in order: the feature word and the caller's toggles; the block
// size; the sizes of a fresh volume or the source's figures (with a shift of
// the block grid over an overlapping source); the journal; the groups fitted
// into the block count; then either a larger journal where the room allows
// or, for the smallest layout, the free groups dropped and the free blocks
// taken off the end; last the inode counts.
ExtPlannedLayout ExtLayoutPlanner::Plan(const ExtLayoutRequest& r) {
  ExtPlannedLayout out;
  ext::ExtGeometry& m = out.geometry;
  ext::ExtLayoutPlan& plan = out.plan;
  const bool minimize = r.smallest;
  const ExtLayoutSource* source = r.source ? &*r.source : nullptr;
  uint32_t& spb = out.sectors_per_block;
  uint32_t& block_count = out.block_count;
  uint32_t& free_blocks = out.free_blocks;
  uint32_t& used_data_blocks = out.used_data_blocks;
  uint64_t& start = out.start;
  uint64_t& fs_size = out.fs_size;
  uint64_t& partition_size = out.partition_size;
  start = r.start;
  fs_size = r.fs_size;
  partition_size = r.partition_size;

  // Feature word, then the caller's toggles.
  if (source != nullptr) {
    m.feature_word = source->feature_word & kSourceFeatureMask;
    if ((source->feature_word & ext::kFeatLargeFile) != 0) m.feature_word |= ext::kFeatLargeFile;
    // Huge-file block counts and directories past 65,000 links are copied
    // as they stand: an ext4 destination keeps the features that give them
    // their meaning, or the copied inodes would be corrupt there.
    if (r.ext4) m.feature_word |= source->feature_word & kCarriedExt4Features;
  } else {
    m.feature_word = r.default_features;
  }
  const uint32_t toggles = r.feature_mask & (m.feature_word ^ r.feature_values) & kToggleMask;
  m.feature_word ^= toggles;
  if (source != nullptr) {
    // A copy then rewrites directory entries' types or clears the index flag.
    plan.rewrite_file_types = (toggles & ext::kFeatFileType) != 0;
    plan.rewrite_dir_index = (toggles & ext::kFeatDirIndex) != 0;
  }

  // Block size.
  const uint32_t sector_size = r.sector_size;
  if (sector_size == 0) throw FormatImpossible(3, kSiteFile);
  if (source != nullptr) {
    const uint64_t bs = source->block_size;
    if (bs == 0 || bs % sector_size != 0) throw ResizeImpossible(4, kSiteFile);
    spb = static_cast<uint32_t>(bs / sector_size);
    if (r.sectors_per_block != 0 && r.sectors_per_block != spb) throw ResizeImpossible(5, kSiteFile);
  } else if (r.sectors_per_block == 0) {
    const bool large = (fs_size >> 32) != 0 || fs_size >= (uint64_t{1} << 29) / sector_size;
    if (!minimize && large) {
      spb = 4095 / sector_size + 1;
    } else {
      spb = 1023 / sector_size + 1;
      const uint32_t preferred = r.alignment;
      if (preferred > spb && (preferred & (preferred - 1)) == 0 && uint64_t{preferred} * sector_size <= 4096)
        spb = preferred;
    }
  } else {
    spb = r.sectors_per_block;
  }
  const uint64_t bs = uint64_t{sector_size} * spb;
  if (bs < 1024 || bs > 8192 || (bs & (bs - 1)) != 0)
    RefuseLayout(false, 6, kSiteFile,
                 "a block of " + std::to_string(bs) + " bytes is not one ext takes: 1024, 2048, 4096 or 8192");
  m.block_size = static_cast<uint32_t>(bs);
  // log2(block size / 512), as the superblock reader sets it: inode block
  // counts are kept in 512-byte units.
  m.block_shift = 0;
  while ((512u << m.block_shift) < m.block_size) ++m.block_shift;

  m.inode_size = source != nullptr ? source->inode_size : r.default_inode_size;
  m.inodes_per_block = m.block_size / m.inode_size;
  plan.bytes_per_inode = r.bytes_per_inode;
  plan.bytes_per_inode_given = r.bytes_per_inode != 0;
  m.descriptor_size = ext::kDescriptorSize;

  uint64_t size_reduction = 0;
  if (source == nullptr) {
    used_data_blocks = kFreshUsedDataBlocks;
    plan.reserved_inodes = kFreshReservedInodes;
    m.reserved_table_blocks = 9 / m.inodes_per_block + 1;
    plan.used_inodes = kFreshUsedInodes;
  } else {
    if (r.on_disk) {
      if (source->overlaps) {
        if (source->bad_blocks != 0) throw BadBlocks(7, kSiteFile);
        int64_t shift = static_cast<int64_t>(source->start % spb) - static_cast<int64_t>(start % spb);
        if (shift < 0) shift += spb;
        if (shift != 0) {
          if (r.keep_alignment || start == 0 || fs_size <= static_cast<uint64_t>(shift))
            throw ResizeImpossible(8, kSiteFile);
          start += shift;
          fs_size -= shift;
          partition_size -= shift;
        }
      }
    } else {
      if (fs_size < spb) throw FormatImpossible(9, kSiteFile);
      size_reduction = spb - 1;
      fs_size -= size_reduction;
    }
    used_data_blocks = source->used_data_blocks + source->extra_index_blocks;
    plan.extra_index_blocks = source->extra_index_blocks;
    plan.reserved_inodes = source->reserved_inodes;
    m.reserved_table_blocks = plan.reserved_inodes / m.inodes_per_block + 1;
    plan.used_inodes = source->used_inodes;
    if (!plan.bytes_per_inode_given && source->bytes_per_inode != 0) plan.bytes_per_inode = source->bytes_per_inode;
    if (source->journal_inode) {
      if (r.has_journal) {
        m.journal_inode = source->journal_inode;
        out.journal_length = source->journal_length;
        out.journal_block_total = source->journal_block_total;
      } else {
        used_data_blocks -= std::min(used_data_blocks, source->journal_block_total);
      }
    }
  }

  m.pointers_per_block = m.block_size / 4;
  plan.journal_is_new = r.has_journal && (source == nullptr || !source->journal_inode);
  if (plan.journal_is_new) {
    m.journal_inode = ext::InodeIndex{ext::kJournalInodeNumber - 1};
    out.journal_length = kNewJournalBlocks;
    out.journal_block_total = JournalFileBlocks(m.feature_word, kNewJournalBlocks, m.block_size);
    used_data_blocks += out.journal_block_total;
  }

  plan.min_table_blocks = (plan.used_inodes - 1) / m.inodes_per_block + 1;
  block_count = static_cast<uint32_t>(std::min<uint64_t>(fs_size / spb, kMaxBlockCount));
  m.first_data_block = m.block_size == 1024 ? 1 : 0;
  if (m.first_data_block >= block_count)
    RefuseLayout(false, 10, kSiteFile,
                 "the size of " + std::to_string(fs_size) + " sectors holds " + std::to_string(block_count) +
                     " blocks of " + std::to_string(m.block_size) + " bytes: too few for a superblock and a group");
  m.blocks_per_group = std::min(8 * m.block_size, kExtMaxPerGroup);
  m.groups = (block_count - m.first_data_block - 1) / m.blocks_per_group + 1;

  const uint32_t bpi = plan.bytes_per_inode;
  // The groups are fitted on a copy of the layout, which the plan takes whole.
  auto fit_groups = [&]() {
    ExtGroupLayout layout{m, block_count, free_blocks};
    const bool fits = ExtLayoutPlanner(plan.min_table_blocks, used_data_blocks).FitGroups(layout, minimize, bpi);
    m = layout.geometry;
    block_count = layout.block_count;
    free_blocks = layout.free_blocks;
    return fits;
  };
  if (!fit_groups())
    RefuseLayout(source != nullptr, 11, kSiteFile,
                 std::to_string(block_count) + " blocks of " + std::to_string(m.block_size) +
                     " bytes cannot hold the groups' metadata" +
                     (source != nullptr ? ", the inodes in use and the data blocks in use" : std::string()) +
                     (plan.journal_is_new ? " and a journal of " + std::to_string(out.journal_block_total) + " blocks"
                                          : std::string()));
  if (!minimize) {
    if (plan.journal_is_new && block_count >= 32768) {
      uint32_t size = block_count > 0x3FFFF ? 8192 : 4096;
      while (size > out.journal_length) {
        const uint32_t total = JournalFileBlocks(m.feature_word, size, m.block_size);
        const uint32_t extra = total - out.journal_block_total;
        if (extra <= free_blocks) {
          free_blocks -= extra;
          used_data_blocks += extra;
          out.journal_block_total += extra;
          out.journal_length = size;
          break;
        }
        size /= 2;
      }
    }
  } else {
    const uint32_t k = free_blocks / m.blocks_per_group;
    if (k > 0 && k < m.groups) {
      // The free space of k groups goes at once, unless the used inodes need
      // those groups' tables (inodes per group are capped): then the groups
      // go one at a time below.
      const uint32_t saved_groups = m.groups, saved_blocks = block_count;
      m.groups -= k;
      block_count = m.first_data_block + m.groups * m.blocks_per_group;
      if (!fit_groups()) {
        m.groups = saved_groups;
        block_count = saved_blocks;
        if (!fit_groups())
          ThrowInternalError(12, kSiteFile, "Internal error: DoCalculateParameters failed for new group count");
      }
    }
    while (m.groups > 1) {
      const uint32_t saved_groups = m.groups, saved_blocks = block_count;
      --m.groups;
      block_count = m.first_data_block + m.groups * m.blocks_per_group;
      if (!fit_groups()) {
        m.groups = saved_groups;
        block_count = saved_blocks;
        if (!fit_groups())
          ThrowInternalError(13, kSiteFile, "Internal error: DoCalculateParameters failed after restore");
        break;
      }
    }
    block_count -= free_blocks;
    free_blocks = 0;
  }

  m.inodes_per_group = m.table_blocks_per_group * m.inodes_per_block;
  const uint64_t inode_count = uint64_t{m.inodes_per_group} * m.groups;
  fs_size = uint64_t{spb} * block_count + size_reduction;
  if (fs_size > partition_size || inode_count < plan.used_inodes || inode_count > ext::kMax32)
    ThrowInternalError(14, kSiteFile, "Internal error: ext2fs parameters are incorrectly calculated");
  m.inodes_count = static_cast<uint32_t>(inode_count);
  m.free_inodes = m.inodes_count - plan.used_inodes;
  m.first_inode = ext::InodeIndex{plan.reserved_inodes};

  // A single group's count is the group itself, a multiple of 8 as the checkers read the bitmap.
  if (m.groups == 1)
    m.blocks_per_group =
        std::min((std::max(block_count - m.first_data_block, m.inodes_per_group) + 7) / 8 * 8, m.blocks_per_group);
  return out;
}

void Ext2fsProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source_base) {
  VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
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
  const ExtPlannedLayout planned = ExtLayoutPlanner::Plan(ExtLayoutRequestFor(*this, p, source));

  // The destination adopts the plan whole (the format's cursor is a stored record's).
  volume_.Adopt(planned.geometry);
  const uint32_t cursor = plan_.alloc_cursor;
  plan_ = planned.plan;
  plan_.alloc_cursor = cursor;
  sectors_per_block_ = planned.sectors_per_block;
  block_count_ = planned.block_count;
  free_blocks_ = planned.free_blocks;
  allocation_.set_used_data_blocks(planned.used_data_blocks);
  journal_.set_length(planned.journal_length);
  journal_.set_block_total(planned.journal_block_total);
  start_ = planned.start;
  fs_size_ = planned.fs_size;
  partition_size_ = planned.partition_size;

  // What the volume carries besides its layout: the source's counts, label and id, or a fresh volume's.
  if (source == nullptr) {
    file_count_ = 0;
    directory_count_ = 2;
    file_bytes_ = 0;
    std::memset(label_, 0, sizeof(label_));
  } else {
    file_count_ = source->file_count();
    directory_count_ = source->directory_count();
    file_bytes_ = source->file_bytes();
    std::memcpy(label_, source->label(), sizeof(label_));
    if (!p.new_id) std::memcpy(volume_id_, source->volume_id(), sizeof(volume_id_));
  }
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
