// The Reiser4 processor: master, format and status checks, the Adler-32 bitmap blocks, the fixed area, label and partition information.
#include "fs/reiser4/reiser4_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/volume_label.h"
#include "foundation/common/adler32.h"
#include "foundation/common/byte_order.h"
#include "fs/reiser4/reiser4_log_replay.h"
#include "fs/reiser4/reiser4_structures.h"

#include <cstring>

namespace resizer {

namespace {

// Checks a volume's superblocks, loads its on-disk bitmaps into one used-block bitmap with a
// matching free count, and handles the wandered log and the label. ReadSuperblock comes first,
// since the block count and sectors per block it sets drive the other reads; the methods that need
// it call it when have_superblock_ is false. Reading the bitmaps ends by marking the log in them,
// while ReplayJournal writes the log to disk and so makes the loaded bitmaps stale. GetBitmap adds
// the reserved blocks that the internal bitmap leaves out.
constexpr unsigned kSiteFile = 0x4C100001;

[[noreturn]] void Refuse(unsigned site, int code) { throw ErrorInSuperblock(site, kSiteFile, code, EngineErrorText(code)); }

}  // namespace

void Reiser4Processor::ReadBlock(uint64_t block, uint8_t* out) {
  ReadSectors(block * sectors_per_block_, sectors_per_block_, out);
}

void Reiser4Processor::ReadSuperblock() {
  using namespace reiser4;
  // The zero test must come first, because the later terms and the next check divide by the sector
  // size.
  if (sector_size_ == 0 || sector_size_ > kBlockSize || kBlockSize % sector_size_ != 0)
    throw InvalidFileSystem(1, kSiteFile);
  // The master, format and status blocks read below must lie inside the partition.
  if (partition_size_ < uint64_t{kFixedAreaEnd} * (kBlockSize / sector_size_)) throw InvalidFileSystem(2, kSiteFile);
  sectors_per_block_ = kBlockSize / sector_size_;
  AlignedBuffer block(kBlockSize, sector_size_);
  ReadBlock(kMasterBlock, block.Get());
  const MasterView master(block.Get());
  if (!master.HasMagic() || master.block_size() != kBlockSize) throw InvalidFileSystem(3, kSiteFile);
  LabelFromUtf8(label_, master.label(), kLabelBytes);
  std::memcpy(volume_id_, master.volume_id(), kVolumeIdBytes);

  ReadBlock(kFormatBlock, block.Get());
  const FormatView format(block.Get());
  if (!format.HasMagic()) Refuse(4, kUnsupportedFSVersionCode);
  const uint64_t blocks = format.block_count();
  // The 32-bit limit is tested first, which keeps the product from overflowing and makes the cast
  // below lossless.
  if (blocks > 0xFFFFFFFFu || blocks * sectors_per_block_ > partition_size_) Refuse(5, kInvalidPartitionSizeCode);
  block_count_ = static_cast<uint32_t>(blocks);
  const uint64_t free = format.free_blocks(), root = format.root_block();
  // The blocks that are neither free nor bitmap blocks hold at least the
  // fixed area and the tree's first blocks.
  if (free > block_count_ || root <= kMasterBlock || root >= block_count_ ||
      root * sectors_per_block_ >= partition_size_)
    throw InvalidFileSystem(6, kSiteFile);
  root_block_ = static_cast<uint32_t>(root);
  free_blocks_ = static_cast<uint32_t>(free);
  if (CountUsedNonBitmapBlocks() < int64_t{kMasterBlock} + 8) throw InvalidFileSystem(6, kSiteFile);

  ReadBlock(kStatusBlock, block.Get());
  if (!StatusHasMagic(block.Get())) Refuse(7, kUnsupportedFSVersionCode);
  // Narrows the partition to the sectors the block count covers; the size check above ensures this
  // never enlarges it.
  fs_size_ = partition_size_ = uint64_t{block_count_} * sectors_per_block_;
  have_superblock_ = true;
  bitmaps_read_ = false;
}

// Signed, so that a free count too high for the volume gives a small or negative result instead of
// wrapping to a huge one: 100 blocks, all free, give 100 - 1 - 100 = -1, which fails the callers'
// minimum.
int64_t Reiser4Processor::CountUsedNonBitmapBlocks() const {
  using namespace reiser4;
  const int64_t bitmap_blocks = (int64_t{block_count_} + 8 * kBlockSize - 1) / (8 * kBlockSize);
  return int64_t{block_count_} - bitmap_blocks - int64_t{free_blocks_};
}

// Also loads last_committed_ and last_flushed_, which the callers pass on to Reiser4LogReplay, so
// it must run before one is constructed.
bool Reiser4Processor::IsLogClean() {
  using namespace reiser4;
  AlignedBuffer header(kBlockSize, sector_size_), footer(kBlockSize, sector_size_);
  ReadBlock(kJournalHeaderBlock, header.Get());
  ReadBlock(kJournalFooterBlock, footer.Get());
  last_committed_ = static_cast<uint32_t>(LastCommitted(header.Get()));
  last_flushed_ = static_cast<uint32_t>(LastFlushed(footer.Get()));
  return last_committed_ == last_flushed_;
}

void Reiser4Processor::SetUsed(uint32_t block, bool used) {
  // A block whose bit already has the wanted value is skipped, so marking it twice moves the free
  // count once.
  if (block >= used_.End() || used_.Test(block) == used) return;
  used_.Set(block, used);
  used ? --free_blocks_ : ++free_blocks_;
}

void Reiser4Processor::MarkLog() {
  // Clears the result of an earlier read, or a log that is now clean would still give FinishCopy a
  // head to write.
  log_cut_head_.reset();
  if (IsLogClean()) return;
  Reiser4LogReplay log(*this, last_committed_, last_flushed_);
  log.Apply(Reiser4LogReplay::Mode::kMarking);
  if (log.dropped() != 0) log_cut_head_ = log.newest_kept();
  if (log.dropped() != 0)
    findings_.Add(kUnfinishedTransactionsCode, "wandered log",
                  std::to_string(log.dropped()) +
                      " committed transaction(s) fail validation; only the history before them is kept");
}

void Reiser4Processor::FinishCopy(const FSProcessor& source) {
  using namespace reiser4;
  // Runs on the copy's processor; without a cut head in the source the copied header already fits
  // and stays as it is.
  const auto* from = dynamic_cast<const Reiser4Processor*>(&source);
  if (from == nullptr || !from->log_cut_head()) return;
  // The journal header (in the fixed area, so copied) names the newest
  // transaction the copy holds; its other bytes stay the source's.
  AlignedBuffer header(kBlockSize, sector_size_);
  ReadBlock(kJournalHeaderBlock, header.Get());
  // If no transaction was kept, this is the last flushed head. With the footer at 500 the header
  // also becomes 500, and IsLogClean then finds nothing to replay.
  Common::PutLe64(header.Get(), *from->log_cut_head());
  WriteSectors(uint64_t{kJournalHeaderBlock} * sectors_per_block_, sectors_per_block_, header.Get());
}

void Reiser4Processor::ReplayJournal(const VolumeParameters*) {
  ReadSuperblock();
  if (IsLogClean()) return;
  uint32_t dropped = 0;
  {
    // The scope destroys the replay and its block cache before the exception below can be thrown.
    Reiser4LogReplay log(*this, last_committed_, last_flushed_);
    log.Apply(Reiser4LogReplay::Mode::kReplay);
    dropped = log.dropped();
  }
  // The replay changes bitmap blocks on disk, so the next GetBitmap must read them again. This is
  // cleared before the throw so that it holds on that path too.
  bitmaps_read_ = false;
  if (dropped != 0) throw UnfinishedTransactions(14, kSiteFile);
}

// Builds the bitmap and the free count in locals and installs them only after the checks pass, so
// a corrupt bitmap block leaves the previous state in place.
void Reiser4Processor::ReadBitmaps() {
  using namespace reiser4;
  if (!have_superblock_) ReadSuperblock();
  Bitmap used(block_count_);
  // Starts with every block free and counts down. Reserved blocks lower the count too, but get no
  // bit in the local bitmap.
  uint32_t free = block_count_;
  AlignedBuffer block(kBlockSize, sector_size_);
  for (uint64_t k = 0; k * kBlocksPerBitmap < block_count_; ++k) {
    ReadBlock(BitmapBlockOf(k), block.Get());
    const BitmapBlockView bits(block.Get());
    if (bits.checksum() != Common::Adler32(bits.bits(), BitmapBlockView::kBitsBytes))
      throw CorruptBlockBitmap(11, kSiteFile);
    const uint64_t first = k * kBlocksPerBitmap;
    // The last bitmap block may cover more than the volume has; its bits past the block count are
    // not examined.
    const uint64_t end = std::min<uint64_t>(first + kBlocksPerBitmap, block_count_);
    // The fixed area (k = 0) or the bitmap block itself must be marked used.
    const uint64_t reserved_end = std::max<uint64_t>(first + 1, k == 0 ? kFixedAreaEnd : 0);
    for (uint64_t b = first; b < end; ++b) {
      const bool set = bits.used(static_cast<uint32_t>(b - first));
      if (b < reserved_end) {
        if (!set) throw CorruptBlockBitmap(12, kSiteFile);
        --free;
        continue;
      }
      if (k == 0 && b == kFirstBitmapBlock) continue;
      if (!set) continue;
      used.Set(static_cast<uint32_t>(b));
      --free;
    }
  }
  // As reserved blocks were left out of the bitmap, this also rejects a root that lies in the
  // fixed area or on a bitmap block.
  if (!used.Test(root_block_)) throw CorruptBlockBitmap(13, kSiteFile);
  free_blocks_ = free;
  used_.Swap(used);
  // Needs the new bitmap and free count in place, since the log adjusts both through SetUsed. The
  // flag below is set last, so if this throws, GetBitmap reads everything again.
  MarkLog();
  bitmaps_read_ = true;
}

void Reiser4Processor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) != 0) return;
  // With known counts the bitmaps are not read here; GetBitmap reads them on demand.
  if (known != nullptr) {
    TakeKnownCounts(*known);
    return;
  }
  ReadBitmaps();
  ClearWalkCounts();
}

void Reiser4Processor::GetPartitionInformation(PartitionInformation& record) {
  NoResizeFSProcessor::GetPartitionInformation(record);
  record.reiser.journal_size = static_cast<uint32_t>(carried_word_);
  record.free_blocks = free_blocks_;
}

void Reiser4Processor::SetPartitionInformation(const PartitionInformation& record) {
  NoResizeFSProcessor::SetPartitionInformation(record);
  carried_word_ = static_cast<uint32_t>(record.reiser.journal_size);
  // The record may describe another state of the volume, so both the superblock and the bitmaps
  // are read again when next needed.
  have_superblock_ = false;
  bitmaps_read_ = false;
}

void Reiser4Processor::SetParameters(const VolumeParameters* parameters) {
  using namespace reiser4;
  if (parameters == nullptr || !parameters->label_present) return;
  if (!have_superblock_) ReadSuperblock();
  DisableCancel();
  std::memcpy(label_, parameters->label, sizeof(label_));
  AlignedBuffer block(kBlockSize, sector_size_);
  ReadBlock(kMasterBlock, block.Get());
  uint8_t volume_id[kVolumeIdBytes];
  std::memcpy(volume_id, MasterView(block.Get()).volume_id(), sizeof(volume_id));
  // The formatter keeps backup copies of the master superblock (at byte 1
  // of the block after the status block and after some bitmap blocks), which
  // the checker compares with it: every copy of this volume takes the label.
  AlignedBuffer backup(kBlockSize, sector_size_);
  // Backup copies are written first and the master last, so a write that throws midway leaves the
  // old label in the master.
  for (uint64_t k = 0; k * kBlocksPerBitmap < block_count_; ++k) {
    // For k = 0 the candidate is the first block after the fixed area; for k = 2 it is the block
    // right after the bitmap block at 2 * kBlocksPerBitmap.
    const uint64_t at = k == 0 ? kFixedAreaEnd : k * kBlocksPerBitmap + 1;
    if (at >= block_count_) break;
    ReadBlock(at, backup.Get());
    const MasterView copy(backup.Get() + kBackupMasterOffset);
    // Not every candidate holds a backup. Without the magic and this volume's id the block may be
    // file data or a leftover of another volume, and writing a label would damage it.
    if (!copy.HasMagic() || std::memcmp(copy.volume_id(), volume_id, sizeof(volume_id)) != 0) continue;
    LabelToUtf8(backup.Get() + kBackupMasterOffset + kLabelOffset, label_, kLabelBytes);
    WriteSectors(at * sectors_per_block_, sectors_per_block_, backup.Get());
  }
  LabelToUtf8(block.Get() + kLabelOffset, label_, kLabelBytes);
  WriteSectors(uint64_t{kMasterBlock} * sectors_per_block_, sectors_per_block_, block.Get());
}

void Reiser4Processor::GetBitmap(Bitmap& bitmap) {
  using namespace reiser4;
  if (!bitmaps_read_) ReadBitmaps();
  bitmap.Assign(used_);
  // ReadBitmaps keeps reserved blocks out of used_, so they are added here, to the caller's bitmap
  // only. The minimum keeps the range inside a very small volume.
  bitmap.MarkRange(0, std::min<uint32_t>(kFixedAreaEnd, block_count_), true);
  // Starts at 1 because the range above covers the start of the first bitmap's area.
  for (uint64_t k = 1; k * kBlocksPerBitmap < block_count_; ++k) bitmap.Set(static_cast<uint32_t>(k * kBlocksPerBitmap));
}

}  // namespace resizer
