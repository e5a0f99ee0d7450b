// The processor base: placement, bounded sector and block-list services, progress, cancel, snapshot requests and default operations.
#include "engine/fs_processor.h"

#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/number_array.h"
#include "foundation/common/random.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace resizer {

namespace {

// Turns volume-relative sector and block requests into bounded requests on the placed disk, and
// supplies the behaviour a file-system type inherits when it does not override an operation.
// Placement or a stored record sets start_, fs_size_ and sector_size_; every sector transfer is
// then checked against fs_size_ before start_ is added. Block lists and chunk copies are cut into
// runs and go through the sector services. Transfers that count raise sectors_written_, which
// progress reports and the final comparison with counted_sectors_ both read, so StartProgress has
// to come before the copy. Failures are thrown with kSiteFile and a number used at one place only.
constexpr unsigned kSiteFile = 0x31000001;

// A null buffer has address 0 and so passes for any alignment, which lets CopyChunks read without
// a buffer.
bool IsAligned(const void* buffer, uint32_t alignment) {
  return alignment == 0 || reinterpret_cast<uintptr_t>(buffer) % alignment == 0;
}

// True when [sector, sector + count) does not fit in `size` (without overflow).
bool OutsideRange(uint64_t sector, uint64_t count, uint64_t size) {
  // The count is compared first so that size - count cannot wrap below zero. With size 100, sector
  // 98 and count 2 fit (98 is not above 98), while count 3 does not (98 is above 97). An empty
  // range at sector 100 still fits.
  return count > size || sector > size - count;
}

// Calls run(i, n) for each longest run blocks[i], blocks[i] + 1, ...,
// blocks[i] + n - 1 of the list, in list order.
// NOTE: the numbers are compared in 64 bits: block 0 after block 0xFFFFFFFF
// starts a new run (a 32-bit sum would wrap and send it 2^32 blocks up).
template <class Run>
void ForEachBlockRun(const uint32_t* blocks, uint32_t count, Run run) {
  for (uint32_t i = 0; i < count;) {
    uint32_t n = 1;
    while (i + n < count && uint64_t{blocks[i + n]} == uint64_t{blocks[i]} + n) ++n;
    // The callback gets a list index, not a block number: the list 5, 6, 7, 9 gives run(0, 3) and
    // run(3, 1).
    run(i, n);
    i += n;
  }
}

}  // namespace

uint32_t GetCurrentTime() { return static_cast<uint32_t>(time(nullptr)); }

// The processor starts with a random volume identifier, which SetPartitionInformation replaces
// with the record's.
FSProcessor::FSProcessor() { Common::GetRandomBytes(volume_id_, sizeof(volume_id_), false); }

FSProcessor::~FSProcessor() = default;

// ---- placement ----

void FSProcessor::SetPlacement(Fdisk::SimpleDisk* disk, uint32_t sector_size, uint64_t start, uint64_t size,
                               const std::atomic<bool>* cancel, ProgressSink* sink, uint64_t* counter,
                               const uint64_t* special_sectors) {
  disk_ = disk;
  start_ = start;
  partition_size_ = size;
  fs_size_ = size;
  own_cancel_ = OperationCancel(cancel);
  // A new placement also ends any earlier ShareCancel, because the polled state is the processor's
  // own again.
  cancel_ = &own_cancel_;
  progress_.SetCallback(sink, counter);
  // Null leaves the special sectors as they were, it does not clear them.
  if (special_sectors != nullptr) std::memcpy(special_sectors_, special_sectors, sizeof(special_sectors_));
  if (sector_size != 0) {
    if (disk != nullptr && disk->GetSectorSize() != sector_size)
      ThrowInternalError(1, kSiteFile, "Internal error: sector size does not match in SetPlacement");
    sector_size_ = sector_size;
  } else {
    // A plan without a disk has nowhere to take the sector size from, so the caller must state it.
    if (disk == nullptr) ThrowInternalError(2, kSiteFile, "Internal error: sector size not specified");
    sector_size_ = disk->GetSectorSize();
  }
}

void FSProcessor::CopyPlacementTo(PartitionInformation& record) const {
  record.disk = disk_;
  record.sector_size = sector_size_;
  record.start = start_;
  record.partition_size = partition_size_;
  record.fs_size = fs_size_;
  record.fs_size2 = fs_size_;
  record.minimal_size = minimal_size_ < fs_size_ ? minimal_size_ : 0;
  std::memcpy(record.special_sectors, special_sectors_, sizeof(special_sectors_));
  record.cancel = cancel_->flag();
}

// ---- sector services ----

void FSProcessor::ThrowCanceled() const { throw Canceled(3, kSiteFile); }

void FSProcessor::ReadSectors(uint64_t sector, uint32_t count, void* buffer) const {
  // The limit is the file-system size, not the partition size, so sectors between the two cannot
  // be reached through these services.
  if (OutsideRange(sector, count, fs_size_))
    ThrowInternalError(4, kSiteFile, "Internal error: attempt to read outside partition");
  if (!IsAligned(buffer, sector_size_)) ThrowInternalError(5, kSiteFile, "Internal error: unaligned read");
  if (disk_ == nullptr) ThrowInternalError(6, kSiteFile, "Internal error: attempt to read outside partition");
  Common::Error result = disk_->Op(Fdisk::DiskOp::Read, start_ + sector, buffer, count);
  if (result.GetCode() != 0) throw MakeReadError(7, kSiteFile, result);
  // Cancel is polled only after the disk's result has been checked, so a failed read is reported
  // as a read error even when a stop was requested.
  CheckCancel();
}

void FSProcessor::WriteSectors(uint64_t sector, uint32_t count, const void* buffer) {
  if (OutsideRange(sector, count, fs_size_))
    ThrowInternalError(8, kSiteFile, "Internal error: attempt to write outside partition");
  if (!IsAligned(buffer, sector_size_)) ThrowInternalError(9, kSiteFile, "Internal error: unaligned write");
  if (disk_ == nullptr) ThrowInternalError(10, kSiteFile, "Internal error: attempt to write outside partition");
  // Op takes one non-const buffer for both directions, hence the cast; a Write request only needs
  // to read from it.
  Common::Error result = disk_->Op(Fdisk::DiskOp::Write, start_ + sector, const_cast<void*>(buffer), count);
  if (result.GetCode() != 0) throw MakeWriteError(11, kSiteFile, result);
  // Counted before the cancel poll, so that a write that reached the disk is in the total even
  // when Canceled follows.
  sectors_written_ += count;
  CheckCancel();
}

// The cast yields null for an unplaced processor as well, so that also answers false.
bool FSProcessor::ReadsConcurrently() const { return dynamic_cast<const FileDisk*>(disk_) != nullptr; }

uint32_t FSProcessor::CopySectorsFrom(const FSProcessor& source, uint64_t source_sector, uint64_t sector,
                                      uint32_t count, uint32_t unit) {
  // The byte length must be a whole number of source sectors. From a 4096-byte source to a
  // 512-byte destination, count 8 becomes one source sector, while count 4 (2048 bytes) is
  // refused. The zero tests come first because the sizes are used as divisors.
  if (sector_size_ == 0 || source.sector_size_ == 0 || (uint64_t{count} * sector_size_) % source.sector_size_ != 0)
    ThrowInternalError(63, kSiteFile, "Internal error: invalid block size");
  const uint64_t source_count = uint64_t{count} * sector_size_ / source.sector_size_;
  if (OutsideRange(source_sector, source_count, source.fs_size_) || source.disk_ == nullptr)
    ThrowInternalError(64, kSiteFile, "Internal error: attempt to read outside partition");
  // Both ranges are checked before the disk types are looked at, so a bad range raises an error
  // even where the call would otherwise just return 0.
  if (OutsideRange(sector, count, fs_size_) || disk_ == nullptr)
    ThrowInternalError(65, kSiteFile, "Internal error: attempt to write outside partition");
  auto* to = dynamic_cast<FileDisk*>(disk_);
  const auto* from = dynamic_cast<const FileDisk*>(source.disk_);
  if (to == nullptr || from == nullptr || count == 0) return 0;
  uint64_t copied = 0;
  Common::Error result = to->CopyFrom(*from, source.start_ + source_sector, start_ + sector, count, copied);
  // Rounds down to whole blocks: 13 sectors copied with unit 8 count as 8. The caller writes the
  // partly copied block again, and counting its 5 sectors here would count them twice and upset
  // CheckCopiedSectorCount.
  if (unit > 1) copied -= copied % unit;
  // Done before the result is examined, so whole blocks copied ahead of a failure or a cancel
  // remain counted.
  sectors_written_ += copied;
  if (result.GetCode() != 0) {
    // A stop noticed inside the file copy comes back as an error code; it is turned into Canceled
    // here so that callers do not take it for a write failure.
    if (result.GetCode() == kCanceledCode) ThrowCanceled();
    throw MakeWriteError(66, kSiteFile, result);
  }
  // The two processors may poll different cancel states, so both are asked. With nothing copied
  // the poll is left to the transfers the caller makes instead.
  if (copied > 0) {
    source.CheckCancel();
    CheckCancel();
  }
  return static_cast<uint32_t>(copied);
}

bool FSProcessor::CanCopySectorsFrom(const FSProcessor& source) const {
  const auto* to = dynamic_cast<const FileDisk*>(disk_);
  const auto* from = dynamic_cast<const FileDisk*>(source.disk_);
  return to != nullptr && from != nullptr && to->CanCopyFrom(*from);
}

bool FSProcessor::SectorsAreHole(uint64_t sector, uint64_t count) {
  // A range outside the volume answers false instead of throwing, as false only means that zeros
  // are not known.
  if (OutsideRange(sector, count, fs_size_)) return false;
  auto* file = dynamic_cast<FileDisk*>(disk_);
  return file != nullptr && file->IsHole(start_ + sector, count);
}

void FSProcessor::ZeroSectors(uint64_t sector, uint64_t count) {
  if (OutsideRange(sector, count, fs_size_))
    ThrowInternalError(60, kSiteFile, "Internal error: attempt to write outside partition");
  if (disk_ == nullptr) ThrowInternalError(61, kSiteFile, "Internal error: attempt to write outside partition");
  Common::Error result = disk_->ZeroSectors(start_ + sector, count);
  if (result.GetCode() != 0) throw MakeWriteError(62, kSiteFile, result);
  // Zeroed sectors count like written ones, so an announced total has to include them.
  sectors_written_ += count;
  CheckCancel();
}

void FSProcessor::ReadBlockList(const uint32_t* blocks, uint32_t count, void* buffer) {
  uint8_t* data = static_cast<uint8_t*>(buffer);
  // The disk position follows the block number, the buffer position follows the list index. With 8
  // sectors of 512 bytes per block, the list 10, 11, 20 reads sectors 80 to 95 to offset 0 and
  // sectors 160 to 167 to offset 8192.
  ForEachBlockRun(blocks, count, [&](uint32_t i, uint32_t run) {
    const uint64_t sectors = uint64_t{run} * sectors_per_block_;
    // ReadSectors takes a 32-bit count, so a longer run is refused before the cast could cut it:
    // 2^29 blocks of 8 sectors would become 0.
    if (sectors > 0xFFFFFFFFu) ThrowInternalError(12, kSiteFile, "Internal error: attempt to read outside partition");
    ReadSectors(uint64_t{blocks[i]} * sectors_per_block_, static_cast<uint32_t>(sectors),
                data + uint64_t{i} * sectors_per_block_ * sector_size_);
  });
}

void FSProcessor::WriteBlockList(const uint32_t* blocks, uint32_t count, const void* buffer) {
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  // Same layout as in ReadBlockList. Runs are written in list order, so a failure in a later run
  // leaves the earlier ones written and counted.
  ForEachBlockRun(blocks, count, [&](uint32_t i, uint32_t run) {
    const uint64_t sectors = uint64_t{run} * sectors_per_block_;
    if (sectors > 0xFFFFFFFFu) ThrowInternalError(13, kSiteFile, "Internal error: attempt to write outside partition");
    WriteSectors(uint64_t{blocks[i]} * sectors_per_block_, static_cast<uint32_t>(sectors),
                 data + uint64_t{i} * sectors_per_block_ * sector_size_);
  });
  // One report for the whole list, made after its last run; WriteSectors itself reports nothing.
  UpdateProgress();
}

// ---- progress and cancel ----

void FSProcessor::StartProgress(uint64_t total) {
  // sectors_written_ is not reset here, so the total must include what was counted earlier, as
  // Copy does with `before`.
  counted_sectors_ = total;
  progress_.Start(total, sector_size_);
}

void FSProcessor::UpdateProgress() { progress_.Update(sectors_written_); }

void FSProcessor::CheckCopiedSectorCount() const {
  // The match must be exact: sectors counted twice fail just as skipped ones do.
  if (sectors_written_ != counted_sectors_)
    ThrowInternalError(14, kSiteFile, "Internal error: number of copied sectors differs from counted");
}

void FSProcessor::SetChunkSize(uint32_t bytes) {
  const uint64_t block_bytes = uint64_t{sector_size_} * sectors_per_block_;
  // The zero test on block_bytes also keeps the remainder from dividing by zero.
  if (bytes == 0 || block_bytes == 0 || bytes % block_bytes != 0)
    ThrowInternalError(15, kSiteFile, "Internal error: invalid chunk size");
  // For example, 65536 bytes with blocks of 8 sectors of 512 bytes give 16 blocks per chunk.
  chunk_size_ = static_cast<uint32_t>(bytes / block_bytes);
}

// ---- copy helpers (reads into a snapshot) ----

void FSProcessor::CopyChunks(bool declare, uint64_t first_sector, uint32_t sectors_per_block, uint32_t block_count,
                             const Bitmap* used) {
  if (sectors_per_block == 0) ThrowInternalError(16, kSiteFile, "Internal error: invalid chunk size");
  if (declare) DeclareSnapshotLayout(true, static_cast<uint32_t>(first_sector), sectors_per_block, block_count, used);
  // With 512-byte sectors and 8 sectors per block this gives 4194304 / 512 / 8 = 1024 blocks per
  // read. A block larger than the buffer size would give 0, so the outer max keeps one block per
  // read; the inner one prevents division by a zero sector size.
  const uint32_t max_blocks = std::max<uint32_t>(1, GetMaxIoBufferSize() / std::max<uint32_t>(sector_size_, 1) /
                                                        sectors_per_block);
  uint32_t block = 0;
  while (block < block_count) {
    uint32_t run_start = block;
    if (used != nullptr) {
      run_start = used->FindNextSet(block, block_count);
      if (run_start == kBitNotFound) break;
    }
    uint32_t run_end = run_start + 1;
    // A run ends at a free block, at the size limit or at the end of the area. Used blocks 0, 1
    // and 5 give the runs [0, 2) and [5, 6).
    while (run_end < block_count && run_end - run_start < max_blocks && (used == nullptr || used->Test(run_end)))
      ++run_end;
    const uint32_t sectors = (run_end - run_start) * sectors_per_block;
    ReadSectors(first_sector + uint64_t{run_start} * sectors_per_block, sectors, nullptr);
    // ReadSectors does not count, unlike WriteSectors, so the copy adds its own sectors here.
    sectors_written_ += sectors;
    UpdateProgress();
    block = run_end;
  }
}

void FSProcessor::CopyBitmap(bool declare, uint64_t first_sector, uint32_t sectors_per_bit, const Bitmap& bitmap) {
  CopyChunks(declare, first_sector, sectors_per_bit, bitmap.End(), &bitmap);
}

// ---- snapshot requests ----

void FSProcessor::DeclareSnapshotLayout(bool prepare, uint32_t first_sector, uint32_t sectors_per_block,
                                        uint64_t block_count, const Bitmap* used) {
  if (disk_ == nullptr) throw SnapshotError(17, kSiteFile);
  if (prepare) {
    // Preparation has to succeed before a layout is declared; callers that have already prepared
    // pass false.
    Common::Error result = disk_->PrepareSnapshot(64);
    if (result.GetCode() != 0) throw SnapshotError(18, kSiteFile, result);
  }
  Common::Error result = disk_->DeclareSnapshotLayout(first_sector, sectors_per_block, block_count,
                                                      used != nullptr ? used->Data() : nullptr);
  if (result.GetCode() != 0) throw SnapshotError(19, kSiteFile, result);
}

void FSProcessor::DeclareSnapshotBitmap(bool prepare, uint32_t first_sector, uint32_t sectors_per_block,
                                        const Bitmap& used) {
  DeclareSnapshotLayout(prepare, first_sector, sectors_per_block, used.End(), &used);
}

uint64_t FSProcessor::GetSnapshotPosition() {
  if (disk_ == nullptr) throw SnapshotError(20, kSiteFile);
  Fdisk::SimpleDisk* owner = nullptr;
  uint64_t position = UINT64_MAX;
  Common::Error result = disk_->GetSnapshotPosition(owner, position);
  if (result.GetCode() != 0) throw SnapshotError(21, kSiteFile, result);
  // No owner means there is no position, and this must be tested before the comparison with disk_,
  // which would otherwise raise an error.
  if (owner == nullptr) return UINT64_MAX;
  if (owner != disk_) throw SnapshotError(22, kSiteFile);
  return position;
}

std::vector<uint64_t> FSProcessor::GetSnapshotData() {
  if (disk_ == nullptr) throw SnapshotError(23, kSiteFile);
  std::vector<uint64_t> values;
  Common::Error result = disk_->GetSnapshotData(values);
  if (result.GetCode() != 0) throw SnapshotError(24, kSiteFile, result);
  return values;
}

uint32_t FSProcessor::GetDiskGeometry() const {
  if (disk_ == nullptr) return 0;
  const Fdisk::Locus& locus = disk_->GetLocus();
  // Adding 1 turns the head number into a count of heads. Head 254 and sector 63 give 0x00FF003F.
  return uint32_t{locus.sector} | ((uint32_t{locus.head} + 1) << 16);
}

// ---- default operations ----

void FSProcessor::PrepareSnapshot() { Copy(); }

void FSProcessor::Copy() {
  Bitmap used;
  GetBitmap(used);
  // Sectors counted before this copy are added to both totals below, so that the closing check
  // still balances.
  const uint64_t before = sectors_written_;
  // Only a bitmap of length zero means "not known yet". One that has a length but no set bits
  // takes the other branch and reads nothing.
  if (used.End() == 0) {
    // No used-block bitmap yet: the whole block area.
    StartProgress(before + uint64_t{block_count_} * sectors_per_block_);
    CopyChunks(true, 0, sectors_per_block_, block_count_, nullptr);
  } else {
    // Bits beyond block_count_ are ignored. The same limit serves the count and the copy;
    // different limits would make the announced and copied sectors disagree.
    const uint32_t blocks = std::min<uint32_t>(used.End(), block_count_);
    StartProgress(before + uint64_t{used.CountSet(0, blocks)} * sectors_per_block_);
    CopyChunks(true, 0, sectors_per_block_, blocks, &used);
  }
  CheckCopiedSectorCount();
  // Runs last, once every block has been read and the count has been confirmed.
  ReadControlStructures(0, nullptr);
}

// The base refuses a null filter too, so only call this on a type that supports filtering.
void FSProcessor::SetFileFilter(const Bitmap*) {
  ThrowInternalError(25, kSiteFile, "Internal error: file filtering not supported");
}

void FSProcessor::ReplayJournal(const VolumeParameters*) {}

void FSProcessor::GetPartitionInformation(PartitionInformation& record) {
  // Must come first, since it would wipe the placement and figures filled in below.
  record.Clear();
  CopyPlacementTo(record);
  record.fs_type = GetFSType();
  record.free_blocks = free_blocks_;
  record.bad_blocks = bad_blocks_;
  record.block_count = block_count_;
  record.file_count = file_count_;
  record.directory_count = directory_count_;
  record.sectors_per_block = sectors_per_block_;
  record.file_bytes = file_bytes_;
  record.flags = flags_;
  std::memcpy(record.volume_id, volume_id_, sizeof(volume_id_));
  std::memcpy(record.label, label_, sizeof(label_));
}

void FSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  // NOTE: a record with 0 sectors per block (a corrupt stored record) would
  // make every block list an empty transfer: a copy that writes nothing yet succeeds.
  if (record.sector_size == 0 || record.fs_size == 0 || record.block_count == 0 || record.sectors_per_block == 0 ||
      record.bad_blocks > record.block_count || record.free_blocks > record.block_count - record.bad_blocks)
    ThrowInternalError(26, kSiteFile, "Internal error: invalid generic partition information");
  // A record that states its partition size must hold its file system.
  if (record.partition_size != 0 && record.fs_size > record.partition_size)
    ThrowInternalError(31, kSiteFile, "Internal error: invalid generic partition information");
  // A record without a partition size keeps the one from the placement.
  const uint64_t partition_size = record.partition_size != 0 ? record.partition_size : partition_size_;
  // Free and bad blocks were checked above to be no more than the block count, so this one test
  // makes all three narrowing casts below lossless.
  if (record.block_count > 0xFFFFFFFFull) throw LimitOf32Bit(27, kSiteFile);
  // Fields change only from here on, after every check, so a refused record leaves the processor
  // as it was.
  start_ = record.start;
  partition_size_ = partition_size;
  std::memcpy(special_sectors_, record.special_sectors, sizeof(special_sectors_));
  fs_size_ = record.fs_size;
  sector_size_ = record.sector_size;
  sectors_per_block_ = record.sectors_per_block;
  block_count_ = static_cast<uint32_t>(record.block_count);
  free_blocks_ = static_cast<uint32_t>(record.free_blocks);
  bad_blocks_ = static_cast<uint32_t>(record.bad_blocks);
  file_count_ = static_cast<uint32_t>(record.file_count);
  directory_count_ = static_cast<uint32_t>(record.directory_count);
  file_bytes_ = record.file_bytes;
  minimal_size_ = record.minimal_size;
  flags_ = record.flags;
  std::memcpy(volume_id_, record.volume_id, sizeof(volume_id_));
  std::memcpy(label_, record.label, sizeof(label_));
  // Forces a terminator in the last unit, so a stored label that fills the whole area cannot be
  // read past its end.
  label_[kLabelAreaUnits - 1] = 0;
}

void FSProcessor::SetParameters(const VolumeParameters*) { throw UnableToSetVolumeLabel(28, kSiteFile); }

// Calls the virtual GetBitmap, so a type that overrides only that one gets a matching backup
// bitmap.
void FSProcessor::GetBackupBitmap(Bitmap& bitmap) { GetBitmap(bitmap); }

void FSProcessor::GetRemappedBlocks(NumberArray& numbers) { numbers.Init(0, 0); }

std::unique_ptr<Fdisk::SimpleDisk> FSProcessor::CreateRemapDisk() { return nullptr; }

void FSProcessor::CalculateIncrementalHashes(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) {
  hashed.Reset(0);
  unchanged.Reset(0);
  digests.Reset(0, 1);
}

void FSProcessor::GetIncrementalBitmap(Bitmap& bitmap) { bitmap.Reset(0); }

uint64_t FSProcessor::GetBlockAreaStart() const { return 0; }

void FSProcessor::GetRegionBoundaries(NumberArray& numbers) {
  numbers.Init(1, 1);
  numbers.Set(0, 0);
}

FSProcessor* FSProcessor::Merge(FSProcessor*, const uint16_t*) { throw MergeImpossible(29, kSiteFile); }

bool FSProcessor::SetFileTraversal(FileTraversalCallback*, uint64_t, bool deferred) { return deferred; }

void FSProcessor::GetExcludedBitmap(Bitmap& bitmap) { bitmap.Reset(0); }

std::unique_ptr<ChunkEnumerator> FSProcessor::CreateChunkEnumerator(const Bitmap& used) {
  // chunk_size_ is passed as it stands and is 0 until SetChunkSize has run, so set the chunk size
  // before asking for an enumerator.
  return MakeDefaultChunkEnumerator(sector_size_, sectors_per_block_, chunk_size_, used);
}

void FSProcessor::EnableLegacyImageFormat() { throw UnsupportedImageVersion(30, kSiteFile); }

bool FSProcessor::SetExcludeSwapFiles(bool exclude) { return exclude; }

uint32_t FSProcessor::SetExcludeRange(uint32_t first, uint32_t) { return first; }

bool PartitionsOverlap(const FSProcessor& a, const FSProcessor& b) {
  // Compares disk objects, so two objects opened on the same device count as different disks.
  if (a.disk() != b.disk()) return false;
  // The ranges are half-open, so neighbours do not overlap: with a at [100, 150) and b starting at
  // 150, the last test asks whether 150 > 150 and answers false. The sizes are those of the file
  // systems, not of the partitions.
  if (a.start() >= b.start() + b.fs_size()) return false;
  return a.start() + a.fs_size() > b.start();
}

}  // namespace resizer
