// The block mover: a translation table's runs copied in batches through the threaded block writer, in an overlap-safe order.
#include "engine/block_mover.h"

#include "engine/block_writer.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000031;
constexpr uint32_t kMinBatchBlocks = 4;

}  // namespace

// The sectors of the old blocks of every run on the disk, sorted and
// disjoint: what a write on the same disk must not meet while cancel is on.
class BlockMover::OldSpans {
 public:
  OldSpans(const std::vector<TranslationRun>& runs, const LayoutPlacement& from) {
    for (const TranslationRun& run : runs) {
      const uint64_t first = from.first_sector + run.old_first.value() * from.sectors_per_block;
      spans_.emplace(first, first + run.length * from.sectors_per_block);
    }
  }
  bool Meets(uint64_t first, uint64_t end) const {
    auto next = spans_.lower_bound(first);
    if (next != spans_.end() && next->first < end) return true;
    return next != spans_.begin() && std::prev(next)->second > first;
  }

 private:
  std::map<uint64_t, uint64_t> spans_;
};

// One move's buffers: the writer's parts and, for each part, the pieces
// (destination block, blocks) its data holds in order. The reading thread
// fills the current part; the writer's worker (or the reading thread, on
// one disk) writes a part handed over. A part's pieces are changed only
// while the part is current, so the two threads never share one.
class BlockMover::Batches final : public ThreadedBlockWriter::PartSink {
 public:
  struct Piece {
    uint64_t new_first;
    uint32_t count;
  };

  Batches(BlockMover& mover, uint32_t capacity, bool threaded)
      : mover_(mover),
        buffer_(size_t{capacity} * mover.block_bytes_,
                std::max(mover.source_.sector_size(), mover.destination_.sector_size())),
        writer_(buffer_.Get(), capacity, mover.block_bytes_, *this, threaded) {}

  // Blocks the current part can still take.
  uint32_t Room() const { return writer_.GetCapacity() - filled_; }
  uint8_t* Free() const { return writer_.GetData() + size_t{filled_} * mover_.block_bytes_; }
  std::vector<Piece>& CurrentPieces() { return pieces_[writer_.parts().CurrentIndex()]; }

  void Added(uint64_t new_first, uint32_t count) {
    CurrentPieces().push_back({new_first, count});
    filled_ += count;
  }

  // `n` assembled blocks at the part's free place, bound for destination
  // blocks `blocks`: consecutive destination blocks go in one piece.
  void AddedBlocks(const uint64_t* blocks, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
      uint32_t k = 1;
      while (i + k < n && blocks[i + k] == blocks[i] + k) ++k;
      Added(blocks[i], k);
      i += k;
    }
  }

  // Hands the current part over (nothing when it is empty).
  void Hand() {
    if (filled_ == 0) return;
    writer_.Write(filled_);
    filled_ = 0;
    CurrentPieces().clear();
  }
  void Finish() { writer_.Finish(); }

  void WritePart(const BlockBufferSet::Part& part) override {
    FSProcessor& d = mover_.destination_;
    const uint32_t spb = mover_.destination_spb_;
    const uint8_t* data = part.data;
    for (const Piece& piece : pieces_[part.index]) {
      const uint64_t sector = mover_.destination_origin_ + piece.new_first * spb;
      if (mover_.write_only_changed_)
        WriteChanged(sector, piece.count, data);
      else
        d.WriteSectors(sector, piece.count * spb, data);
      data += size_t{piece.count} * mover_.block_bytes_;
    }
    d.UpdateProgress();
  }

  // `count` blocks at destination `sector`: the runs of blocks that differ
  // from what the disk holds are written, the others counted.
  void WriteChanged(uint64_t sector, uint32_t count, const uint8_t* data) {
    constexpr uint32_t kCompareBlocks = 16;
    FSProcessor& d = mover_.destination_;
    const uint32_t spb = mover_.destination_spb_;
    const size_t bytes = mover_.block_bytes_;
    if (compare_.Get() == nullptr)
      compare_.Allocate(kCompareBlocks * bytes, std::max(mover_.source_.sector_size(), d.sector_size()));
    for (uint32_t i = 0; i < count;) {
      const uint32_t n = std::min(kCompareBlocks, count - i);
      d.ReadSectors(sector + uint64_t{i} * spb, n * spb, compare_.Get());
      auto same = [&](uint32_t k) { return std::memcmp(compare_.Get() + k * bytes, data + (i + k) * bytes, bytes) == 0; };
      for (uint32_t k = 0; k < n;) {
        if (same(k)) {
          d.CountSectorsAsWritten(spb);
          ++k;
          continue;
        }
        uint32_t e = k + 1;
        while (e < n && !same(e)) ++e;
        d.WriteSectors(sector + uint64_t{i + k} * spb, (e - k) * spb, data + (i + k) * bytes);
        k = e;
      }
      i += n;
    }
  }

  const std::vector<Piece>& PiecesOfCurrent() { return CurrentPieces(); }

 private:
  BlockMover& mover_;
  AlignedBuffer buffer_;
  AlignedBuffer compare_;  // WriteChanged: the destination's present blocks
  std::vector<Piece> pieces_[BlockBufferSet::kMaxParts];
  uint32_t filled_ = 0;
  // Last: destroyed first, so a worker still running never sees freed pieces.
  ThreadedBlockWriter writer_;
};

BlockMover::BlockMover(const FSProcessor& source, FSProcessor& destination, uint32_t block_bytes)
    : source_(source), destination_(destination), block_bytes_(block_bytes) {
  const uint32_t ss = source.sector_size(), ds = destination.sector_size();
  if (block_bytes == 0 || ss == 0 || ds == 0 || block_bytes % ss != 0 || block_bytes % ds != 0)
    ThrowInternalError(1, kSiteFile, "Internal error: invalid block size");
  source_spb_ = block_bytes / ss;
  destination_spb_ = block_bytes / ds;
}

LayoutPlacement BlockMover::source_placement() const { return {source_.start() + source_origin_, source_spb_}; }
LayoutPlacement BlockMover::destination_placement() const {
  return {destination_.start() + destination_origin_, destination_spb_};
}

uint64_t BlockMover::SectorsToWrite(const TranslationTable& table) const {
  return table.BlockCount() * destination_spb_;
}

uint32_t BlockMover::BlocksPerBatch() const {
  // NOTE: a part's blocks times the sectors per block fit one 32-bit request.
  const uint64_t most = std::min<uint64_t>(batch_bytes_, 0x7FFFFFFFu) / block_bytes_;
  return static_cast<uint32_t>(std::max<uint64_t>(most, kMinBatchBlocks));
}

void BlockMover::Move(const TranslationTable& table) { MoveInOrder(table, false); }

void BlockMover::MoveTogether(const TranslationTable& table) {
  const bool same_disk = source_.disk() == destination_.disk();
  if (same_disk && table.BlockCount() > BlocksPerBatch())
    ThrowInternalError(4, kSiteFile, "Internal error: exchanged runs exceed one batch");
  MoveInOrder(table, same_disk);
}

// `together`: one batch on one disk, in ascending old order, each run upwards.
void BlockMover::MoveInOrder(const TranslationTable& table, bool together) {
  if (table.empty()) return;
  const bool same_disk = source_.disk() == destination_.disk();
  if (write_only_changed_ && !same_disk)
    ThrowInternalError(3, kSiteFile, "Internal error: unchanged blocks compared across disks");
  const LayoutPlacement from = source_placement(), to = destination_placement();
  const std::vector<TranslationRun> order = same_disk && !together ? table.CopyOrder(from, to) : table.Runs();
  const uint64_t written_before = destination_.sectors_written();
  const OldSpans old_spans(order, from);
  // Plain copies (no reader, no filter, nothing compared) between files go
  // inside the kernel, unless it refuses the first of them; runs moved
  // together are read whole first, through the batches.
  const bool in_kernel =
      !reader_ && (!filter_ || filter_blocks_set_) && !write_only_changed_ && in_kernel_copy_ && !together;
  MovePosition resume;
  if (!in_kernel || !destination_.CanCopySectorsFrom(source_) || !MoveInKernel(order, same_disk, old_spans, resume))
    MoveThroughBuffers(order, same_disk, together, old_spans, resume);
  if (destination_.sectors_written() - written_before != SectorsToWrite(table))
    ThrowInternalError(2, kSiteFile, "Internal error: number of copied sectors differs from counted");
}

// Reads `k` source blocks from `old_first` into `data` (zeros from the zero-fill sector on).
void BlockMover::ReadSourceBlocks(uint64_t old_first, uint32_t k, uint8_t* data) {
  const uint64_t sector = source_origin_ + old_first * source_spb_;
  const uint64_t sectors = uint64_t{k} * source_spb_;
  const uint64_t readable =
      !zero_fill_ ? sectors : (sector >= zero_fill_from_ ? 0 : std::min(sectors, zero_fill_from_ - sector));
  if (readable > 0) source_.ReadSectors(sector, static_cast<uint32_t>(readable), data);
  if (readable < sectors)
    std::memset(data + readable * source_.sector_size(), 0,
                static_cast<size_t>((sectors - readable) * source_.sector_size()));
}

void BlockMover::DisableCancelBefore(uint64_t new_first, uint64_t count, bool same_disk, const OldSpans& old_spans) {
  if (!same_disk || !(source_.CancelEnabled() || destination_.CancelEnabled())) return;
  const LayoutPlacement to = destination_placement();
  const uint64_t first = to.first_sector + new_first * to.sectors_per_block;
  if (!old_spans.Meets(first, first + count * to.sectors_per_block)) return;
  source_.cancel_state().Disable();
  destination_.cancel_state().Disable();
}

void BlockMover::SetFilterBlocks(std::vector<std::pair<uint64_t, uint64_t>> runs) {
  std::sort(runs.begin(), runs.end());
  filter_blocks_.clear();
  for (const auto& run : runs) {
    if (run.second <= run.first) continue;
    if (!filter_blocks_.empty() && std::prev(filter_blocks_.end())->second >= run.first) {
      uint64_t& end = std::prev(filter_blocks_.end())->second;
      end = std::max(end, run.second);
    } else {
      filter_blocks_.emplace(run.first, run.second);
    }
  }
  filter_blocks_set_ = true;
}

uint32_t BlockMover::FilterSegment(uint64_t first, uint32_t count, bool& filtered) const {
  filtered = false;
  if (!filter_) return count;
  if (!filter_blocks_set_) {
    filtered = true;
    return count;
  }
  auto next = filter_blocks_.upper_bound(first);
  if (next != filter_blocks_.begin() && std::prev(next)->second > first) {
    filtered = true;
    return static_cast<uint32_t>(std::min<uint64_t>(count, std::prev(next)->second - first));
  }
  if (next == filter_blocks_.end()) return count;
  return static_cast<uint32_t>(std::min<uint64_t>(count, next->first - first));
}

void BlockMover::CopyThroughBuffer(uint64_t old_first, uint64_t new_first, uint32_t k, bool filtered, bool same_disk,
                                   const OldSpans& old_spans, AlignedBuffer& buffer) {
  if (buffer.Get() == nullptr)
    buffer.Allocate(size_t{BlocksPerBatch()} * block_bytes_, std::max(source_.sector_size(), destination_.sector_size()));
  ReadSourceBlocks(old_first, k, buffer.Get());
  if (filtered && filter_) filter_(BlockIndex(old_first), BlockIndex(new_first), k, buffer.Get());
  DisableCancelBefore(new_first, k, same_disk, old_spans);
  destination_.WriteSectors(destination_origin_ + new_first * destination_spb_, k * destination_spb_, buffer.Get());
}

// The runs piece by piece (a batch's blocks at most), each piece done before
// the next is started: the order the runs are in keeps every piece's source
// unwritten until it is copied, as the batches do. True when every run is
// done; false when the kernel refused a copy: `resume` then holds where the
// buffered batches (threaded across disks) take over, at a piece's start.
bool BlockMover::MoveInKernel(const std::vector<TranslationRun>& order, bool same_disk, const OldSpans& old_spans,
                              MovePosition& resume) {
  const LayoutPlacement from = source_placement(), to = destination_placement();
  const uint32_t capacity = BlocksPerBatch();
  AlignedBuffer buffer;
  for (size_t r = 0; r < order.size(); ++r) {
    const TranslationRun& run = order[r];
    const bool downward = same_disk && TranslationTable::CopiesDownward(run, from, to);
    for (uint64_t done = 0; done < run.length;) {
      const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(capacity, run.length - done));
      const uint64_t offset = downward ? run.length - done - k : done;
      const uint64_t old_first = run.old_first.value() + offset;
      const uint64_t new_first = run.new_first.value() + offset;
      const uint64_t source_sector = source_origin_ + old_first * source_spb_;
      const bool zero_filled = zero_fill_ && source_sector + uint64_t{k} * source_spb_ > zero_fill_from_;
      // On one disk a piece that overlaps itself is read whole before it is written.
      const uint64_t read_at = from.first_sector + old_first * from.sectors_per_block;
      const uint64_t write_at = to.first_sector + new_first * to.sectors_per_block;
      const uint64_t sectors = uint64_t{k} * to.sectors_per_block;
      const bool overlaps = same_disk && read_at < write_at + sectors && write_at < read_at + sectors;
      bool refused = false;  // the kernel refused part of this piece
      if (zero_filled || overlaps) {
        CopyThroughBuffer(old_first, new_first, k, filter_ != nullptr, same_disk, old_spans, buffer);
      } else {
        // Segments wholly in or out of the filter's blocks; none overlaps
        // another's source, so their order within the piece is free.
        for (uint32_t i = 0; i < k;) {
          bool filtered = false;
          const uint32_t n = FilterSegment(old_first + i, k - i, filtered);
          if (filtered || refused) {
            CopyThroughBuffer(old_first + i, new_first + i, n, filtered, same_disk, old_spans, buffer);
            i += n;
            continue;
          }
          if (same_disk && (source_.CancelEnabled() || destination_.CancelEnabled())) {
            // The poll a read of the segment would make, before cancel may turn off.
            source_.PollCancel();
            destination_.PollCancel();
          }
          DisableCancelBefore(new_first + i, n, same_disk, old_spans);
          const uint32_t copied =
              destination_.CopySectorsFrom(source_, source_origin_ + (old_first + i) * source_spb_,
                                           destination_origin_ + (new_first + i) * destination_spb_,
                                           n * destination_spb_, destination_spb_) /
              destination_spb_;
          if (copied < n) {
            refused = true;
            if (i == 0 && copied == 0) {
              // Nothing of the piece is written: the batches start with it.
              resume = {r, done};
              return false;
            }
            // The rest of the piece through a buffer; the batches from the next piece on.
            CopyThroughBuffer(old_first + i + copied, new_first + i + copied, n - copied, false, same_disk,
                              old_spans, buffer);
          }
          i += n;
        }
      }
      destination_.UpdateProgress();
      done += k;
      if (refused) {
        resume = {r, done};
        return false;
      }
    }
  }
  return true;
}

void BlockMover::MoveThroughBuffers(const std::vector<TranslationRun>& order, bool same_disk, bool together,
                                    const OldSpans& old_spans, const MovePosition& from_position) {
  const LayoutPlacement from = source_placement(), to = destination_placement();
  Batches batches(*this, BlocksPerBatch(), !same_disk);
  // On one disk: turns cancel off before the first batch that writes on an old block.
  auto hand = [&] {
    for (const Batches::Piece& piece : batches.PiecesOfCurrent())
      DisableCancelBefore(piece.new_first, piece.count, same_disk, old_spans);
    batches.Hand();
  };

  for (size_t r = from_position.run; r < order.size(); ++r) {
    const TranslationRun& run = order[r];
    const bool downward = same_disk && !together && TranslationTable::CopiesDownward(run, from, to);
    for (uint64_t done = r == from_position.run ? from_position.done : 0; done < run.length;) {
      if (batches.Room() == 0) hand();
      const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(batches.Room(), run.length - done));
      const uint64_t offset = downward ? run.length - done - k : done;
      const uint64_t old_first = run.old_first.value() + offset;
      const uint64_t new_first = run.new_first.value() + offset;
      uint8_t* data = batches.Free();
      if (reader_) {
        reader_(BlockIndex(old_first), k, data);
        if (filter_) filter_(BlockIndex(old_first), BlockIndex(new_first), k, data);
        batches.Added(new_first, k);
        done += k;
        continue;
      }
      ReadSourceBlocks(old_first, k, data);
      if (filter_) filter_(BlockIndex(old_first), BlockIndex(new_first), k, data);
      batches.Added(new_first, k);
      done += k;
    }
  }
  hand();
  batches.Finish();
}

uint64_t BlockMover::WriteAssembled(const BlockAssembler& assemble) {
  const bool same_disk = source_.disk() == destination_.disk();
  if (write_only_changed_ && !same_disk)
    ThrowInternalError(31, kSiteFile, "Internal error: unchanged blocks compared across disks");
  Batches batches(*this, BlocksPerBatch(), !same_disk);
  std::vector<uint64_t> blocks;
  uint64_t total = 0;
  for (;;) {
    if (batches.Room() == 0) batches.Hand();
    const uint32_t room = batches.Room();
    blocks.resize(room);
    const uint32_t n = assemble(room, batches.Free(), blocks.data());
    if (n == 0) break;
    if (n > room) ThrowInternalError(32, kSiteFile, "Internal error: assembled blocks exceed the batch");
    batches.AddedBlocks(blocks.data(), n);
    total += n;
    if (batch_per_assembly_) batches.Hand();
  }
  batches.Hand();
  batches.Finish();
  return total;
}

uint64_t BlockMover::WriteAssembledHolding(uint32_t room, const HoldingAssembler& assemble) {
  const bool same_disk = source_.disk() == destination_.disk();
  if (write_only_changed_ && !same_disk)
    ThrowInternalError(33, kSiteFile, "Internal error: unchanged blocks compared across disks");
  if (room == 0) ThrowInternalError(34, kSiteFile, "Internal error: assembled blocks exceed the batch");
  // One part on one disk, four between two disks: each part holds `room` blocks.
  const uint64_t capacity = uint64_t{room} * (same_disk ? 1 : BlockBufferSet::kMaxParts);
  // NOTE: a part's blocks times the sectors per block fit one 32-bit request.
  if (uint64_t{room} * destination_spb_ > 0x7FFFFFFFu || capacity > 0xFFFFFFFFu)
    ThrowInternalError(35, kSiteFile, "Internal error: assembled blocks exceed the batch");
  Batches batches(*this, static_cast<uint32_t>(capacity), !same_disk);
  std::vector<uint64_t> blocks(room);
  uint64_t total = 0;
  uint32_t held = 0;
  for (;;) {
    uint8_t* data = batches.Free();
    const uint32_t n = assemble(room, data, blocks.data(), held);
    if (uint64_t{n} + held > room) ThrowInternalError(36, kSiteFile, "Internal error: assembled blocks exceed the batch");
    if (n == 0) {
      if (held == 0) break;
      ThrowInternalError(37, kSiteFile, "Internal error: held blocks are never written");
    }
    batches.AddedBlocks(blocks.data(), n);
    total += n;
    batches.Hand();
    // NOTE: the blocks held lie past the part's written blocks: the writer
    // (a worker between two disks) never touches them, and the part made
    // current is free before it is handed out.
    if (held != 0) std::memmove(batches.Free(), data + size_t{n} * block_bytes_, size_t{held} * block_bytes_);
  }
  batches.Hand();
  batches.Finish();
  return total;
}

void BlockMover::MoveAll(const TranslationTable& table) {
  destination_.StartProgress(SectorsToWrite(table));
  Move(table);
  destination_.CheckCopiedSectorCount();
}

}  // namespace resizer
