// The Ext resize and copy driver: a source volume rebuilt in a destination placement of another size, start or disk, phase by phase.
//
// Phases of ResizeFrom (run on the source, the destination planned by CalculateParameters):
//  set-up  release the bad-blocks and resize inodes (and a dropped journal),
//          fix the position offsets, clear the metadata from the used blocks,
//          build the position classes, plan a new journal, announce the work;
//  A  overlapping placements: write the journal's replacement blocks home;
//  B  data blocks on destination inode tables move to free data positions,
//     or exchange places with source inode-table blocks on destination data;
//  C  inodes, packed into the destination's inode tables (threaded writer);
//  D  data blocks on other destination metadata or outside it move;
//  E  directory and mapping blocks that stay are rewritten in place;
//  F  the reserved inode-table blocks;
//  G  bitmaps, counters and the inode-table blocks left empty;
//  then the journal superblock, the superblocks and descriptor tables.
// Within a batch every block is read before any is written.
#include "engine/block_writer.h"
#include "engine/engine_errors.h"
#include "engine/free_block_counter.h"
#include "engine/typed_index.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext_file_map_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x401002A1;
constexpr uint32_t kNone = kNoBlock32;
constexpr uint32_t kBadBlocksIndex = 0, kResizeIndex = 6, kJournalSlotIndex = 7;
constexpr uint32_t kFlagIndexed = 0x1000;

[[noreturn]] void Fail(unsigned id, const char* text) { ThrowInternalError(id, kSiteFile, text); }

uint8_t FileTypeOfMode(uint32_t mode) {
  switch (mode & 0xF000u) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x2000: return 3;
    case 0x6000: return 4;
    case 0x1000: return 5;
    case 0xC000: return 6;
    case 0xA000: return 7;
    default: return 0;
  }
}

}  // namespace

void Ext2fsProcessor::Resize(FSProcessor& source) {
  const uint32_t type = source.GetFSType();
  if (type != kFSExt2 && type != kFSExt3 && type != kFSExt4) throw ResizeImpossible(1, kSiteFile);
  auto& from = static_cast<Ext2fsProcessor&>(source);
  struct Reset {
    Ext2fsProcessor& p;
    ~Reset() {
      p.remap_.reset();
      p.resize_destination_ = nullptr;
    }
  } reset{from};
  from.ResizeFrom(*this);
}

void Ext2fsProcessor::ResizeFrom(Ext2fsProcessor& d) {
  if (block_size_ != d.block_size_ || inode_size_ != d.inode_size_ || block_bitmap_a_.End() != block_count_)
    throw ResizeImpossible(3, kSiteFile);
  resize_destination_ = &d;
  const uint32_t bs = block_size_;
  const uint32_t ipb = inodes_per_block_;
  const uint32_t R = reserved_table_blocks_;

  // The reserved inode-table blocks as the journal leaves them, before any write.
  reserved_inode_copies_ = AlignedBuffer(size_t{std::max(R, 1u)} * bs, std::max(sector_size_, d.sector_size_));
  for (uint32_t k = 0; k < R; ++k)
    ReadBlocks(GetGroupInodeTableBlock(k / table_blocks_per_group_) + k % table_blocks_per_group_, 1,
               reserved_inode_copies_.Get() + size_t{k} * bs);

  // 1-2. Blocks that do not travel: bad blocks, the resize inode, a dropped journal.
  // NOTE: the bad-blocks inode's count includes its indirect blocks, so only
  // the release walk itself bounds it.
  ReleaseInodeBlocks(ext::InodeIndex{kBadBlocksIndex}, std::nullopt, false);
  if (inode_bitmap_.Test(kResizeIndex) || (feature_word_ & ext::kFeatResizeInode) != 0)
    ReleaseInodeBlocks(ext::InodeIndex{kResizeIndex}, std::nullopt, false);
  const bool dest_journal = d.journal_inode_.has_value();
  bool reset_journal = false;
  if (journal_inode_ && !dest_journal) {
    ReleaseInodeBlocks(*journal_inode_, journal_block_total_, false);
    used_data_blocks_ -= std::min(used_data_blocks_, journal_block_total_);
    free_blocks_ += journal_block_total_;
    journal_length_ = 0;
    journal_block_total_ = 0;
  } else if (journal_inode_ && dest_journal &&
             (journal_replayed_ || (Sb().feature_incompat() & ext::kIncompatRecover) != 0)) {
    reset_journal = true;
  }

  // 3. Offsets of the one position space.
  const bool overlap = PartitionsOverlap(*this, d);
  d.block_offset_ = 0;
  block_offset_ = 0;
  if (!overlap) {
    d.block_offset_ = block_count_;
  } else if (d.start_ >= start_) {
    d.block_offset_ = static_cast<uint32_t>((d.start_ - start_) / sectors_per_block_);
  } else {
    block_offset_ = static_cast<uint32_t>((start_ - d.start_) / sectors_per_block_);
  }
  if (uint64_t{block_count_} + block_offset_ >= kNone || uint64_t{d.block_count_} + d.block_offset_ >= kNone)
    throw ResizeImpossible(4, kSiteFile);

  // 4. The room planned for new mapping blocks becomes free; the
  // destination's tables and superblock.
  {
    const uint32_t extra = std::min(GetExtraIndexBlocks(), d.used_data_blocks_);
    d.used_data_blocks_ -= extra;
    d.free_blocks_ += extra;
  }
  d.reserved_table_blocks_ = R;
  d.reserved_inode_buffer_ = AlignedBuffer(size_t{std::max(R, 1u)} * bs, std::max(sector_size_, d.sector_size_));
  std::memset(d.reserved_inode_buffer_.Get(), 0, d.reserved_inode_buffer_.Size());
  d.PrepareSuperblock();
  d.MarkMetadataBlocks();
  d.block_bitmap_a_.Reset(0);
  {
    // What the volume keeps of its superblock: mount and check policy,
    // directory hash seed and version, creation time, inode extra size.
    const uint8_t* s = superblock_.Get();
    uint8_t* t = d.superblock_.Get();
    auto keep = [&](uint32_t offset, uint32_t length) { std::memcpy(t + offset, s + offset, length); };
    keep(0x2C, 4);    // mount time
    keep(0x34, 4);    // mount counts
    keep(0x3C, 2);    // error behaviour
    keep(0x40, 12);   // last check, check interval, creator OS
    keep(0x50, 4);    // reserved uid and gid
    keep(0x88, 64);   // last mount point
    keep(0xEC, 17);   // hash seed, default hash version
    keep(0x100, 4);   // default mount options
    keep(0x108, 4);   // creation time
    keep(0x15C, 4);   // minimum and wanted inode extra size
    keep(0x160, 4);   // signed or unsigned directory hash
  }

  // 5. Reserved blocks in the source's proportion.
  {
    const uint64_t uf = uint64_t{used_data_blocks_} + free_blocks_;
    const double ratio = uf == 0 ? 0.0 : static_cast<double>(std::min<uint64_t>(GetReservedBlocksCount(), uf)) / uf;
    const double reserved = std::floor((uint64_t{used_data_blocks_} + d.free_blocks_) * ratio + 0.5);
    d.SetReservedBlocksCount(static_cast<uint32_t>(std::min<double>(reserved, d.free_blocks_)));
  }

  // 6. Only data, directory and mapping blocks stay in the used blocks.
  block_bitmap_a_.MarkRange(0, std::min(first_data_block_, block_count_), false);
  for (uint32_t b = metadata_map_.FindNextSet(0, block_count_); b != kBitNotFound && b < block_count_;
       b = b + 1 < block_count_ ? metadata_map_.FindNextSet(b + 1, block_count_) : kBitNotFound)
    block_bitmap_a_.Set(b, false);
  for (uint32_t b = metadata_map_.FindNextSet(0, block_count_); b != kBitNotFound && b < block_count_;
       b = b + 1 < block_count_ ? metadata_map_.FindNextSet(b + 1, block_count_) : kBitNotFound)
    block_bitmap_b_.Set(b, false);

  // 7. The position classes.
  remap_ = std::make_unique<RemapState>(*this, d, R);
  RemapState& r = *remap_;
  const uint32_t used_count = r.used_data.CountSet(0, kNone);
  if (used_count != used_data_blocks_) Fail(5, "Internal error: block count does not match");
  const uint32_t index_count =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{R} + r.inodes_on_tables_count + r.inodes_on_data_count +
                                                   r.inodes_on_metadata_count,
                                               kNone / ipb) *
                            ipb);
  r.index_view = std::make_unique<Ext2InodeIndexView>(this, index_count);
  r.inode_indexes = std::make_unique<CountedBitmap<Ext2InodeIndexView>>(r.index_view.get());
  {
    // Inodes beyond the destination's count take the free indexes below it;
    // when they fill every one, the bound is the count itself.
    const uint32_t above = r.inode_indexes->CountSet(d.inodes_count_, kNone);
    const uint32_t free_below = d.inodes_count_ - r.inode_indexes->CountSet(0, d.inodes_count_);
    if (above > free_below) throw ResizeImpossible(6, kSiteFile);
    r.filled_inode_bound = std::min(r.inode_indexes->FindNthClear(0, above), d.inodes_count_);
  }
  if (rewrite_file_types_ && (d.feature_word_ & ext::kFeatFileType) != 0) {
    // The type of every used source inode, read once before anything moves.
    r.file_types.assign(inodes_count_, 0);
    AlignedBuffer table(size_t{table_blocks_per_group_} * bs, sector_size_);
    for (uint32_t g = 0; g < groups_; ++g) {
      const uint32_t base = g * inodes_per_group_;
      if (inode_bitmap_.FindNextSet(base, base + inodes_per_group_) >= base + inodes_per_group_) continue;
      ReadBlocks(GetGroupInodeTableBlock(g), table_blocks_per_group_, table.Get());
      for (uint32_t j = 0; j < inodes_per_group_; ++j)
        if (inode_bitmap_.Test(base + j))
          r.file_types[base + j] = FileTypeOfMode(ext::Le16(table.Get() + size_t{j} * inode_size_));
    }
  }

  // 8. The destination journal: new, or carried with its sequence.
  d.journal_list_.clear();
  d.journal_list_ready_ = false;
  if (!journal_inode_ && dest_journal) {
    d.used_data_blocks_ -= std::min(d.used_data_blocks_, d.journal_block_total_);
    d.free_blocks_ += d.journal_block_total_;
    std::vector<uint32_t> list(d.journal_length_);
    AllocateBlocks(list.data(), d.journal_length_);
    const bool extents = (d.feature_word_ & ext::kFeatExtents) != 0;
    const uint32_t mapping = ext::CountMappingBlocks(extents, list.data(), d.journal_length_, bs);
    if (mapping == kNone || uint64_t{d.journal_length_} + mapping > d.journal_block_total_)
      Fail(7, "Internal error: journal size was incorrectly calculated");
    d.journal_block_total_ = d.journal_length_ + mapping;
    list.resize(d.journal_block_total_);
    AllocateBlocks(list.data() + d.journal_length_, mapping);
    d.journal_list_ = std::move(list);
    d.journal_list_ready_ = true;
    d.journal_first_block_ = d.journal_list_.empty() ? 0 : d.journal_list_[0];
    d.journal_sequence_ = 0;
  } else if (journal_inode_ && dest_journal) {
    d.journal_sequence_ = next_transaction_id_;
    std::optional<uint32_t> first = journal_superblock_block_;
    if (!first) {
      std::vector<uint32_t> blocks;
      GetJournalBlockList(blocks);
      if (!blocks.empty()) first = blocks[0];
    }
    d.journal_first_block_ = first && *first != 0 ? RemapBlock(*first) : 0;
  }

  // Extent trees that must be rebuilt (their leaves then travel unchanged).
  const uint32_t reserve = CalculateResizeReserve();

  // 9. Directory and mapping blocks rewritten where they are.
  uint32_t in_place = 0;
  for (uint32_t b = block_bitmap_b_.FindNextSet(0, block_count_); b != kBitNotFound && b < block_count_;
       b = b + 1 < block_count_ ? block_bitmap_b_.FindNextSet(b + 1, block_count_) : kBitNotFound)
    if (r.dest_data_at.Test(b + block_offset_)) ++in_place;

  // 10. The buffer and the announced work.
  const size_t buffer_size = std::max<size_t>({size_t{R} * 8196, 41232, 0x400000});
  AlignedBuffer buffer(buffer_size, std::max(sector_size_, d.sector_size_));
  const uint32_t capacity = static_cast<uint32_t>(buffer_size / (bs + 4));
  uint8_t* data = buffer.Get();
  uint32_t* list = reinterpret_cast<uint32_t*>(data + size_t{capacity} * bs);
  const uint32_t J = overlap ? journal_overlay_.GetSortedCount() : 0;
  const uint32_t U = r.used_on_tables_count, M = r.moved_to_free_count, UM = r.used_on_metadata_count;
  const uint64_t blocks_written = uint64_t{reserve} + d.CountMetadataBlocks() + 2ull * U - M + UM + in_place + r.allocated +
                                  (reset_journal ? 1 : 0);
  d.StartProgress(uint64_t{d.sectors_per_block_} * blocks_written + uint64_t{sectors_per_block_} * J);

  // A. Journal replacements written home, so that later reads see the disk.
  if (J != 0) {
    for (uint32_t done = 0; done < J;) {
      const uint32_t n = std::min(capacity, J - done);
      for (uint32_t k = 0; k < n; ++k) list[k] = journal_overlay_.GetKey(done + k);
      for (uint32_t k = 0; k < n; ++k) ReadBlocks(list[k], 1, data + size_t{k} * bs);
      WriteBlockList(list, n, data);
      d.sectors_written_ += uint64_t{n} * sectors_per_block_;
      d.UpdateProgress();
      done += n;
    }
    journal_overlay_.ClearCounts();
  }

  // B. Data off the destination's inode tables ("DI").
  {
    uint32_t n = 0;
    bool exchanged = false;
    uint32_t from_used = 0, from_inodes = 0;
    auto flush = [&] {
      if (exchanged) std::sort(list, list + n);
      CopyBlocksToDestination(list, n, data);
      n = 0;
      exchanged = false;
    };
    for (uint32_t i = 0; i < U; ++i) {
      const uint32_t p = r.used_on_tables->FindNthSet(from_used, 0, kNone);
      if (p == kNone) Fail(8, "Internal error: DI.Find() failed #1");
      from_used = p + 1;
      list[n++] = p - block_offset_;
      if (i >= M) {
        const uint32_t q = r.inodes_on_data->FindNthSet(from_inodes, 0, kNone);
        if (q == kNone) Fail(9, "Internal error: DI.Find() failed #2");
        from_inodes = q + 1;
        list[n++] = q - block_offset_;
        exchanged = true;
      }
      if (n + 1 >= capacity) flush();
    }
    if (n != 0) flush();
  }

  // C. Inodes.
  {
    const uint32_t N = ThreadedBlockWriter::BufferCount(*this, d.disk_);
    const uint32_t per = static_cast<uint32_t>((buffer_size - bs) / ((size_t{bs} + 4) * N + 4 * size_t{ipb}));
    if (per < 2) Fail(10, "Internal error: buffer too small");
    uint8_t* read_buffer = data + size_t{per} * N * bs;
    uint32_t* writer_list = reinterpret_cast<uint32_t*>(read_buffer + bs);
    ThreadedBlockWriter writer(writer_list, per * N, data, d, disk_);
    std::vector<uint32_t> inodes;
    inodes.reserve(size_t{per} * ipb);
    const uint32_t threshold = ipb * (per - 1);
    uint32_t read_block = kNone;
    uint32_t cursor = d.inodes_count_;
    const uint32_t blocks = std::min(index_count, d.inodes_count_) / ipb;
    for (uint32_t k = 0; k < blocks; ++k) {
      if (inodes.size() > threshold) CopyInodes(writer, inodes, read_buffer, read_block);
      const uint32_t s0 = InodeInt2Src(k * ipb);
      for (uint32_t j = 0; j < ipb; ++j)
        if (s0 + j < inodes_count_ && inode_bitmap_.Test(s0 + j)) inodes.push_back(s0 + j);
      for (uint32_t j = 0; j < ipb; ++j) {
        const uint32_t i = k * ipb + j;
        if (i >= r.filled_inode_bound) break;
        if (r.inode_indexes->Test(i)) continue;
        const uint32_t next = r.inode_indexes->FindNthSet(cursor, 0, kNone);
        if (next == kNone) Fail(11, "Internal error: invalid inode in InodeInt2Src #1");
        inodes.push_back(InodeInt2Src(next));
        cursor = next + 1;
      }
    }
    while (!inodes.empty()) CopyInodes(writer, inodes, read_buffer, read_block);
    writer.Finish();
  }

  // D. Data off the other destination metadata and outside the destination ("DU").
  {
    ThreadedBlockWriter writer(list, capacity, data, d, disk_);
    uint32_t n = 0, from = 0;
    for (uint32_t i = 0; i < UM; ++i) {
      const uint32_t p = r.used_on_metadata->FindNthSet(from, 0, kNone);
      if (p == kNone) Fail(12, "Internal error: DU.Find() failed");
      from = p + 1;
      writer.GetList()[n++] = p - block_offset_;
      if (n == writer.GetCapacity()) {
        CopyBlocksRewriting(writer.GetList(), n, writer.GetData());
        writer.Write(n);
        n = 0;
      }
    }
    if (n != 0) {
      CopyBlocksRewriting(writer.GetList(), n, writer.GetData());
      writer.Write(n);
    }
    writer.Finish();
  }

  // E. Directory and mapping blocks that keep their place.
  {
    uint32_t n = 0, left = in_place, b = 0;
    // On the same disk a block whose rewrite changes nothing is not written.
    auto copy_kept = [&](uint32_t count) {
      if (d.disk_ != disk_) {
        CopyBlocksToDestination(list, count, data);
        return;
      }
      CopyBlocksRewriting(list, count, data);
      WriteChangedBlocks(list, count, data);
    };
    while (left != 0) {
      b = block_bitmap_b_.FindNextSet(b, block_count_);
      if (b == kBitNotFound || b >= block_count_) Fail(13, "Internal error: BlockBitmap2.Find() failed");
      if (r.dest_data_at.Test(b + block_offset_)) {
        list[n++] = b;
        --left;
        if (n == capacity) {
          copy_kept(n);
          n = 0;
        }
      }
      ++b;
    }
    if (n != 0) copy_kept(n);
  }

  // F. The reserved inode-table blocks.
  if (d.journal_list_ready_ && d.journal_inode_ && d.journal_inode_->value / ipb < R)
    d.WriteJournalInode(d.reserved_inode_buffer_.Get() + size_t{d.journal_inode_->value} * inode_size_);
  for (uint32_t k = 0; k < R; ++k)
    list[k] = d.GetGroupInodeTableBlock(k / d.table_blocks_per_group_) + k % d.table_blocks_per_group_;
  d.WriteBlockList(list, R, d.reserved_inode_buffer_.Get());
  ProcessFragmentedInodes();

  // G. Bitmaps, counters and the empty inode-table blocks of each group.
  {
    FreeBlockCounter counter(d.block_count_ - d.first_data_block_, d.free_blocks_, d.blocks_per_group_);
    uint8_t* block_bits = data;
    uint8_t* inode_bits = data + bs;
    uint64_t free_inodes = 0;
    std::vector<uint8_t> chunk((d.blocks_per_group_ + 7) / 8 + 8);
    r.UpdateUseBounds();
    for (uint32_t g = 0; g < d.groups_; ++g) {
      CheckCancel();
      uint32_t group_free = 0, group_free_inodes = 0;
      std::memset(block_bits, 0, bs);
      const uint32_t first = d.GetGroupFirstBlock(g);
      // 64 blocks at a time: set unless a destination data block left free.
      for (uint32_t i = 0; i < d.blocks_per_group_; i += 64) {
        const uint32_t n = std::min(64u, d.blocks_per_group_ - i);
        const uint64_t mask = ext_words::BelowEnd(0, n);
        uint64_t dest_data = 0;
        const uint64_t used = r.DestDataUsedBits(uint64_t{first} + i, dest_data);
        const uint64_t bits = (~dest_data | used) & mask;
        group_free += BitWordCount(dest_data & ~used & mask);
        for (uint32_t j = 0; j < (n + 7) / 8; ++j) block_bits[i / 8 + j] = static_cast<uint8_t>(bits >> (8 * j));
      }
      for (uint32_t i = d.blocks_per_group_; i < 8 * bs; ++i)
        block_bits[i / 8] = static_cast<uint8_t>(block_bits[i / 8] | (1u << (i % 8)));
      std::memcpy(chunk.data(), block_bits, chunk.size() - 8);
      counter.AddChunk(chunk.data());
      std::memset(inode_bits, 0xFF, bs);
      const uint32_t base = g * d.inodes_per_group_;
      for (uint32_t i = 0; i < d.inodes_per_group_;) {
        // One inode-table block at a time; only a block with used and free inodes is tested inode by inode.
        const uint32_t n = std::min(ipb - (base + i) % ipb, d.inodes_per_group_ - i);
        const uint32_t used = CountDestInodesUsed(base + i, n);
        for (uint32_t j = i; j < i + n && used != n; ++j) {
          if (used != 0 && DestInodeIsUsed(base + j)) continue;
          inode_bits[j / 8] = static_cast<uint8_t>(inode_bits[j / 8] & ~(1u << (j % 8)));
          ++group_free_inodes;
        }
        i += n;
      }
      d.SetGroupFreeBlocksCount(g, group_free);
      d.SetGroupFreeInodesCount(g, group_free_inodes);
      free_inodes += group_free_inodes;
      list[0] = d.GetGroupBlockBitmapBlock(g);
      list[1] = d.GetGroupInodeBitmapBlock(g);
      d.WriteBlockList(list, 2, data);
      // Empty inode-table blocks the source does not already hold as zeros
      // are zeroed, one disk request per run (a hole or a zeroed range
      // where the disk can, else written zeros).
      uint32_t run_start = 0, run_length = 0;
      auto zero_run = [&] {
        if (run_length != 0)
          d.ZeroSectors(uint64_t{run_start} * d.sectors_per_block_, uint64_t{run_length} * d.sectors_per_block_);
        run_length = 0;
      };
      const uint32_t table = d.GetGroupInodeTableBlock(g);
      for (uint32_t t = 0; t < d.table_blocks_per_group_; ++t) {
        const uint64_t global = uint64_t{g} * d.table_blocks_per_group_ + t;
        if (global < R) continue;
        const uint32_t in_block = t * ipb;
        bool empty = true;
        for (uint32_t j = 0; j < ipb && empty; ++j)
          if ((inode_bits[(in_block + j) / 8] >> ((in_block + j) % 8)) & 1) empty = false;
        if (!empty) continue;
        const uint64_t position = uint64_t{table} + t + d.block_offset_;
        const bool needed = position < block_offset_ || position - block_offset_ >= block_count_ ||
                            r.inode_blocks.IsBlockNeeded(static_cast<uint32_t>(position - block_offset_));
        if (!needed) {
          d.sectors_written_ += d.sectors_per_block_;
          continue;
        }
        if (run_length != 0 && run_start + run_length != table + t) zero_run();
        if (run_length == 0) run_start = table + t;
        ++run_length;
      }
      zero_run();
      d.UpdateProgress();
    }
    if (free_inodes != d.free_inodes_) Fail(14, "Internal error: incorrect free inode count");
    d.minimal_size_ = uint64_t{d.sectors_per_block_} * (d.first_data_block_ + counter.Finish());
  }
  if (reset_journal) d.ResetJournalSuperblock();

  // The boot area, then the superblocks and descriptor tables.
  if (boot_block_.Get() != nullptr) {
    d.boot_block_.Reset(new uint8_t[1024]);
    std::memcpy(d.boot_block_.Get(), boot_block_.Get(), 1024);
  }
  d.WriteMetadata();
}

void Ext2fsProcessor::CopyInodes(ThreadedBlockWriter& writer, std::vector<uint32_t>& inodes, uint8_t* read_buffer,
                                 uint32_t& read_block) {
  RemapState& r = *remap_;
  Ext2fsProcessor& d = r.destination;
  const uint32_t bs = block_size_, ipb = inodes_per_block_, R = r.reserved_blocks;
  uint8_t* data = writer.GetData();
  uint32_t* numbers = writer.GetList();
  const uint32_t capacity = writer.GetCapacity();
  uint32_t filled = 0;
  size_t done = 0;
  for (; done < inodes.size(); ++done) {
    const uint32_t s = inodes[done];
    const uint32_t dn = RemapInode(s);
    const uint32_t db = dn / ipb;
    uint8_t* slot;
    if (db < R) {
      slot = d.reserved_inode_buffer_.Get() + size_t{dn} * inode_size_;
    } else {
      const uint32_t block =
          d.GetGroupInodeTableBlock(db / d.table_blocks_per_group_) + db % d.table_blocks_per_group_;
      if (filled == 0 || numbers[filled - 1] != block) {
        if (filled == capacity) break;
        std::memset(data + size_t{filled} * bs, 0, bs);
        numbers[filled++] = block;
      }
      slot = data + size_t{filled - 1} * bs + size_t{dn % ipb} * inode_size_;
    }
    // The source block, read once for its run of inodes.
    const uint32_t sb = s / ipb;
    if (sb != read_block) {
      if (sb < R) {
        std::memcpy(read_buffer, reserved_inode_copies_.Get() + size_t{sb} * bs, bs);
      } else {
        const uint32_t b = GetGroupInodeTableBlock(sb / table_blocks_per_group_) + sb % table_blocks_per_group_;
        const uint32_t p = b + block_offset_;
        const uint32_t u = r.used_on_tables_count, m = r.moved_to_free_count;
        if (m < u && r.dest_data_at.Test(p) && m + r.inodes_on_data->CountSet(0, p) < u)
          d.ReadBlocks(RemapBlock(b), 1, read_buffer);
        else
          ReadBlocks(b, 1, read_buffer);
      }
      read_block = sb;
    }
    std::memcpy(slot, read_buffer + size_t{s % ipb} * inode_size_, inode_size_);
    if (link_balance_.size() != 0) UpdateLinkCount(s, slot);
    if (rewrite_dir_index_) ext::PutLe32(slot + 32, ext::Le32(slot + 32) & ~kFlagIndexed);
    const bool journal = journal_inode_ && journal_inode_->value == s;
    if (s == kBadBlocksIndex || s == kResizeIndex) {
      std::memset(slot, 0, inode_size_);
    } else if (journal && !d.journal_inode_) {
      if (s == kJournalSlotIndex) {
        std::memset(slot, 0, inode_size_);
      } else {
        ext::PutLe32(slot + 4, 0);
        ext::PutLe32(slot + 108, 0);
        ext::PutLe32(slot + 28, 0);
        std::memset(slot + 40, 0, ext::kBlockAreaSize);
        ext::PutLe32(slot + 32, ext::Le32(slot + 32) & ~0x50u);
        const uint32_t now = ext::Le32(d.superblock_.Get() + 64);
        ext::PutLe32(slot + 8, now);
        ext::PutLe32(slot + 16, now);
      }
    } else if (dn == kJournalSlotIndex && !journal_inode_ && d.journal_list_ready_) {
      d.WriteJournalInode(slot);
    } else {
      const uint32_t acl = GetInodeFileAcl(slot);
      if (acl != 0) {
        ext::PutLe32(slot + 104, RemapBlock(acl));
        ext::PutLe16(slot + 118, 0);
      }
      const uint32_t total = GetInodeBlockCount(slot);
      if (total > (acl != 0 ? 1u : 0u)) RemapInodeBlocks(slot, s);
      if ((ext::Le16(slot) & 0xF000u) == 0x4000u && ext::Le16(slot + 26) != 0) {
        const uint32_t g = dn / d.inodes_per_group_;
        d.SetGroupUsedDirsCount(g, d.GetGroupUsedDirsCount(g) + 1);
      }
      if (journal && d.journal_inode_ && dn == d.journal_inode_->value) {
        // The superblock's backup of the journal's block map.
        uint8_t* t = d.superblock_.Get();
        std::memcpy(t + 0x10C, slot + 40, ext::kBlockAreaSize);
        ext::PutLe32(t + 0x10C + 60, ext::Le32(slot + 108));
        ext::PutLe32(t + 0x10C + 64, ext::Le32(slot + 4));
        t[0xFD] = 1;
      }
    }
  }
  inodes.erase(inodes.begin(), inodes.begin() + static_cast<std::ptrdiff_t>(done));
  // In place, most inode-table blocks keep their inodes as they are.
  if (filled != 0 && d.disk_ == disk_)
    WriteChangedBlocks(numbers, filled, data);
  else if (filled != 0)
    writer.Write(filled);
}

void Ext2fsProcessor::ResetJournalSuperblock() {
  AlignedBuffer block(block_size_, sector_size_);
  const uint32_t b = journal_first_block_;
  if (b == 0 || b >= block_count_) Fail(15, "Internal error: journal superblock got corrupted");
  ReadSectors(uint64_t{b} * sectors_per_block_, sectors_per_block_, block.Get());
  uint8_t* j = block.Get();
  const uint32_t kind = ext::Be32(j + 4);
  if (ext::Be32(j) != ext::kJournalMagic || (kind != 3 && kind != 4))
    Fail(16, "Internal error: journal superblock got corrupted");
  ext::PutBe32(j + 28, 0);
  ext::PutBe32(j + 24, journal_sequence_);
  WriteSectors(uint64_t{b} * sectors_per_block_, sectors_per_block_, j);
  UpdateProgress();
}

}  // namespace resizer
