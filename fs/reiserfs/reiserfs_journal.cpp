// The ReiserFS journal reader: transaction validation, the header and scan paths, the replay of committed transactions into the remap table (bounded by the log's length), the journalled superblock, and the remap table handed to the engine.
#include "fs/reiserfs/reiserfs_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/number_array.h"
#include "engine/volume_label.h"
#include "fs/reiserfs/reiserfs_structures.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x90200004;
// The transaction maximum when the header leaves it 0.
constexpr uint32_t kDefaultTransMax = 1024;
// The mount id the scan starts from.
constexpr uint32_t kFirstMountId = 9;

}  // namespace

// A description at `block` with a commit block that matches it. A length of
// the log or more cannot be a transaction of it (its blocks would overlap
// its own description).
bool ReiserFSProcessor::IsValidTransaction(uint8_t* buffer, uint32_t block, uint32_t& oldest_invalid,
                                           uint32_t newest_mount) {
  const uint32_t bs = geometry_.block_size;
  const uint32_t j = geometry_.journal_size;
  ReadBlocks(block, 1, buffer);
  const reiserfs::JournalDescView desc(buffer, bs);
  if (desc.length() == 0 || !desc.magic_ok()) return false;
  if (oldest_invalid != 0 && desc.trans_id() > oldest_invalid) return false;
  if (desc.mount_id() < newest_mount) return false;
  // The home numbers fit the description and the commit block.
  if (desc.length() > trans_max_ || uint64_t{desc.length()} + 2 > j || desc.length() > 2 * desc.capacity()) return false;
  const uint32_t offset = block - geometry_.journal_first_block;
  ReadBlocks(LogBlock(offset + desc.length() + 1), 1, buffer + bs);
  const reiserfs::JournalCommitView commit(buffer + bs);
  if (commit.trans_id() == desc.trans_id() && commit.length() == desc.length()) return true;
  oldest_invalid = desc.trans_id();
  return false;
}

bool ReiserFSProcessor::ReplayTransaction(uint8_t* buffer, uint32_t block, uint32_t oldest_id, uint32_t newest_mount) {
  uint32_t invalid = 0;
  if (!IsValidTransaction(buffer, block, invalid, newest_mount)) return false;
  const uint32_t bs = geometry_.block_size;
  const reiserfs::JournalDescView desc(buffer, bs);
  const reiserfs::JournalCommitView commit(buffer + bs);
  if (desc.trans_id() < oldest_id || desc.mount_id() != newest_mount) return false;
  const uint32_t first = geometry_.journal_first_block;
  const uint32_t j = geometry_.journal_size;
  const uint32_t offset = block - first;
  const uint32_t n = desc.capacity();
  for (uint32_t i = 0; i < desc.length(); ++i) {
    const uint32_t home = i < n ? desc.real_block(i) : commit.real_block(i - n);
    if (home >= geometry_.block_count || (home >= first && home <= first + j)) throw UnfinishedTransactions(2, kSiteFile);
    remap_.AddPending(home, LogBlock(offset + 1 + i), 0);
  }
  journal_start_offset_ = (offset + desc.length() + 2) % j;
  last_trans_id_ = desc.trans_id();
  return true;
}

void ReiserFSProcessor::ReadJournal() {
  if (read_state_ >= kJournalRead) return;
  RequireSuperblock();
  const uint32_t bs = geometry_.block_size;
  const uint32_t first = geometry_.journal_first_block;
  const uint32_t j = geometry_.journal_size;
  AlignedBuffer buffer(2 * uint64_t{bs}, sector_size_);
  // 1.
  ReadBlocks(first + j, 1, buffer.Get());
  const reiserfs::JournalHeaderView header{buffer.Get()};
  const uint32_t header_offset = header.first_unflushed_offset();
  const uint32_t header_flushed = header.last_flush_trans_id();
  const uint32_t header_mount = header.mount_id();
  trans_max_ = header.trans_max() != 0 ? header.trans_max() : kDefaultTransMax;
  remap_ = RemapTable();
  // 2.
  uint32_t oldest_start = 0, oldest_id = 0, newest_mount = kFirstMountId;
  if (j != 0 && header_offset != 0 && header_offset < j && header_flushed != 0) {
    // 3. The header path.
    journal_start_offset_ = header_offset;
    last_trans_id_ = header_flushed;
    oldest_start = first + header_offset;
    oldest_id = header_flushed + 1;
    newest_mount = header_mount;
    uint32_t invalid = 0;
    if (!IsValidTransaction(buffer.Get(), oldest_start, invalid, 0)) oldest_id = 0;
  } else if (j != 0) {
    // 4. The scan path: every step moves forward, so it ends within the log.
    uint32_t invalid = 0;
    bool found = false;
    for (uint32_t b = first; b < first + j;) {
      if (!IsValidTransaction(buffer.Get(), b, invalid, newest_mount)) {
        ++b;
        continue;
      }
      const reiserfs::JournalDescView desc(buffer.Get(), bs);
      if (!found || desc.trans_id() < oldest_id) {
        oldest_start = b;
        oldest_id = desc.trans_id();
      }
      if (!found || desc.mount_id() > newest_mount) newest_mount = desc.mount_id();
      found = true;
      b += desc.length() + 2;
    }
  }
  // 5. The replay: at most one pass over the log, however its transactions chain.
  if (oldest_id != 0) {
    uint32_t b = oldest_start;
    uint64_t passed = 0;
    for (uint32_t count = 0; count < j; ++count) {
      if (!ReplayTransaction(buffer.Get(), b, oldest_id, newest_mount)) break;
      passed += reiserfs::JournalDescView(buffer.Get(), bs).length() + 2;
      b = first + journal_start_offset_;
      if (b == oldest_start || passed >= j) break;
    }
  }
  // 6.-7.
  next_mount_id_ = newest_mount + 1;
  remap_.Merge();
  // 8.
  uint32_t mapped = 0;
  uint8_t flag = 0;
  if (remap_.Find(geometry_.superblock_block, mapped, flag) == geometry_.superblock_block) TakeJournaledSuperblock();
  read_state_ = kJournalRead;
}

// The superblock as the journal holds it: the same volume (layout, block
// size, block count, journal), with its root, free count, label and id.
void ReiserFSProcessor::TakeJournaledSuperblock() {
  AlignedBuffer block(geometry_.block_size, sector_size_);
  ReadJournaledBlocks(geometry_.superblock_block, 1, block.Get());
  reiserfs::SuperblockGeometry g;
  try {
    g = reiserfs::ValidateSuperblock(block.Get(), sector_size_, fs_size_);
  } catch (const Common::Error&) {
    throw UnfinishedTransactions(3, kSiteFile);
  }
  if (g.old_layout != geometry_.old_layout || g.block_size != geometry_.block_size ||
      g.block_count != geometry_.block_count || g.journal_size != geometry_.journal_size)
    throw UnfinishedTransactions(4, kSiteFile);
  geometry_.root_block = g.root_block;
  geometry_.free_blocks = g.free_blocks;
  geometry_.tree_height = g.tree_height;
  free_blocks_ = g.free_blocks;
  if (!g.old_layout) {
    std::memcpy(geometry_.volume_id, g.volume_id, sizeof(g.volume_id));
    std::memcpy(geometry_.label, g.label, sizeof(g.label));
    std::memcpy(volume_id_, g.volume_id, sizeof(g.volume_id));
    LabelFromUtf8(label_, g.label, reiserfs::kLabelBytes);
  }
}

// Writes every remapped block home from its newest journal copy, in batches
// of up to 4 MiB, then marks the header flushed: first unflushed offset after
// the last replayed transaction, its id as the last flushed one, and the next
// mount id, so that neither a mount nor a later read replays them again.
void ReiserFSProcessor::ReplayJournal(const VolumeParameters*) {
  RequireSuperblock();
  ReadJournal();
  const uint32_t n = remap_.GetSortedCount();
  if (n == 0) return;
  const uint32_t bs = geometry_.block_size;
  const uint32_t batch = std::max<uint32_t>(1, GetMaxIoBufferSize() / bs);
  StartProgress((uint64_t{n} + 1) * sectors_per_block_);
  DisableCancel();
  AlignedBuffer buffer(uint64_t{std::min(batch, n)} * bs, std::max<uint32_t>(sector_size_, 512));
  std::vector<uint32_t> homes;
  for (uint32_t i = 0; i < n; i += batch) {
    homes.clear();
    for (uint32_t k = i; k < n && k < i + batch; ++k) homes.push_back(remap_.GetKey(k));
    ReadJournaledBlockList(homes.data(), static_cast<uint32_t>(homes.size()), buffer.Get());
    WriteBlockList(homes.data(), static_cast<uint32_t>(homes.size()), buffer.Get());
  }
  const uint32_t header_block = geometry_.journal_first_block + geometry_.journal_size;
  ReadBlocks(header_block, 1, buffer.Get());
  reiserfs::MutableJournalHeaderView header(buffer.Get());
  header.set_first_unflushed_offset(journal_start_offset_);
  header.set_last_flush_trans_id(last_trans_id_);
  header.set_mount_id(next_mount_id_);
  WriteSectors(uint64_t{header_block} * sectors_per_block_, sectors_per_block_, buffer.Get());
  UpdateProgress();
  CheckCopiedSectorCount();
  // Everything is read again from the volume as it now is.
  read_state_ = kNothingRead;
  remap_ = RemapTable();
  tree_ = reiserfs::TreeLayout();
  used_.Reset(0);
}

void ReiserFSProcessor::GetRemappedBlocks(NumberArray& numbers) {
  RequireSuperblock();
  ReadJournal();
  remap_.GetKeys(numbers);
}

// The disk takes a copy of the table: the processor keeps reading through
// its own (its bitmaps, a later check or label).
std::unique_ptr<Fdisk::SimpleDisk> ReiserFSProcessor::CreateRemapDisk() {
  RequireSuperblock();
  ReadJournal();
  if (remap_.GetSortedCount() == 0) return nullptr;
  RemapTable copy(remap_);
  return std::make_unique<BlockRemapDisk>(disk_, start_, sectors_per_block_, copy);
}

}  // namespace resizer
