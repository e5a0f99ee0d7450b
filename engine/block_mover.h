// resizer::BlockMover: copies the runs of a translation table from a source layout to a destination layout, batched, overlap-safe, counted, with the cancel rule.
#pragma once

#include "engine/fs_processor.h"
#include "engine/buffers.h"
#include "engine/translation_table.h"

#include <functional>
#include <map>
#include <vector>
#include <utility>

namespace resizer {

// The engine's one block mover. A family's resize builds a TranslationTable
// of the blocks that change place and hands it to a mover made over the old
// layout (the source processor, only read) and the new one (the destination
// processor, written):
//
//   TranslationTable table;                  // phase: choose destinations
//   table.Add(BlockIndex(old), BlockIndex(new), length);
//   BlockMover mover(source, destination, block_bytes);
//   mover.Move(table);                       // phase: copy the runs
//   ... rewrite references through table.Lookup ...
//
// A block is `block_bytes` bytes: block b of the source lies at source
// sector origin + b * block_bytes / source sector size, block b of the
// destination at its origin + b * block_bytes / destination sector size
// (the two sector sizes may differ; each must divide block_bytes). The
// origins are the volumes' sector 0 unless SetOrigins moves them (a FAT
// data area, clusters counted from its first sector).
//
// Rules kept here, in one place:
//  - Batches: at most GetMaxIoBufferSize bytes (at least 4 blocks;
//    SetBatchBytes changes the size), one source request and one
//    destination request per piece of a run; every block of a batch is
//    read before any of it is written.
//  - Order: on two disks the runs go in ascending old order and a worker
//    writes (ThreadedBlockWriter, four parts) while the next batch is read.
//    On one disk the writes are synchronous and the runs go in the table's
//    CopyOrder; a run whose new place lies above its old one is copied from
//    its last block down, any other from its first block up, so a run that
//    overlaps itself, by whole or part blocks, is copied safely.
//  - Cancel: honoured (by the sector services, after each transfer) only
//    while no write has landed on the source's blocks: before the first
//    batch whose writes meet an old block of the table (on one disk), the
//    mover turns off the cancel state both processors poll (the operation's,
//    operation_cancel.h: FSProcessor::cancel_state). The source then is
//    already changing; stopping half-way would leave neither layout.
//  - Progress: every destination piece is counted by WriteSectors and
//    pushed with UpdateProgress once per batch. SectorsToWrite says what a
//    table writes; Move raises "Internal error: number of copied sectors
//    differs from counted" unless it wrote exactly that. MoveAll also
//    announces it (StartProgress) and ends with CheckCopiedSectorCount.
//
//  - In-kernel copy: when both sides are files (FileDisk), no reader or
//    comparison is set and the filter (if any) names the blocks it changes
//    (SetFilterBlocks), each piece goes from file to file inside the kernel
//    (FSProcessor::CopySectorsFrom), one piece after the other in the same
//    order and direction. The parts of a piece the filter changes, a piece
//    overlapping itself on one disk, the zero-filled end and whatever the
//    kernel does not take go through a buffer (read whole, filtered,
//    written); from the first piece the kernel refuses (files on different
//    file systems, say) the batches above do the rest of the move. The
//    cancel rule is the same: the poll a read would make comes before
//    cancel turns off.
//  - Reads: the source's sectors, or the family's reader (SetReader: a
//    volume whose blocks are served through a journal overlay).
//  - Unchanged blocks (SetWriteOnlyChanged, one disk only): each block the
//    destination already holds byte for byte is counted as written but not
//    written, so a rewrite in place touches only the blocks it changes.
//
// Left to the family (not done here): cutting blocks into parts and
// assembling new blocks from them (WriteAssembled writes what it builds),
// runs that exchange places (CopyOrder refuses them: move
// one through free space first), zeroing, and source blocks of one size
// gathered into destination blocks of another (use the smaller unit as the
// mover's block).
//
// Not safe for concurrent use: one thread calls Move; the writer's worker
// touches only the destination and the batch it was handed.
class BlockMover {
 public:
  // Called after a piece is read and before it is handed to the writer:
  // `count` blocks read from source block `old_first` that go to destination
  // block `new_first`, in `data` (a family rewrites references in them here).
  using PieceFilter = std::function<void(BlockIndex old_first, BlockIndex new_first, uint32_t count, uint8_t* data)>;
  // Reads `count` whole source blocks from `old_first` into `data`.
  using BlockReader = std::function<void(BlockIndex old_first, uint32_t count, uint8_t* data)>;
  // Assembles up to `room` whole destination blocks into `data` (block k at
  // data + k * block_bytes) and their destination block numbers into
  // `blocks`, in the order they are to be written; returns how many, 0 when
  // nothing is left (WriteAssembled).
  using BlockAssembler = std::function<uint32_t(uint32_t room, uint8_t* data, uint64_t* blocks)>;
  // An assembler that may hold blocks back (WriteAssembledHolding): on entry
  // `held` blocks it built before lie at the front of `data` (inside `room`);
  // it builds more after them, returns how many from the front are written
  // now (their destination numbers in `blocks`) and sets `held` to the blocks
  // it built after those that may not be written yet (a place still holding
  // source data not yet read). 0 with nothing held: nothing is left.
  using HoldingAssembler = std::function<uint32_t(uint32_t room, uint8_t* data, uint64_t* blocks, uint32_t& held)>;

  // "Internal error: invalid block size" when block_bytes is 0 or not a
  // multiple of either processor's sector size.
  BlockMover(const FSProcessor& source, FSProcessor& destination, uint32_t block_bytes);

  void SetFilter(PieceFilter filter) { filter_ = std::move(filter); }
  // The source blocks the filter may change, as [first, end) runs (any
  // order, may overlap): pieces outside them are copied without passing the
  // filter, between files inside the kernel. Without it the filter sees
  // every piece and the buffers carry them all.
  void SetFilterBlocks(std::vector<std::pair<uint64_t, uint64_t>> runs);
  // Reads through `reader` in place of the source's sectors (the zero fill
  // below then does not apply).
  void SetReader(BlockReader reader) { reader_ = std::move(reader); }
  // On one disk: blocks whose bytes the destination already holds are
  // counted, not written. "Internal error: unchanged blocks compared across
  // disks" from Move when the two sides lie on different disks.
  void SetWriteOnlyChanged(bool on) { write_only_changed_ = on; }
  // Source volume sectors from `sector` on read as zeros (a last
  // destination block larger than what is left of the source); without it
  // a read past the source's file-system size is the sector services'
  // internal error.
  void ZeroFillFromSourceSector(uint64_t sector) {
    zero_fill_from_ = sector;
    zero_fill_ = true;
  }

  // The volume sectors (of each side) where block 0 lies; 0 and 0 at first.
  void SetOrigins(uint64_t source_sector, uint64_t destination_sector) {
    source_origin_ = source_sector;
    destination_origin_ = destination_sector;
  }
  // Batches of up to `bytes` (whole blocks, at least 4) in place of
  // GetMaxIoBufferSize: a family that sizes its transfer by the volume.
  void SetBatchBytes(uint64_t bytes) { batch_bytes_ = bytes; }
  // Off: every move goes through the buffers even between files (on at
  // first; a benchmark compares the two paths with it).
  void SetInKernelCopy(bool on) { in_kernel_copy_ = on; }
  // On: WriteAssembled hands what each call of the assembler built to the
  // writer at once, as a batch of its own (off at first: calls fill a batch
  // together). On one disk each call's blocks are then on the destination
  // before the next call reads: a family that writes some of what it read
  // only after its next reads (a read-ahead over overlapping places) keeps
  // those blocks for the next call.
  void SetBatchPerAssembly(bool on) { batch_per_assembly_ = on; }

  uint32_t source_sectors_per_block() const { return source_spb_; }
  uint32_t destination_sectors_per_block() const { return destination_spb_; }
  LayoutPlacement source_placement() const;
  LayoutPlacement destination_placement() const;

  // The destination sectors the runs of `table` write.
  uint64_t SectorsToWrite(const TranslationTable& table) const;
  // Copies every run of `table` (see the rules above).
  void Move(const TranslationTable& table);
  // Copies the runs of `table` with every block read before any is written,
  // so its runs may exchange places (block a goes to b and b to a) on one
  // disk. On one disk the table must fit one batch (BlocksPerBatch), else
  // "Internal error: exchanged runs exceed one batch"; on two disks it is Move.
  void MoveTogether(const TranslationTable& table);
  // The blocks one batch holds on one disk (a move between two disks splits
  // them into the writer's parts).
  uint32_t BlocksPerBatch() const;
  // Writes the destination blocks `assemble` builds from parts of source
  // blocks (records packed into new tables), batch by batch until it
  // returns 0: each batch assembled whole before it is written; between two
  // disks through the writer's worker while the next batch is assembled; on
  // one disk synchronously, and with SetWriteOnlyChanged the blocks the
  // destination already holds counted, not written. Counted and pushed as
  // Move's pieces. No table: the cancel rule is the sector services' and
  // the operation's. Returns the blocks assembled.
  uint64_t WriteAssembled(const BlockAssembler& assemble);
  // WriteAssembled for an assembler that holds blocks back (a family that
  // reads in its own order and writes a block only once nothing unread lies
  // under its place, a FAT chain order): every call gets `room` blocks and
  // its written blocks are handed to the writer as a batch of their own (on
  // one disk on the destination before the next call reads); the blocks it
  // held move to the front of the next call's data. "Internal error: held
  // blocks are never written" when a call writes nothing and holds some,
  // "Internal error: assembled blocks exceed the batch" when written and held
  // blocks exceed `room`. Returns the blocks written.
  uint64_t WriteAssembledHolding(uint32_t room, const HoldingAssembler& assemble);
  // StartProgress(SectorsToWrite) on the destination, Move, CheckCopiedSectorCount:
  // for an operation whose only writes are the table's.
  void MoveAll(const TranslationTable& table);

 private:
  class Batches;
  class OldSpans;
  void ReadSourceBlocks(uint64_t old_first, uint32_t k, uint8_t* data);
  // On one disk with cancel on: turns it off on both sides when destination
  // blocks [new_first, new_first + count) meet an old block of the move.
  void DisableCancelBefore(uint64_t new_first, uint64_t count, bool same_disk, const OldSpans& old_spans);
  // A place in a move: run `run` of the order, `done` of its blocks copied
  // (counted in the run's copy direction).
  struct MovePosition {
    size_t run = 0;
    uint64_t done = 0;
  };
  // Move and MoveTogether (`together`: every block read before any is written).
  void MoveInOrder(const TranslationTable& table, bool together);
  bool MoveInKernel(const std::vector<TranslationRun>& order, bool same_disk, const OldSpans& old_spans,
                    MovePosition& resume);
  // Reads `k` blocks into `buffer`, filters them when `filtered`, writes them.
  void CopyThroughBuffer(uint64_t old_first, uint64_t new_first, uint32_t k, bool filtered, bool same_disk,
                         const OldSpans& old_spans, AlignedBuffer& buffer);
  // Blocks from `first` (at most `count`) that lie wholly in or wholly out
  // of the filter's blocks, and which (`filtered`).
  uint32_t FilterSegment(uint64_t first, uint32_t count, bool& filtered) const;
  // The runs from `from_position` on, through the batches.
  void MoveThroughBuffers(const std::vector<TranslationRun>& order, bool same_disk, bool together,
                          const OldSpans& old_spans, const MovePosition& from_position);

  const FSProcessor& source_;  // only read; its cancel state is the operation's
  FSProcessor& destination_;
  uint32_t block_bytes_;
  uint32_t source_spb_ = 1;
  uint32_t destination_spb_ = 1;
  uint64_t source_origin_ = 0;
  uint64_t destination_origin_ = 0;
  uint64_t batch_bytes_ = GetMaxIoBufferSize();
  bool zero_fill_ = false;
  uint64_t zero_fill_from_ = 0;
  bool write_only_changed_ = false;
  bool in_kernel_copy_ = true;
  bool batch_per_assembly_ = false;
  PieceFilter filter_;
  bool filter_blocks_set_ = false;
  std::map<uint64_t, uint64_t> filter_blocks_;  // first -> end, disjoint
  BlockReader reader_;
};

}  // namespace resizer
