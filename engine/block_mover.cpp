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

// The sectors of the old blocks of every run on the disk, sorted and
// disjoint: what a write on the same disk must not meet while cancel is on.
class OldSpans {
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

}  // namespace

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

BlockMover::BlockMover(FSProcessor& source, FSProcessor& destination, uint32_t block_bytes)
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

  const uint32_t capacity = BlocksPerBatch();
  Batches batches(*this, capacity, !same_disk);
  const OldSpans old_spans(order, from);
  // On one disk: turns cancel off before the first batch that writes on an old block.
  auto hand = [&] {
    if (same_disk && (source_.CancelEnabled() || destination_.CancelEnabled())) {
      for (const Batches::Piece& piece : batches.PiecesOfCurrent()) {
        const uint64_t first = to.first_sector + piece.new_first * to.sectors_per_block;
        if (old_spans.Meets(first, first + uint64_t{piece.count} * to.sectors_per_block)) {
          source_.DisableCancel();
          destination_.DisableCancel();
          break;
        }
      }
    }
    batches.Hand();
  };

  for (const TranslationRun& run : order) {
    const bool downward = same_disk && !together && TranslationTable::CopiesDownward(run, from, to);
    for (uint64_t done = 0; done < run.length;) {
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
      const uint64_t sector = source_origin_ + old_first * source_spb_;
      const uint64_t sectors = uint64_t{k} * source_spb_;
      const uint64_t readable =
          !zero_fill_ ? sectors : (sector >= zero_fill_from_ ? 0 : std::min(sectors, zero_fill_from_ - sector));
      if (readable > 0) source_.ReadSectors(sector, static_cast<uint32_t>(readable), data);
      if (readable < sectors)
        std::memset(data + readable * source_.sector_size(), 0,
                    static_cast<size_t>((sectors - readable) * source_.sector_size()));
      if (filter_) filter_(BlockIndex(old_first), BlockIndex(new_first), k, data);
      batches.Added(new_first, k);
      done += k;
    }
  }
  hand();
  batches.Finish();
  if (destination_.sectors_written() - written_before != SectorsToWrite(table))
    ThrowInternalError(2, kSiteFile, "Internal error: number of copied sectors differs from counted");
}

void BlockMover::MoveAll(const TranslationTable& table) {
  destination_.StartProgress(SectorsToWrite(table));
  Move(table);
  destination_.CheckCopiedSectorCount();
}

}  // namespace resizer
