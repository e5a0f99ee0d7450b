// Ext journal recovery: the journal file's block list, the in-memory replay of committed JBD2 transactions into the journal overlay, and the superblock and descriptors the replay replaces.
//
// The log walk, in order:
//   1. the journal file: its inode, its block list through the walker of its mapping scheme;
//   2. the journal superblock: version, features, block size, the log's first block, length and start;
//   3. from the start, at most once round the log, until a block is not the next one of the sequence:
//      descriptor blocks (their tags name the home blocks of the log blocks after them),
//      commit blocks (the checksum of the transaction, then its records enter the overlay),
//      revoke blocks (home blocks whose earlier copies no longer count);
//   4. the end: the superblock and descriptor copies the overlay now replaces are taken over.
#include "fs/ext/ext_journal.h"

#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"
#include "engine/number_array.h"
#include "fs/ext/ext3_remap_disk.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100004;
// The starting value of the commit block's CRC-32 over the transaction.
constexpr uint32_t kCrc32Seed = 0xFFFFFFFFu;

[[noreturn]] void Unfinished(unsigned site) { throw UnfinishedTransactions(site, kSiteFile); }

// The geometry of the log, from the journal superblock.
struct LogGeometry {
  uint32_t first = 0, length = 0, start = 0, sequence = 0;
  bool wide = false, async = false, checksums = false;
  bool empty = false;  // the start lies outside the log: nothing to replay
};

// Checks the journal superblock in `data` (one block, cleared past byte 36
// for version 1) against the volume's block size and the journal file's length.
LogGeometry ReadJournalSuperblock(uint8_t* data, uint32_t block_size, uint32_t journal_count) {
  using namespace ext;
  const JournalHeaderView header(data);
  if (header.magic() != kJournalMagic) Unfinished(13);
  if (header.block_type() == kJournalSuperblockV1)
    MutableJournalSuperblockView(data).clear_version2_fields();
  else if (header.block_type() != kJournalSuperblockV2)
    Unfinished(14);
  const JournalSuperblockView js(data);
  if (js.nr_users() > 1 || (js.feature_incompat() & ~kJournalIncompatKnown) != 0 || js.feature_ro_compat() != 0 ||
      js.block_size() != block_size)
    Unfinished(15);
  LogGeometry log;
  log.first = js.first();
  log.length = js.max_len();
  log.start = js.start();
  if (log.first == 0 || log.first >= log.length || log.length > journal_count) Unfinished(16);
  log.empty = log.start < log.first || log.start >= log.length;
  log.sequence = js.sequence();
  log.wide = (js.feature_incompat() & kJournalIncompat64Bit) != 0;
  log.async = (js.feature_incompat() & kJournalIncompatAsyncCommit) != 0;
  log.checksums = (js.feature_compat() & kJournalCompatChecksum) != 0;
  return log;
}

// The walk of the log's blocks from its start: reads each journal block
// through the journal's block list, fills the overlay's pending records.
class LogWalk {
 public:
  LogWalk(ExtJournal& journal, Ext2fsProcessor& p, RemapTable& overlay, const std::vector<uint32_t>& blocks,
          const LogGeometry& log, uint32_t block_count)
      : journal_(journal),
        p_(p),
        overlay_(overlay),
        blocks_(blocks),
        log_(log),
        block_count_(block_count),
        copy_(p.volume().geometry().block_size, p.sector_size()) {
    pos_ = ext::JournalBlock{log.start};
    budget_ = log.length - log.first;
  }

  bool more() const { return budget_ != 0; }
  // Reads the next log block into `data`; the volume block it lies in.
  uint32_t Next(uint8_t* data) {
    --budget_;
    const uint32_t here = Volume(pos_);
    journal_.ReadBlock(here, data);
    Advance();
    return here;
  }

  // A descriptor block: each tag's log block (the ones after the descriptor)
  // becomes a pending copy of its home block.
  void DescriptorTags(const uint8_t* data, uint32_t descriptor_block) {
    using namespace ext;
    overlay_.AddPending(RemapTable::kNone, descriptor_block, 0);
    const uint32_t block_size = p_.volume().geometry().block_size, tag_size = JournalTagView::Size(log_.wide);
    for (uint32_t offset = JournalHeaderView::kSize; budget_ != 0;) {
      if (uint64_t{offset} + tag_size > block_size) break;
      const JournalTagView tag(data + offset, log_.wide);
      if (uint64_t{offset} + tag.length() > block_size) break;
      const uint64_t home = tag.block();
      if (home >= RemapTable::kNone) Unfinished(17);
      // A home block outside the volume would be written outside it by a commit.
      if (home >= block_count_) Unfinished(18);
      overlay_.AddPending(static_cast<uint32_t>(home), Volume(pos_), (tag.flags() & kTagEscaped) != 0 ? 1 : 0);
      Advance();
      --budget_;
      offset += tag.length();
      if ((tag.flags() & kTagLast) != 0) break;
    }
  }

  // A commit block: whether the transaction's checksum (when the journal
  // keeps them) matches the log blocks it covers.
  bool CommitMatches(const uint8_t* data) {
    using namespace ext;
    const JournalCommitView commit(data);
    if (!log_.checksums || (commit.checksum_type() == 0 && commit.checksum_size() == 0)) return true;
    if (commit.checksum_type() != JournalCommitView::kCrc32 || commit.checksum_size() != JournalCommitView::kCrc32Size)
      Unfinished(20);
    uint32_t crc = kCrc32Seed;
    for (uint32_t i = 0; i < overlay_.GetPendingCount(); ++i) {
      const uint32_t mapped = overlay_.GetPendingMapped(i);
      if (mapped == RemapTable::kNone) continue;
      journal_.ReadBlock(mapped, copy_.Get());
      crc = Crc32Be(crc, copy_.Get(), p_.volume().geometry().block_size);
    }
    return crc == commit.checksum();
  }

  // A revoke block: its home blocks inside the volume lose their earlier copies.
  void Revokes(const uint8_t* data) {
    const ext::JournalRevokeView revoke(data, log_.wide);
    const uint32_t used = std::min(revoke.bytes_used(), p_.volume().geometry().block_size);
    for (uint32_t offset = ext::JournalRevokeView::kFirstRecord; offset + revoke.record_size() <= used;
         offset += revoke.record_size()) {
      const uint64_t b = revoke.record(offset);
      if (b < block_count_) overlay_.AddPending(static_cast<uint32_t>(b), RemapTable::kNone, 0);
    }
  }

 private:
  uint32_t Volume(ext::JournalBlock b) const { return blocks_[static_cast<uint32_t>(b)]; }
  void Advance() {
    const uint32_t next = static_cast<uint32_t>(pos_) + 1;
    pos_ = ext::JournalBlock{next == log_.length ? log_.first : next};
  }

  ExtJournal& journal_;
  Ext2fsProcessor& p_;
  RemapTable& overlay_;
  const std::vector<uint32_t>& blocks_;
  const LogGeometry& log_;
  uint32_t block_count_;
  AlignedBuffer copy_;
  ext::JournalBlock pos_{};  // the next log block
  uint64_t budget_ = 0;  // log blocks left before the walk has gone round once
};

}  // namespace

// ---- the journal file ----

void ExtJournal::ReadInode(uint8_t* inode) {
  const ext::ExtGeometry& m = p_.volume().geometry();
  if (!m.journal_inode || m.journal_inode->value >= m.inodes_count)
    ThrowInternalError(1, kSiteFile, "Internal error: invalid journal inode");
  p_.volume().EnsureGroupDescriptors();
  const ext::InodeIndex index = *m.journal_inode;
  const uint32_t table_block = p_.volume().GetInodeTableBlockOfInode(index);
  if (table_block >= p_.block_count()) throw CorruptGroupDescriptor(2, kSiteFile);
  AlignedBuffer block(m.block_size, p_.sector_size());
  p_.ReadBlocks(table_block, 1, block.Get());
  std::memcpy(inode, block.Get() + size_t{index.value % m.inodes_per_block} * m.inode_size, m.inode_size);
}

void ExtJournal::GetBlockList(std::vector<uint32_t>& out) {
  const ext::ExtGeometry& m = p_.volume().geometry();
  std::vector<uint8_t> inode(m.inode_size);
  ReadInode(inode.data());
  const ext::InodeView view(inode.data());
  if ((view.mode() & ext::kModeTypeMask) != ext::kModeRegular || view.links_count() == 0)
    throw CorruptInode(10, kSiteFile);
  const uint64_t size = view.size();
  if (size == 0 || size % m.block_size != 0 || size / m.block_size > p_.block_count())
    throw CorruptInode(11, kSiteFile);
  const uint32_t n = static_cast<uint32_t>(size / m.block_size);
  p_.walker().MapInodeBlocks(inode.data(), n, out);
  length_ = n;
  block_total_ = static_cast<uint32_t>((view.blocks() & ext::kLow32Mask) / (m.block_size / 512));
}

void ExtJournal::ReadBlock(uint32_t block, void* buffer) {
  if (block >= p_.block_count() || p_.allocation().block_bitmap_a().Test(block)) throw InvalidBlockList(12, kSiteFile);
  p_.ReadSectors(uint64_t{block} * p_.sectors_per_block(), p_.sectors_per_block(), buffer);
}

// ---- recovery ----

void ExtJournal::Recover() {
  using namespace ext;
  if ((p_.volume().superblock().feature_incompat() & kIncompatRecover) == 0 || replayed_) return;
  if (!p_.volume().geometry().journal_inode) return;
  p_.volume().EnsureGroupDescriptors();
  // A recovery that fails leaves the processor as it was before: no overlay
  // (so no reader sees the transactions merged before the failure), the
  // superblock copy and the descriptors as they lie on the disk.
  std::vector<uint8_t> superblock(p_.volume().superblock_bytes(), p_.volume().superblock_bytes() + kSuperblockSize);
  bool descriptors_refreshed = false;
  try {
    ReadLogAndTakeOver(descriptors_refreshed);
  } catch (...) {
    ClearOverlay();
    if (std::memcmp(superblock.data(), p_.volume().superblock_bytes(), kSuperblockSize) != 0) {
      std::memcpy(p_.volume().mutable_superblock_bytes(), superblock.data(), kSuperblockSize);
      p_.AdoptSuperblockCopy();
    }
    if (descriptors_refreshed) {
      try {
        p_.volume().ReadGroupDescriptors();
      } catch (...) { p_.volume().table().Unload(); }
    }
    throw;
  }
}

void ExtJournal::ReadLogAndTakeOver(bool& descriptors_refreshed) {
  using namespace ext;
  ClearOverlay();
  // 1. The journal file.
  std::vector<uint32_t> blocks;
  GetBlockList(blocks);
  if (ReadLog(std::move(blocks)) == LogEnd::kEmpty) {
    p_.volume().mutable_superblock().set_feature_incompat(p_.volume().superblock().feature_incompat() & ~kIncompatRecover);
    return;
  }
  // 4. The superblock and descriptor copies the overlay replaces.
  const RemapTable& overlay = overlay_;
  if (overlay.GetSortedCount() != 0) {
    uint32_t mapped = 0;
    uint8_t flag = 0;
    const uint32_t super_block = kSuperblockOffset / p_.volume().geometry().block_size;
    if (overlay.Find(super_block, mapped, flag) == super_block) ReloadSuperblock();
    descriptors_refreshed = true;
    RefreshGroupDescriptors();
  }
  MarkReplayed();
}

// ---- the log ----

ExtJournal::LogEnd ExtJournal::ReadLog(std::vector<uint32_t> blocks) {
  using namespace ext;
  overlay_.ClearCounts();
  // 2. The journal superblock.
  const uint32_t block_size = p_.volume().geometry().block_size;
  AlignedBuffer block(block_size, p_.sector_size());
  uint8_t* data = block.Get();
  ReadBlock(blocks[0], data);  // journal block 0: the journal superblock
  const LogGeometry log = ReadJournalSuperblock(data, block_size, static_cast<uint32_t>(blocks.size()));
  if (log.empty) return LogEnd::kEmpty;

  // 3. The log, from its start, at most once round (a log whose blocks all
  // look valid must not be walked for ever).
  LogWalk walk(*this, p_, overlay_, blocks, log, p_.block_count());
  uint32_t expected = log.sequence;
  bool commit_failed = false;
  while (walk.more()) {
    const uint32_t here = walk.Next(data);
    const JournalHeaderView header(data);
    if (header.magic() != kJournalMagic || header.sequence() != expected) break;
    const uint32_t type = header.block_type();
    if (type == kJournalDescriptorBlock) {
      walk.DescriptorTags(data, here);
    } else if (type == kJournalCommitBlock) {
      if (commit_failed) Unfinished(19);
      if (!walk.CommitMatches(data)) {
        // An asynchronous commit may leave its last transaction unfinished.
        if (!log.async) Unfinished(21);
        commit_failed = true;
        ++expected;
        continue;
      }
      overlay_.Merge();
      ++expected;
    } else if (type == kJournalRevokeBlock) {
      walk.Revokes(data);
    } else {
      break;
    }
  }

  // 4. The end of the log.
  superblock_block_ = blocks[0];
  next_transaction_id_ = expected + 1;
  return LogEnd::kWalked;
}

void ExtJournal::Forget() {
  replayed_ = false;
  overlay_.ClearCounts();
  superblock_block_.reset();
}

bool ExtJournal::ReplacesAny(uint32_t first, uint32_t count) const {
  uint32_t mapped = 0;
  uint8_t flag = 0;
  const uint32_t r = overlay_.Find(first, mapped, flag);
  return r != RemapTable::kNone && uint64_t{first} + count > r;
}

void ExtJournal::ReloadSuperblock() {
  using namespace ext;
  AlignedBuffer block(p_.volume().geometry().block_size, p_.sector_size());
  p_.ReadBlocks(kSuperblockOffset / p_.volume().geometry().block_size, 1, block.Get());
  const uint8_t* logged = block.Get() + kSuperblockOffset % p_.volume().geometry().block_size;
  const SuperblockView j(logged), c = p_.volume().superblock();
  const bool same =
      j.magic() == kExtMagic && j.log_block_size() == c.log_block_size() &&
      j.blocks_count_lo() == c.blocks_count_lo() && j.blocks_count_hi() == c.blocks_count_hi() &&
      j.rev_level() == c.rev_level() && j.blocks_per_group() == c.blocks_per_group() &&
      j.inodes_per_group() == c.inodes_per_group() && j.first_data_block() == c.first_data_block() &&
      j.inodes_count() == c.inodes_count() && j.feature_compat() == c.feature_compat() &&
      (p_.volume().geometry().journal_inode ? j.journal_inum() == p_.volume().geometry().journal_inode->number().value
                                        : (j.feature_compat() & kCompatHasJournal) == 0) &&
      j.journal_dev() == 0 && j.log_frag_size() == j.log_block_size() && j.frags_per_group() == j.blocks_per_group() &&
      ((j.feature_incompat() ^ c.feature_incompat()) & ~kIncompatRecover) == 0 &&
      ((j.feature_ro_compat() ^ c.feature_ro_compat()) & ~kRoCompatLargeFile) == 0 &&
      (j.rev_level() == 0 || (j.first_ino() == c.first_ino() && j.inode_size() == c.inode_size())) &&
      ((p_.volume().geometry().feature_word & kFeatMetaBg) == 0 ||
       j.first_meta_bg() == p_.volume().geometry().descriptor_blocks) &&
      j.reserved_gdt_blocks() == c.reserved_gdt_blocks() && j.desc_size() == c.desc_size() &&
      j.log_groups_per_flex() == c.log_groups_per_flex();
  if (!same) Unfinished(22);
  // Checked before anything is taken over, so a refused copy changes nothing.
  // Inode numbers run from 1 to the inode count: the last inode may head the orphan chain.
  if (j.last_orphan() > p_.volume().geometry().inodes_count) Unfinished(23);
  if (j.free_inodes_count() > p_.volume().geometry().inodes_count - p_.volume().geometry().first_inode.value) Unfinished(24);
  if (NarrowBlockNumber(j.free_blocks_count()) >= p_.block_count()) Unfinished(25);
  // The logged superblock is the volume's state after the replay.
  std::memcpy(p_.volume().mutable_superblock_bytes(), logged, kSuperblockSize);
  p_.AdoptSuperblockCopy();
}

// NOTE: the verification runs on an unloaded table too, as a read of the
// descriptors would.
void ExtJournal::RefreshGroupDescriptors() {
  const uint32_t d = p_.volume().geometry().descriptor_blocks;
  if (p_.volume().table().loaded()) {
    AlignedBuffer blocks(size_t{std::max<uint32_t>(d, 1)} * p_.volume().geometry().block_size, p_.sector_size());
    // A run of descriptor blocks is read again when the overlay replaces one of them.
    auto refresh = [&](uint32_t first, uint32_t count) {
      const uint32_t home = p_.volume().GetDescriptorBlockHome(first);
      uint32_t mapped = 0;
      uint8_t flag = 0;
      const uint32_t r = overlay_.Find(home, mapped, flag);
      if (r == RemapTable::kNone || r >= uint64_t{home} + count) return;
      p_.ReadBlocks(home, count, blocks.Get());
      p_.volume().TakeDescriptorBlocks(first, count, blocks.Get());
    };
    if (d != 0) refresh(0, d);
    for (uint32_t i = d; i < p_.volume().GetTableDescriptorBlocks(); ++i) refresh(i, 1);
  }
  p_.volume().VerifyGroupDescriptors();
}

void Ext2fsProcessor::GetRemappedBlocks(NumberArray& numbers) {
  journal_.Recover();
  journal_.overlay().GetKeys(numbers);
}

std::unique_ptr<Fdisk::SimpleDisk> Ext2fsProcessor::CreateRemapDisk() {
  if (!journal_.replayed()) {
    volume_.ReadGroupDescriptors();
    journal_.Recover();
  }
  // The disk takes a copy of the overlay: the processor keeps its own.
  RemapTable copy(journal_.overlay());
  return std::make_unique<Ext3BlockRemapDisk>(disk_, start_, sectors_per_block_, copy, journal_.superblock_block(),
                                              journal_.next_transaction_id());
}

}  // namespace resizer
