// Ext2 journal recovery: the journal file's block list, the in-memory replay of committed JBD2 transactions into the journal overlay, and the superblock and descriptors the replay replaces.
#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"
#include "engine/number_array.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100004;

[[noreturn]] void Unfinished(unsigned site) { throw UnfinishedTransactions(site, kSiteFile); }

}  // namespace

// ---- the journal file ----

void Ext2fsProcessor::ReadJournalInode(uint8_t* inode) {
  if (journal_inode_index_ == kNoJournal || journal_inode_index_ >= inodes_count_)
    ThrowInternalError(1, kSiteFile, "Internal error: invalid journal inode");
  EnsureGroupDescriptors();
  const uint32_t table_block = GetInodeTableBlockOfInode(journal_inode_index_);
  if (table_block >= block_count_) throw CorruptGroupDescriptor(2, kSiteFile);
  AlignedBuffer block(block_size_, sector_size_);
  ReadBlocks(table_block, 1, block.Get());
  std::memcpy(inode, block.Get() + size_t{journal_inode_index_ % inodes_per_block_} * inode_size_, inode_size_);
}

void Ext2fsProcessor::MapInodeBlocks(const uint8_t* inode, uint32_t count, std::vector<uint32_t>& out) {
  out.clear();
  out.reserve(count);
  const ext::InodeView view(inode);
  for (uint32_t i = 0; i < 12 && out.size() < count; ++i) {
    const uint32_t b = view.block(i);
    if (b == 0) throw CorruptInode(3, kSiteFile);
    if (b >= block_count_) throw InvalidBlockList(4, kSiteFile);
    out.push_back(b);
  }
  // The indirect levels: one buffer per level, filled as the walk descends.
  std::vector<AlignedBuffer> levels;
  for (int l = 0; l < 3; ++l) levels.emplace_back(block_size_, sector_size_);
  struct Walker {
    Ext2fsProcessor& p;
    std::vector<AlignedBuffer>& levels;
    std::vector<uint32_t>& out;
    uint32_t count;
    void Walk(uint32_t block, int depth) {
      if (block == 0) throw CorruptInode(5, kSiteFile);
      if (block >= p.block_count_) throw InvalidBlockList(6, kSiteFile);
      uint8_t* data = levels[depth].Get();
      p.ReadBlocks(block, 1, data);
      for (uint32_t i = 0; i < p.pointers_per_block_ && out.size() < count; ++i) {
        const uint32_t b = ext::Le32(data + 4 * i);
        if (depth == 0) {
          if (b == 0) throw CorruptInode(7, kSiteFile);
          if (b >= p.block_count_) throw InvalidBlockList(8, kSiteFile);
          out.push_back(b);
        } else {
          Walk(b, depth - 1);
        }
      }
    }
  } walker{*this, levels, out, count};
  for (int level = 0; level < 3 && out.size() < count; ++level) walker.Walk(view.block(12 + level), level);
  if (out.size() < count) throw CorruptInode(9, kSiteFile);
}

void Ext2fsProcessor::GetJournalBlockList(std::vector<uint32_t>& out) {
  std::vector<uint8_t> inode(inode_size_);
  ReadJournalInode(inode.data());
  const ext::InodeView view(inode.data());
  if ((view.mode() & ext::kModeTypeMask) != ext::kModeRegular || view.links_count() == 0)
    throw CorruptInode(10, kSiteFile);
  const uint64_t size = view.size();
  if (size == 0 || size % block_size_ != 0 || size / block_size_ > block_count_) throw CorruptInode(11, kSiteFile);
  const uint32_t n = static_cast<uint32_t>(size / block_size_);
  MapInodeBlocks(inode.data(), n, out);
  journal_length_ = n;
  journal_block_total_ = view.blocks_lo() / (block_size_ / 512);
}

void Ext2fsProcessor::ReadJournalBlock(uint32_t block, void* buffer) {
  if (block >= block_count_ || block_bitmap_a_.Test(block)) throw InvalidBlockList(12, kSiteFile);
  ReadSectors(uint64_t{block} * sectors_per_block_, sectors_per_block_, buffer);
}

// ---- recovery ----

void Ext2fsProcessor::RecoverJournal() {
  using namespace ext;
  if ((Sb().feature_incompat() & kIncompatRecover) == 0 || journal_replayed_) return;
  if (journal_inode_index_ == kNoJournal) return;
  EnsureGroupDescriptors();
  // A recovery that fails leaves the processor as it was before: no overlay
  // (so no reader sees the transactions merged before the failure), the
  // superblock copy and the descriptors as they lie on the disk.
  std::vector<uint8_t> superblock(superblock_.Get(), superblock_.Get() + kSuperblockSize);
  bool descriptors_refreshed = false;
  try {
    ReadJournalLog(descriptors_refreshed);
  } catch (...) {
    journal_overlay_.ClearCounts();
    if (std::memcmp(superblock.data(), superblock_.Get(), kSuperblockSize) != 0) {
      std::memcpy(superblock_.Get(), superblock.data(), kSuperblockSize);
      LoadFeatureFlags();
      free_inodes_ = Sb().free_inodes_count();
      free_blocks_ = GetFreeBlocksCount();
      TakeLabelAndId();
      CalculateUsedDataBlocks();
    }
    if (descriptors_refreshed) {
      try {
        ReadGroupDescriptors();
      } catch (...) {
        descriptors_loaded_ = false;
      }
    }
    throw;
  }
}

void Ext2fsProcessor::ReadJournalLog(bool& descriptors_refreshed) {
  using namespace ext;
  journal_overlay_.ClearCounts();
  GetJournalBlockList(journal_blocks_);
  const uint32_t journal_count = static_cast<uint32_t>(journal_blocks_.size());

  // 2-4. The journal superblock and the log's geometry.
  AlignedBuffer block(block_size_, sector_size_);
  uint8_t* data = block.Get();
  ReadJournalBlock(journal_blocks_[0], data);
  if (JournalHeader::magic(data) != kJournalMagic) Unfinished(13);
  const uint32_t version = JournalHeader::block_type(data);
  if (version == kJournalSuperblockV1)
    std::memset(data + JournalSuperblockView::kVersion2Offset, 0, 1024 - JournalSuperblockView::kVersion2Offset);
  else if (version != kJournalSuperblockV2)
    Unfinished(14);
  const JournalSuperblockView js(data);
  if (js.nr_users() > 1 || (js.feature_incompat() & ~kJournalIncompatKnown) != 0 || js.feature_ro_compat() != 0 ||
      js.block_size() != block_size_)
    Unfinished(15);
  const uint32_t first = js.first(), length = js.max_len(), start = js.start();
  if (first == 0 || first >= length || length > journal_count) Unfinished(16);
  if (start < first || start >= length) {
    Sb().set_feature_incompat(Sb().feature_incompat() & ~kIncompatRecover);
    return;
  }
  uint32_t expected = js.sequence();
  const bool wide = (js.feature_incompat() & kJournalIncompat64Bit) != 0;
  const bool async = (js.feature_incompat() & kJournalIncompatAsyncCommit) != 0;
  const bool checksums = (js.feature_compat() & kJournalCompatChecksum) != 0;
  const uint32_t tag_size = wide ? 12 : 8, revoke_size = wide ? 8 : 4;

  // 5. The log, from its start, at most once round (a log whose blocks all
  // look valid must not be walked for ever).
  uint32_t pos = start;
  uint64_t budget = length - first;
  auto advance = [&] {
    if (++pos == length) pos = first;
  };
  bool commit_failed = false;
  AlignedBuffer copy(block_size_, sector_size_);
  while (budget != 0) {
    --budget;
    const uint32_t here = pos;
    ReadJournalBlock(journal_blocks_[here], data);
    advance();
    if (JournalHeader::magic(data) != kJournalMagic || JournalHeader::sequence(data) != expected) break;
    const uint32_t type = JournalHeader::block_type(data);
    if (type == kJournalDescriptorBlock) {
      journal_overlay_.AddPending(RemapTable::kNone, journal_blocks_[here], 0);
      for (uint32_t offset = JournalHeader::kSize; budget != 0;) {
        if (uint64_t{offset} + tag_size > block_size_) break;
        const uint32_t flags = Be32(data + offset + 4);
        const uint32_t need = tag_size + ((flags & kTagSameUuid) != 0 ? 0 : 16);
        if (uint64_t{offset} + need > block_size_) break;
        const uint32_t low = Be32(data + offset), high = wide ? Be32(data + offset + 8) : 0;
        if (high != 0 || low == RemapTable::kNone) Unfinished(17);
        // A home block outside the volume would be written outside it by a commit.
        if (low >= block_count_) Unfinished(18);
        journal_overlay_.AddPending(low, journal_blocks_[pos], (flags & kTagEscaped) != 0 ? 1 : 0);
        advance();
        --budget;
        offset += need;
        if ((flags & kTagLast) != 0) break;
      }
    } else if (type == kJournalCommitBlock) {
      if (commit_failed) Unfinished(19);
      const uint8_t ctype = JournalCommit::checksum_type(data), csize = JournalCommit::checksum_size(data);
      if (checksums && (ctype != 0 || csize != 0)) {
        if (ctype != JournalCommit::kCrc32 || csize != 4) Unfinished(20);
        const uint32_t stored = JournalCommit::checksum(data);
        uint32_t crc = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < journal_overlay_.GetPendingCount(); ++i) {
          const uint32_t mapped = journal_overlay_.GetPendingMapped(i);
          if (mapped == RemapTable::kNone) continue;
          ReadJournalBlock(mapped, copy.Get());
          crc = Crc32Be(crc, copy.Get(), block_size_);
        }
        if (crc != stored) {
          if (!async) Unfinished(21);
          commit_failed = true;
          ++expected;
          continue;
        }
      }
      journal_overlay_.Merge();
      ++expected;
    } else if (type == kJournalRevokeBlock) {
      const uint32_t used = std::min(JournalRevoke::bytes_used(data), block_size_);
      for (uint32_t offset = JournalRevoke::kFirstRecord; offset + revoke_size <= used; offset += revoke_size) {
        uint32_t b = RemapTable::kNone;
        if (wide) {
          const uint64_t v = Be64(data + offset);
          if ((v >> 32) == 0) b = static_cast<uint32_t>(v);
        } else {
          b = Be32(data + offset);
        }
        if (b < block_count_) journal_overlay_.AddPending(b, RemapTable::kNone, 0);
      }
    } else {
      break;
    }
  }

  // 6. The end of the log.
  journal_superblock_block_ = journal_blocks_[0];
  next_transaction_id_ = expected + 1;
  if (journal_overlay_.GetSortedCount() != 0) {
    uint32_t mapped = 0;
    uint8_t flag = 0;
    const uint32_t super_block = kSuperblockOffset / block_size_;
    if (journal_overlay_.Find(super_block, mapped, flag) == super_block) ReloadSuperblockFromJournal();
    descriptors_refreshed = true;
    RefreshGroupDescriptorsFromJournal();
  }
  journal_replayed_ = true;
}

void Ext2fsProcessor::ReloadSuperblockFromJournal() {
  using namespace ext;
  AlignedBuffer block(block_size_, sector_size_);
  ReadBlocks(kSuperblockOffset / block_size_, 1, block.Get());
  uint8_t* logged = block.Get() + kSuperblockOffset % block_size_;
  const SuperblockView j(logged), c = Sb();
  const bool same =
      j.magic() == kExtMagic && j.log_block_size() == c.log_block_size() &&
      j.blocks_count_lo() == c.blocks_count_lo() && j.blocks_count_hi() == c.blocks_count_hi() &&
      j.rev_level() == c.rev_level() && j.blocks_per_group() == c.blocks_per_group() &&
      j.inodes_per_group() == c.inodes_per_group() && j.first_data_block() == c.first_data_block() &&
      j.inodes_count() == c.inodes_count() && j.feature_compat() == c.feature_compat() &&
      j.journal_inum() == journal_inode_index_ + 1 && j.journal_dev() == 0 &&
      j.log_frag_size() == j.log_block_size() && j.frags_per_group() == j.blocks_per_group() &&
      ((j.feature_incompat() ^ c.feature_incompat()) & ~kIncompatRecover) == 0 &&
      ((j.feature_ro_compat() ^ c.feature_ro_compat()) & ~kRoCompatLargeFile) == 0 &&
      (j.rev_level() == 0 || (j.first_ino() == c.first_ino() && j.inode_size() == c.inode_size())) &&
      ((feature_word_ & kFeatMetaBg) == 0 || j.first_meta_bg() == descriptor_blocks_) &&
      j.reserved_gdt_blocks() == c.reserved_gdt_blocks() && j.desc_size() == c.desc_size() &&
      j.log_groups_per_flex() == c.log_groups_per_flex();
  if (!same) Unfinished(22);
  // Checked before anything is taken over, so a refused copy changes nothing.
  // Inode numbers run from 1 to the inode count: the last inode may head the orphan chain.
  if (j.last_orphan() > inodes_count_) Unfinished(23);
  if (j.free_inodes_count() > inodes_count_ - first_inode_index_) Unfinished(24);
  // The logged superblock is the volume's state after the replay.
  std::vector<uint8_t> previous(superblock_.Get(), superblock_.Get() + kSuperblockSize);
  std::memcpy(superblock_.Get(), logged, kSuperblockSize);
  LoadFeatureFlags();
  if (GetFreeBlocksCount() >= block_count_) {
    std::memcpy(superblock_.Get(), previous.data(), kSuperblockSize);
    LoadFeatureFlags();
    Unfinished(25);
  }
  free_inodes_ = Sb().free_inodes_count();
  free_blocks_ = GetFreeBlocksCount();
  TakeLabelAndId();
  CalculateUsedDataBlocks();
}

void Ext2fsProcessor::RefreshGroupDescriptorsFromJournal() {
  if (!descriptors_loaded_) return;
  const uint32_t desc_size = GetGroupDescriptorSize();
  const uint32_t p = block_size_ / desc_size;
  AlignedBuffer blocks(size_t{std::max<uint32_t>(descriptor_blocks_, 1)} * block_size_, sector_size_);
  uint32_t mapped = 0;
  uint8_t flag = 0;
  const uint32_t first = first_data_block_ + 1;
  const uint32_t r = journal_overlay_.Find(first, mapped, flag);
  if (descriptor_blocks_ != 0 && r != RemapTable::kNone && r < first + descriptor_blocks_) {
    ReadBlocks(first, descriptor_blocks_, blocks.Get());
    const uint64_t count = std::min<uint64_t>(uint64_t{p} * descriptor_blocks_, groups_);
    std::memcpy(descriptors_.Get(), blocks.Get(), count * desc_size);
  }
  for (uint64_t g = uint64_t{p} * descriptor_blocks_; g < groups_; g += p) {
    const uint32_t group = static_cast<uint32_t>(g);
    const uint32_t home = GetGroupFirstBlock(group) + (GroupHasSuperblock(group) ? 1 : 0);
    if (journal_overlay_.Find(home, mapped, flag) != home) continue;
    ReadBlocks(home, 1, blocks.Get());
    const uint32_t count = std::min<uint32_t>(p, groups_ - group);
    std::memcpy(descriptors_.Get() + g * desc_size, blocks.Get(), size_t{count} * desc_size);
  }
}

void Ext2fsProcessor::GetRemappedBlocks(NumberArray& numbers) {
  RecoverJournal();
  journal_overlay_.GetKeys(numbers);
}

}  // namespace resizer
