// The maps of an Ext resize: layout views, the ranks that give inodes their destination, block lookups through the map of moved blocks, allocation, and the rewriting of copied blocks.
#include "fs/ext/ext2_remap.h"

#include "engine/block_mover.h"
#include "engine/engine_errors.h"
#include "engine/typed_index.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A0;
// Doubles as the "not found" answer of the rank lookups and as the open upper end when a whole
// class of positions is counted.
constexpr uint32_t kNone = kNoBlock32;
constexpr uint32_t kDirEntryHeader = ext::DirEntryView::kHeaderSize;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

}  // namespace

// ---- views ----

Ext2InodeTableRuns::Ext2InodeTableRuns(const Ext2fsProcessor* p) {
  // Collects the inode-table blocks as runs in which block number and table index rise together,
  // so that Index needs one binary search instead of a question to the volume for each block.
  const uint32_t per_group = p->volume().geometry().table_blocks_per_group;
  const uint32_t blocks = p->block_count();
  for (uint32_t g = 0; g < p->volume().geometry().groups; ++g) {
    const uint32_t table = p->volume().GetGroupInodeTableBlock(g);
    // The bound is written as `t < blocks - table`, after `table < blocks`, so a table that starts
    // near the end of the volume is cut there and `table + t` cannot wrap.
    for (uint32_t t = 0; t < per_group && table < blocks && t < blocks - table; ++t) {
      const uint32_t b = table + t;
      const std::optional<uint32_t> k = p->volume().GetInodeTableBlockIndex(b);
      if (!k) continue;
      if (!runs_.empty()) {
        Run& last = runs_.back();
        // A block joins the last run only if both its number and its table index continue it.
        // Neighbouring tables on disk whose indexes do not follow on therefore stay separate runs.
        // The sums are 64-bit so that they cannot wrap.
        if (uint64_t{last.block} + last.count == b && uint64_t{last.index} + last.count == *k) {
          ++last.count;
          continue;
        }
      }
      runs_.push_back({b, 1, *k});
    }
  }
  std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.block < b.block; });
  // Tables that overlap (each block has one answer, so the overlapping parts
  // agree): every block is kept in the first run that holds it.
  size_t kept = 0;
  // `end` is the first block past the runs kept so far. After a run covering 100 to 107, a run of
  // 4 at 104 has cut 4 and is dropped, while a run of 10 at 104 becomes 6 blocks from 108 with its
  // index raised by 4. Compacting in place works because `kept` never passes the run being read,
  // which is a copy.
  uint64_t end = 0;
  for (Run r : runs_) {
    if (r.block < end) {
      const uint64_t cut = end - r.block;
      if (cut >= r.count) continue;
      r.block += static_cast<uint32_t>(cut);
      r.index += static_cast<uint32_t>(cut);
      r.count -= static_cast<uint32_t>(cut);
    }
    runs_[kept++] = r;
    end = uint64_t{r.block} + r.count;
  }
  runs_.resize(kept);
}

std::optional<uint32_t> Ext2InodeTableRuns::Index(uint32_t b) const {
  // The runs are sorted and disjoint by now, so only the last run that starts at or before b can
  // hold it.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), b, [](uint32_t x, const Run& r) { return x < r.block; });
  if (it == runs_.begin()) return std::nullopt;
  --it;
  if (b - it->block >= it->count) return std::nullopt;
  return it->index + (b - it->block);
}

// Marks the source's inode-table blocks that hold at least one inode in use. Table blocks below
// reserved_blocks are left unmarked here, since those keep their inode numbers and take no part in
// the ranking.
Ext2UsedInodeTableView::Ext2UsedInodeTableView(const Ext2fsProcessor* p, uint32_t reserved_blocks, const Bitmap* metadata)
    : p_(p), reserved_(reserved_blocks), metadata_(UsableMetadataMap(p, metadata)), tables_(p) {
  const uint32_t ipb = p->volume().geometry().block_size / p->volume().geometry().inode_size;
  const uint32_t tables = p->volume().geometry().inodes_count / ipb;
  used_.Reset(tables);
  const Bitmap& inodes = p->allocation().inodes();
  for (uint32_t k = reserved_blocks; k < tables; ++k) {
    const uint32_t from = k * ipb;
    // One inode in use is enough to mark the table block, so the search covers just the ipb inodes
    // of block k and its result is checked against that range.
    const uint32_t found = inodes.FindNextSet(from, from + ipb);
    if (found != kBitNotFound && found < from + ipb) used_.Set(k);
  }
  bits_ = TableBlockBits(p, tables_, metadata_, [this](uint32_t index) { return used_.Test(index); });
}

// Answers false only for a table block past the reserved ones, in a group not flagged uninit, with
// no inode in use. Whatever cannot be shown to be such a block, including a number beyond the end
// of the volume, counts as needed.
bool Ext2UsedInodeTableView::IsBlockNeeded(uint32_t b) const {
  if (b >= p_->block_count()) return true;
  if (metadata_ != nullptr && !metadata_->Test(b)) return true;
  const std::optional<uint32_t> k = tables_.Index(b);
  if (!k || *k < reserved_) return true;
  // The group the table belongs to (with flex groups not the one it lies in).
  if (p_->volume().IsGroupInodesUninit(*k / p_->volume().geometry().table_blocks_per_group)) return true;
  return used_.Test(*k);
}

bool Ext2InodeIndexView::Test(uint32_t i) const {
  // Internal indexes at or past count_ are free. Between first_inode and count_ an internal index
  // is in use exactly when the source inode it stands for is.
  if (i >= count_) return false;
  // NOTE: reserved inode slots never take a packed inode.
  if (i < p_->volume().geometry().first_inode.value) return true;
  return p_->allocation().inodes().Test(resizer_->InodeInt2Src(i));
}

uint32_t Ext2InodeIndexView::CountSet(uint32_t from, uint32_t to) const {
  to = std::min(to, count_);
  // Counts the range [from, to) one table block at a time. Inside a block internal indexes and
  // source inodes run in step, so one InodeInt2Src call and one range count serve the whole chunk.
  // With 16 inodes per block, 20 to 50 is split into 20..31, 32..47 and 48..49.
  const uint32_t ipb = p_->volume().geometry().block_size / p_->volume().geometry().inode_size;
  uint32_t total = 0;
  while (from < to) {
    const uint32_t chunk_end = std::min(to, (from / ipb + 1) * ipb);
    // Slots below first_inode count as used, in agreement with Test. The chunk is cut at
    // first_inode, and the rest of the block is counted from the source bitmap on the next round.
    if (from < p_->volume().geometry().first_inode.value) {
      const uint32_t end = std::min(chunk_end, p_->volume().geometry().first_inode.value);
      total += end - from;
      from = end;
      continue;
    }
    const uint32_t src = resizer_->InodeInt2Src(from);
    total += p_->allocation().inodes().CountSet(src, src + (chunk_end - from));
    from = chunk_end;
  }
  return total;
}

// ---- the state ----

Ext2ResizeState::Ext2ResizeState(const Ext2fsProcessor& s, Ext2fsProcessor& d, uint32_t reserved,
                                 uint32_t source_offset, uint32_t destination_offset)
    : source(s),
      destination(d),
      reserved_blocks(reserved),
      inodes_per_block(s.volume().geometry().inodes_per_block),
      destination_offset(destination_offset),
      used_data(&s.allocation().block_bitmap_a(), &s.allocation().block_bitmap_b()),
      used_data_at(&used_data, source_offset),
      inode_blocks(&s, reserved, &s.allocation().metadata_map()),
      inode_blocks_at(&inode_blocks, source_offset),
      dest_data(&d, &d.allocation().metadata_map()),
      dest_data_at(&dest_data, destination_offset),
      dest_tables(&d, reserved, &d.allocation().metadata_map()),
      dest_tables_at(&dest_tables, destination_offset),
      used_on_tables_set(&used_data_at, &dest_tables_at),
      inodes_on_tables_set(&inode_blocks_at, &dest_tables_at),
      inodes_on_data_set(&inode_blocks_at, &dest_data_at),
      used_on_metadata_set(&used_data_at, &dest_data_at, &dest_tables_at),
      inodes_on_metadata_set(&inode_blocks_at, &dest_data_at, &dest_tables_at),
      free_data_set(&dest_data_at, &used_data_at, &inode_blocks_at),
      free_tables_set(&dest_tables_at, &used_data_at, &inode_blocks_at) {
  // The sets work on positions, a block number plus the offset of its own side, so blocks of both
  // volumes compare on one scale. Each class pairs what the source has at a position with what the
  // destination puts there. The counts taken here are the bases of the inode and block ranks, so
  // the bitmaps must not change while the state is in use.
  used_on_tables = std::make_unique<CountedBitmap<decltype(used_on_tables_set)>>(&used_on_tables_set);
  used_on_tables_count = used_on_tables->CountSet(0, kNone);
  inodes_on_tables = std::make_unique<CountedBitmap<decltype(inodes_on_tables_set)>>(&inodes_on_tables_set);
  inodes_on_tables_count = inodes_on_tables->CountSet(0, kNone);
  inodes_on_data = std::make_unique<CountedBitmap<decltype(inodes_on_data_set)>>(&inodes_on_data_set);
  inodes_on_data_count = inodes_on_data->CountSet(0, kNone);
  used_on_metadata = std::make_unique<CountedBitmap<decltype(used_on_metadata_set)>>(&used_on_metadata_set);
  used_on_metadata_count = used_on_metadata->CountSet(0, kNone);
  inodes_on_metadata = std::make_unique<CountedBitmap<decltype(inodes_on_metadata_set)>>(&inodes_on_metadata_set);
  inodes_on_metadata_count = inodes_on_metadata->CountSet(0, kNone);
  free_data = std::make_unique<CountedBitmap<decltype(free_data_set)>>(&free_data_set);
  free_data_count = free_data->CountSet(0, kNone);
  free_tables = std::make_unique<CountedBitmap<decltype(free_tables_set)>>(&free_tables_set);
  // Used blocks on future inode tables go to free data positions as far as those reach. With 30
  // such blocks and 20 free positions the value is 20, and the other 10 need positions that source
  // inode tables leave.
  moved_to_free_count = std::min(used_on_tables_count, free_data_count);
}

// ---- inode numbering ----

uint32_t Ext2Resizer::InodeInt2Src(uint32_t i) {
  // Internal numbering orders the source's used table blocks by class: the reserved blocks keep
  // their numbers, then come those lying on destination tables, on destination data and on other
  // destination metadata, each class in order of position.
  Ext2ResizeState& r = *state_;
  const uint32_t ipb = r.inodes_per_block;
  const uint32_t b = i / ipb;
  if (b < r.reserved_blocks) return i;
  // Every internal index of one block stands for the same source block.
  if (b == r.resolved_block) return r.resolved_source * ipb + i % ipb;
  // k is made relative to one class after another. With 2 reserved blocks, 5 on tables and 3 on
  // data, internal block 8 gives k = 6, then 1 after the 5 are taken off, and so names the second
  // block on data.
  uint32_t k = b - r.reserved_blocks;
  uint32_t p = kNone;
  if (k < r.inodes_on_tables_count) {
    p = r.inodes_on_tables->FindNthSet(0, k, kNone);
  } else if ((k -= r.inodes_on_tables_count) < r.inodes_on_data_count) {
    p = r.inodes_on_data->FindNthSet(0, k, kNone);
  } else {
    k -= r.inodes_on_data_count;
    p = r.inodes_on_metadata->FindNthSet(0, k, kNone);
  }
  if (p == kNone || p < old_offset_) Fail(2, "Internal error: invalid inode in InodeInt2Src #1");
  const std::optional<uint32_t> j = r.inode_blocks.TableIndex(p - old_offset_);
  if (!j) Fail(3, "Internal error: invalid inode in InodeInt2Src #2");
  // Remembered only after both checks have passed, so a failed lookup never leaves a half-valid
  // answer for the next call.
  r.resolved_block = b;
  r.resolved_source = *j;
  return *j * ipb + i % ipb;
}

// The inverse of InodeInt2Src. It accepts only an inode in use, because a table block without one
// belongs to no class and has no rank.
uint32_t Ext2Resizer::InodeSrc2Int(uint32_t s) {
  Ext2ResizeState& r = *state_;
  if (s >= old_fs_.volume().geometry().inodes_count) Fail(4, "Internal error: invalid inode in InodeSrc2Int");
  if (!old_fs_.allocation().inodes().Test(s)) Fail(5, "Internal error: free inode in InodeSrc2Int");
  const uint32_t ipb = r.inodes_per_block;
  const uint32_t b = s / ipb;
  if (b < r.reserved_blocks) return s;
  const uint32_t p = old_fs_.volume().GetGroupInodeTableBlock(b / old_fs_.volume().geometry().table_blocks_per_group) +
                     b % old_fs_.volume().geometry().table_blocks_per_group + old_offset_;
  uint32_t rank;
  // The rank is the number of class members before p, on top of the sizes of the classes ahead of
  // it. The order tables, data, metadata must stay the same as in InodeInt2Src, or the two
  // numberings stop being inverse.
  if (r.dest_tables_at.Test(p))
    rank = r.inodes_on_tables->CountSet(0, p);
  else if (r.dest_data_at.Test(p))
    rank = r.inodes_on_tables_count + r.inodes_on_data->CountSet(0, p);
  else
    rank = r.inodes_on_tables_count + r.inodes_on_data_count + r.inodes_on_metadata->CountSet(0, p);
  return s % ipb + ipb * (r.reserved_blocks + rank);
}

uint32_t Ext2Resizer::RemapInode(uint32_t s) {
  Ext2ResizeState& r = *state_;
  Ext2fsProcessor& d = new_fs_;
  const uint32_t ipb = r.inodes_per_block;
  // The remembered block does not excuse the checks: an inode out of range or free falls through
  // to InodeSrc2Int and fails there as it would without the shortcut.
  if (s / ipb == r.remapped_block && s < old_fs_.volume().geometry().inodes_count &&
      old_fs_.allocation().inodes().Test(s))
    return r.remapped_first + s % ipb;
  uint32_t i = InodeSrc2Int(s);
  // NOTE: the destination's inode count is a whole number of blocks, so a
  // block's internal indexes lie all below it or all at or beyond it.
  const bool packed = i >= d.volume().geometry().inodes_count;
  if (packed) {
    // An inode whose internal index does not fit the destination fills a hole instead. If the
    // destination holds 1000 inodes and two of 1000..1002 are in use, index 1003 has n = 2 and
    // takes the third free index. Counting from the same start each time gives different inodes
    // different holes.
    const uint32_t n = r.inode_indexes->CountSet(d.volume().geometry().inodes_count, i);
    i = r.inode_indexes->FindNthClear(0, n);
  }
  const uint32_t b = i / ipb;
  if (b < r.reserved_blocks) return i;
  const uint32_t k = b - r.reserved_blocks;
  const uint32_t u = r.used_on_tables_count, m = r.moved_to_free_count;
  uint32_t p;
  // A table block that already lies on a destination table position keeps that position.
  if (k < r.inodes_on_tables_count) {
    p = r.inodes_on_tables->FindNthSet(0, k, kNone);
  } else {
    // The rest first take the table positions whose used blocks have rank m and up, then those of
    // ranks below m, then the free ones. With u = 30 and m = 20, k2 of 0..9 gives ranks 20..29,
    // 10..29 gives 0..19, and 30 is the first free table position. DestInodeIsUsed undoes this
    // rotation, so the two must change together.
    const uint32_t k2 = k - r.inodes_on_tables_count;
    if (k2 >= u)
      p = r.free_tables->FindNthSet(0, k2 - u, kNone);
    else if (k2 < u - m)
      p = r.used_on_tables->FindNthSet(0, k2 + m, kNone);
    else
      p = r.used_on_tables->FindNthSet(0, k2 - (u - m), kNone);
  }
  if (p == kNone || p < new_offset_) Fail(6, "Internal error: invalid calculated inode in RemapInode #1");
  const std::optional<uint32_t> j = r.dest_tables.TableIndex(p - new_offset_);
  if (!j) Fail(7, "Internal error: invalid calculated inode in RemapInode #2");
  const uint64_t result = uint64_t{*j} * ipb + i % ipb;
  if (result >= d.volume().geometry().inodes_count)
    Fail(8, "Internal error: invalid calculated inode in RemapInode #2");
  // Only blocks that are not packed are remembered: their inodes stay side by side, while packed
  // ones are scattered over separate holes and need a lookup each.
  if (!packed && d.volume().geometry().inodes_count % ipb == 0) {
    r.remapped_block = s / ipb;
    r.remapped_first = static_cast<uint32_t>(result - i % ipb);
  }
  return static_cast<uint32_t>(result);
}

bool Ext2Resizer::DestInodeIsUsed(uint32_t dn) {
  Ext2ResizeState& r = *state_;
  Ext2fsProcessor& d = new_fs_;
  if (dn >= d.volume().geometry().inodes_count) Fail(9, "Internal error: invalid inode in DestInodeIsUsed");
  // Reserved inodes are reported as used whatever the bitmaps say, which matches how
  // Ext2InodeIndexView treats them.
  if (dn < old_fs_.volume().geometry().first_inode.value) return true;
  const uint32_t ipb = r.inodes_per_block;
  const uint32_t b = dn / ipb;
  uint32_t internal = dn;
  if (b >= r.reserved_blocks) {
    // Ranking is the costly part and is the same for all inodes of one table block, so it is kept
    // until another block is asked for. CountDestInodesUsed also reads ranked_first right after
    // calling this.
    if (r.ranked_block != b) {
      const uint32_t p = d.volume().GetGroupInodeTableBlock(b / d.volume().geometry().table_blocks_per_group) +
                         b % d.volume().geometry().table_blocks_per_group + new_offset_;
      const uint32_t u = r.used_on_tables_count, m = r.moved_to_free_count;
      uint32_t rank;
      // Runs RemapInode's placement backwards, from position to internal block. With u = 30 and m
      // = 20, the used-on-tables position of rank 25 gives 5 and that of rank 5 gives 15.
      if (r.inodes_on_tables->Test(p)) {
        rank = r.inodes_on_tables->CountSet(0, p);
      } else if (r.used_on_tables->Test(p)) {
        const uint32_t c = r.used_on_tables->CountSet(0, p);
        rank = (c < m ? c + (u - m) : c - m) + r.inodes_on_tables_count;
      } else {
        rank = r.inodes_on_tables_count + u + r.free_tables->CountSet(0, p);
      }
      r.ranked_block = b;
      r.ranked_first = uint64_t{ipb} * (r.reserved_blocks + uint64_t{rank});
    }
    const uint64_t v = dn % ipb + r.ranked_first;
    // A rank far beyond the source's inodes can exceed 32 bits; such a slot is free, and narrowing
    // the value first would make it look like a low index.
    if (v >= kNone) return false;
    internal = static_cast<uint32_t>(v);
  }
  // Below this bound each internal index is taken, be it by its own inode or by a packed one. From
  // the bound on, only the source's own use counts.
  if (internal < r.filled_inode_bound) return true;
  return r.inode_indexes->Test(internal);
}

uint32_t Ext2Resizer::CountDestInodesUsed(uint32_t dn, uint32_t count) {
  Ext2ResizeState& r = *state_;
  uint32_t used = 0;
  if (count == 0) return 0;
  // The shortcut needs the range to stay within the table block of dn, as ranked_first holds for
  // that block alone.
  if (dn >= old_fs_.volume().geometry().first_inode.value) {
    // The first test checks the inode and ranks its block; the block's
    // inodes then take consecutive internal indexes.
    used = DestInodeIsUsed(dn) ? 1 : 0;
    const uint32_t b = dn / r.inodes_per_block;
    const uint64_t low = b >= r.reserved_blocks ? dn % r.inodes_per_block + r.ranked_first : dn;
    const uint64_t high = low + count;
    // A range wholly on one side of the bound is answered at once, and the first test's result is
    // dropped because the range count includes it. With the bound at 100, indexes 96..105 straddle
    // it, so the remaining nine inodes are tested singly.
    if (high <= r.filled_inode_bound) return count;
    if (low >= r.filled_inode_bound) {
      if (low >= kNone) return 0;
      return r.inode_indexes->CountSet(static_cast<uint32_t>(low), static_cast<uint32_t>(std::min<uint64_t>(high, kNone)));
    }
    ++dn;
    --count;
  }
  for (uint32_t k = 0; k < count; ++k) used += DestInodeIsUsed(dn + k) ? 1 : 0;
  return used;
}

// ---- blocks ----

uint32_t Ext2Resizer::RemapBlock(uint32_t b) {
  uint32_t target = 0;
  RemapRun(b, 1, target);
  return target;
}

uint32_t Ext2Resizer::RemapRun(uint32_t b, uint32_t count, uint32_t& target) {
  Ext2ResizeState& r = *state_;
  // Block 0 means "no block" in a block map, so callers must filter it out before asking.
  if (b == 0 || b >= old_fs_.block_count()) Fail(10, "Internal error: invalid block in Ext2fsProcessor::RemapBlock");
  const uint32_t p = b + old_offset_;
  const bool used = r.used_data.Test(b);
  // A used block that falls on a destination data position is not moved; only its number changes,
  // by the difference of the two offsets.
  if (used && r.dest_data_at.Test(p)) {
    // Blocks that keep their places follow one another.
    target = p - new_offset_;
    uint32_t k = 1;
    while (k < count) {
      // Compares up to 64 blocks at a time. If only the low 5 bits of the first word are kept, the
      // run is the block b itself plus 5, so 6 is returned. A word that differs from the mask has
      // a clear bit below `want`, hence the count of trailing zeros is defined.
      const uint32_t want = std::min<uint32_t>(64, count - k);
      const uint64_t mask = ext_words::BelowEnd(0, want);
      const uint64_t kept = r.used_data.Bits(uint64_t{b} + k) & r.dest_data_at.Bits(uint64_t{p} + k) & mask;
      if (kept != mask) return k + static_cast<uint32_t>(__builtin_ctzll(~kept));
      k += want;
    }
    return std::max<uint32_t>(k, 1);
  }
  // Any other block must be in the map of moved blocks; one that is not there is free in the
  // source, and a reference to it is an error.
  const std::optional<TranslationRun> run = r.moved->RunOf(b, used, used && r.dest_tables_at.Test(p));
  if (!run) Fail(11, "Internal error: free block in Ext2fsProcessor::RemapBlock");
  // The answer is limited by what is left of the run. For a run of 20 from 500 to 900, b = 505
  // with count 30 gives target 905 and returns 15.
  const uint64_t k = b - run->old_first.value();
  target = static_cast<uint32_t>(run->new_first.value() + k);
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(count, run->length - k)));
}

bool Ext2Resizer::DestBlockIsUsed(uint32_t dn) {
  Ext2ResizeState& r = *state_;
  const uint32_t p = dn + new_offset_;
  if (!r.dest_data_at.Test(p)) Fail(13, "Internal error: specified block is not dest data block");
  // The bounds depend on how many blocks have been allocated, and DestDataIsUsed only reads them,
  // so they are brought up to date first.
  r.UpdateUseBounds();
  return r.DestDataIsUsed(dn);
}

void Ext2ResizeState::UpdateUseBounds() {
  // Free-data positions of rank v and inodes-on-data positions of rank
  // v - free-data count are taken while v is below the limit.
  const uint64_t limit = uint64_t{used_on_tables_count} + used_on_metadata_count + allocated;
  if (limit == use_limit) return;
  use_limit = limit;
  // Ranks turn into positions here, so that later tests are plain comparisons. With 100 free-data
  // positions, a limit of 75 puts the bound at the position of rank 75 and takes no inodes-on-data
  // position. A limit of 120 takes all the free data and the first 20 positions on old inode
  // tables.
  free_data_bound = limit < free_data_count ? free_data->FindNthSet(0, static_cast<uint32_t>(limit), kNone) : kNone;
  if (limit <= free_data_count)
    inodes_on_data_bound = 0;
  else if (limit - free_data_count < inodes_on_data_count)
    inodes_on_data_bound = inodes_on_data->FindNthSet(0, static_cast<uint32_t>(limit - free_data_count), kNone);
  else
    inodes_on_data_bound = kNone;
}

bool Ext2ResizeState::DestDataIsUsed(uint32_t dn) const {
  // The classes' tests taken apart: a destination data position is on a
  // used source inode-table block (inodes-on-data), on a used source block
  // (kept), or neither (free-data).
  const uint32_t p = dn + destination_offset;
  // Released blocks override the class tests. The list must be kept sorted for this search and for
  // the one in DestDataUsedBits.
  if (!released.empty() && std::binary_search(released.begin(), released.end(), dn)) return false;
  // Below both bounds a position is used whichever class it has, which spares the bitmap tests for
  // the common low part.
  if (p >= std::min(free_data_bound, inodes_on_data_bound)) {
    if (inode_blocks_at.Test(p)) return p < inodes_on_data_bound;
    if (used_data_at.Test(p)) return true;
    return p < free_data_bound;
  }
  return true;
}

uint64_t Ext2ResizeState::DestDataUsedBits(uint64_t dn, uint64_t& data) const {
  using ext_words::BelowEnd;
  // The same rule as DestDataIsUsed for the 64 blocks from dn, bit k standing for dn + k. `data`
  // tells which of them are destination data at all; bits outside it are clear in the result. The
  // bounds must be current here too.
  const uint64_t p = dn + destination_offset;
  data = dest_data_at.Bits(p);
  if (data == 0) return 0;
  const uint64_t on_inodes = inode_blocks_at.Bits(p), kept = used_data_at.Bits(p);
  uint64_t used = data & (BelowEnd(p, std::min(free_data_bound, inodes_on_data_bound)) |
                          (on_inodes & BelowEnd(p, inodes_on_data_bound)) | (~on_inodes & kept) |
                          (~on_inodes & ~kept & BelowEnd(p, free_data_bound)));
  for (auto it = std::lower_bound(released.begin(), released.end(), dn); it != released.end() && *it < dn + 64; ++it)
    used &= ~(uint64_t{1} << (*it - dn));
  return used;
}

void Ext2Resizer::AllocateBlocks(uint32_t* blocks, uint32_t count) {
  if (count == 0) return;
  Ext2ResizeState& r = *state_;
  Ext2fsProcessor& d = new_fs_;
  // Allocation starts behind the ranks that moved blocks take, the same sum UpdateUseBounds begins
  // with, so new blocks never land on a moved block's target.
  if (r.alloc_cursor == kNone) r.alloc_cursor = r.used_on_tables_count + r.used_on_metadata_count;
  uint32_t i = 0;
  if (!r.alloc_on_vacated) {
    while (i < count && r.alloc_cursor < r.free_data_count) {
      const uint32_t p = r.free_data->FindNthSet(0, r.alloc_cursor, kNone);
      if (p == kNone) Fail(14, "Internal error: allocation failed");
      blocks[i++] = p - new_offset_;
      ++r.alloc_cursor;
    }
    // The cursor changes its meaning once free data is used up: what exceeds the free-data count
    // becomes a rank among the inodes-on-data positions. A start of 110 with 100 free positions
    // continues at rank 10 there.
    if (r.alloc_cursor >= r.free_data_count) {
      r.alloc_cursor -= r.free_data_count;
      r.alloc_on_vacated = true;
    }
  }
  for (; i < count; ++i) {
    const uint32_t p = r.inodes_on_data->FindNthSet(0, r.alloc_cursor, kNone);
    if (p == kNone) Fail(15, "Internal error: allocation failed");
    blocks[i] = p - new_offset_;
    ++r.alloc_cursor;
  }
  // Callers get the blocks in ascending order, and the last one is then the largest, so a single
  // comparison checks them all against the end of the volume.
  std::sort(blocks, blocks + count);
  if (blocks[count - 1] >= d.block_count() || d.free_blocks() < count) Fail(16, "Internal error: allocation failed");
  // Raises the limit in UpdateUseBounds by the same count, which makes the new blocks show as
  // used.
  r.allocated += count;
  d.allocation().TakeDataBlocks(count);
}

// ---- rewriting ----

void Ext2Resizer::RemapBlockList(uint32_t, uint8_t* contents) {
  if (blocks_keep_places_) return;
  for (uint32_t k = 0; k < block_size_ / 4; ++k) {
    // A zero entry is a hole and stays zero.
    const uint32_t b = ext::Le32(contents + 4 * k);
    if (b != 0) ext::PutLe32(contents + 4 * k, RemapBlock(b));
  }
}

// Rewrites the block area at byte 40 of the on-disk inode, pointers to indirect blocks included.
// The area must hold a block map: a nonzero value is taken as a block number, and one that is free
// or out of range ends in an internal error.
void Ext2Resizer::RemapInodeBlocks(uint8_t* inode, uint32_t) {
  if (blocks_keep_places_) return;
  for (uint32_t k = 0; k < ext::kBlockAreaSize / 4; ++k) {
    uint8_t* at = inode + 40 + 4 * k;
    const uint32_t b = ext::Le32(at);
    if (b != 0) ext::PutLe32(at, RemapBlock(b));
  }
}

// ---- source-side fix-ups the copy applies to what it reads ----

void Ext2Resizer::UpdateLinkCount(uint32_t s, uint8_t* inode) const {
  // A free inode is cleared to its full size, so no stale record reaches the destination.
  if (!old_fs_.allocation().inodes().Test(s)) {
    std::memset(inode, 0, old_fs_.volume().geometry().inode_size);
    return;
  }
  // s counts from zero, so 1 is inode 2, the root directory, the one reserved inode whose links
  // are corrected.
  if (s < old_fs_.volume().geometry().first_inode.value && s != 1) return;
  const uint32_t c = old_fs_.checker().tally().link_balance.GetCount(s);
  if (c == 0) return;
  ext::MutableInodeView view(inode);
  const uint32_t links = view.links_count();
  // At least one link must remain, since the inode is in use: 3 links with a balance of 1 become
  // 2, while 1 link with a balance of 1 is an error.
  if (links <= c) Fail(17, "Internal error: failed to update link count");
  view.set_links_count(static_cast<uint16_t>(links - c));
}

void Ext2Resizer::RewriteBlock(uint32_t b, uint8_t* data) {
  Ext2ResizeState& r = *state_;
  const bool dest_types = (new_fs_.volume().geometry().feature_word & ext::kFeatFileType) != 0;
  const bool rewrite_types = new_fs_.plan().rewrite_file_types;
  {
    const bool rewritten = Rewritten(b);
    // Among rewritten blocks, bitmap A tells directories from mapping blocks: a block in both A
    // and B is a directory, one in B alone is a list of block numbers.
    if (rewritten && old_fs_.allocation().block_bitmap_a().Test(b)) {
      // A directory block: every record's inode, and the file type when the
      // caller switched the feature (filled from the target's mode, or cleared).
      uint32_t offset = 0;
      while (offset < block_size_) {
        const uint32_t left = block_size_ - offset;
        if (left < kDirEntryHeader) Fail(18, "Internal error: EXT2 directory became corrupted");
        ext::MutableDirEntryView e(data + offset);
        const uint32_t length = e.record_length(), name_length = e.name_length();
        // The length must cover header and name, which also keeps it above zero, so the walk moves
        // forward with each record and ends.
        if (length < name_length + kDirEntryHeader || length > left || length % 4 != 0)
          Fail(19, "Internal error: EXT2 directory became corrupted");
        const uint32_t number = e.inode();
        if (number != 0) {
          if (number > old_fs_.volume().geometry().inodes_count)
            Fail(20, "Internal error: EXT2 directory became corrupted");
          // Directory records number inodes from 1, RemapInode from 0, hence the shift both ways.
          // Records with inode 0 are unused and keep that number.
          e.set_inode(RemapInode(number - 1) + 1);
        }
        if (rewrite_types) e.set_file_type(dest_types && number != 0 ? r.file_types[number - 1] : 0);
        offset += length;
      }
    } else if (rewritten) {
      RemapBlockList(b, data);
    } else {
      DropAttributeReferences(b, data);
    }
  }
}

bool Ext2Resizer::Rewritten(uint32_t b) const { return old_fs_.allocation().block_bitmap_b().Test(b) && !TravelsUnchanged(b); }

void Ext2Resizer::DropAttributeReferences(uint32_t b, uint8_t* data) const {
  const ext::CheckTally& tally = old_fs_.checker().tally();
  if (tally.attribute_refs.size() == 0 || (old_fs_.volume().geometry().feature_word & ext::kFeatExtAttr) == 0) return;
  // c is how many references to this attribute block the check found should go. Blocks without an
  // entry, ordinary file data among them, pass unchanged.
  const uint32_t c = tally.attribute_refs.GetCount(b);
  if (c == 0) return;
  ext::MutableAttributeBlockView header(data);
  const uint32_t refs = header.refcount();
  if (!header.HeaderIsSound()) throw CorruptAttributeList(21, kSiteFile);
  // The block is still being copied, so at least one reference has to be left.
  if (refs <= c) Fail(22, "Internal error: failed to update link count");
  header.set_refcount(refs - c);
}

uint32_t Ext2Resizer::MoverBatchBlocks() const {
  // The mover is built only to ask for its batch size and moves nothing. Block size and batch
  // bytes must match those in MoveRewriting for the answer to hold there.
  BlockMover mover(old_fs_, new_fs_, block_size_);
  mover.SetBatchBytes(batch_bytes_);
  return mover.BlocksPerBatch();
}

void Ext2Resizer::MoveRewriting(const TranslationTable& table, bool only_changed, bool together) {
  BlockMover mover(old_fs_, new_fs_, block_size_);
  mover.SetBatchBytes(batch_bytes_);
  mover.SetReader([this](BlockIndex first, uint32_t count, uint8_t* data) {
    source_.ReadBlocks(static_cast<uint32_t>(first.value()), count, data);
  });
  // Blocks are rewritten in the buffer between reading and writing, and by their source numbers,
  // because the bitmaps and the tally consulted by RewriteBlock belong to the source.
  mover.SetFilter([this](BlockIndex first, BlockIndex, uint32_t count, uint8_t* data) {
    for (uint32_t k = 0; k < count; ++k)
      RewriteBlock(static_cast<uint32_t>(first.value() + k), data + size_t{k} * block_size_);
  });
  mover.SetWriteOnlyChanged(only_changed);
  if (together)
    mover.MoveTogether(table);
  else
    mover.Move(table);
}


}  // namespace resizer
