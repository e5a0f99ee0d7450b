// The base of every file-system processor: placement, sector and block-list services, cancel and progress, and the virtual operations.
#pragma once

#include <orvik/error.h>
#include <orvik/simple_disk.h>

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/operation_cancel.h"
#include "engine/check_findings.h"
#include "engine/partition_information.h"
#include "engine/progress.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NumberArray;
class BackupFileInfo;

namespace resizer {

class ChunkEnumerator;

// The largest copy buffer in bytes (4 MiB), also the default size of a block
// cache; callers divide it by their unit.
constexpr uint32_t GetMaxIoBufferSize() { return 0x400000; }

// The current time in seconds since 1970, for time stamps of new file systems.
uint32_t GetCurrentTime();

// A caller's file-traversal callback (file-level backup). Visit gets each
// entry and answers: 0 select the entry (a directory is not entered), 1 select
// and enter, 2 select it and everything below without further calls, 3 leave
// it out, 4 enter and select only when something below is selected; any other
// value cancels the walk with Canceled.
class FileTraversalCallback {
 public:
  virtual ~FileTraversalCallback() = default;
  virtual int Visit(const BackupFileInfo* entry) = 0;
};

// ---------------------------------------------------------------------------
// FSProcessor
//
// One volume of one file-system type placed on one sector device. The
// operation driver (operation.h) creates processors through the type registry
// (fs_registry.h), places them with SetPlacement and calls their virtual
// operations; which ones, and in which order, the driver's option bits decide.
//
// Lifecycle: create -> SetPlacement -> ReadSuperblock [-> ReadControlStructures]
// (a source read from its disk), or SetPartitionInformation (a source taken
// from a stored record), or CalculateParameters (a destination) -> the
// requests of one operation -> destroy. A processor never deletes its disk.
//
// Failures are exceptions: Common::Error 0x70001 "Internal error: ..." for
// broken calling contracts, the classes of engine_errors.h for volume
// problems, 0x70003/0x70004 with the disk's error inside for I/O failures,
// SnapshotError for snapshot requests, Canceled for cancellation.
//
// Cancel and progress: the caller's cancel flag (an atomic boolean; null means
// none) is read after every successful transfer and raises Canceled (after the
// transfer has been counted). DisableCancel makes the rest of the operation
// uninterruptible. The flag lives in a cancel state (OperationCancel,
// operation_cancel.h): the processor's own, or one the operation shares
// between the source and the destination of a resize (ShareCancel). Writers announce their total with
// StartProgress and push the written-sector counter with UpdateProgress; the
// progress member turns it into at most 1001 reports to the caller's sink.
//
// Concurrency: used by one thread at a time, except that a threaded writer
// (block_writer.h) calls WriteSectors, WriteBlockList and UpdateProgress of a
// destination from its one worker while the operation's thread reads from the
// source; the destination's counter is changed by that one writer only.
//
// Snapshot copy (driver options 0x10 with 0x20): the driver calls
// PrepareSnapshot and nothing else in place of ReadControlStructures. The base
// PrepareSnapshot calls Copy; the base Copy declares the layout it copies to
// the disk's snapshot service, reads every used block without a buffer (the
// snapshot disk keeps them) with progress per run, then calls
// ReadControlStructures(0, nullptr). A processor that must check its metadata
// in the order the snapshot hands its blocks out overrides Copy (it then
// replaces both the copy and ReadControlStructures); one that declares its own
// layout overrides PrepareSnapshot and calls Copy from it.
//
// Fields are protected so that processors read and set them directly; each
// comment says what the field holds and who changes it.
// ---------------------------------------------------------------------------
class FSProcessor {
 public:
  FSProcessor();
  virtual ~FSProcessor();
  FSProcessor(const FSProcessor&) = delete;
  FSProcessor& operator=(const FSProcessor&) = delete;

  // ---- virtual operations (pure ones have no base behaviour) ----

  // The type id, which is the processor's index in the type registry.
  virtual uint32_t GetFSType() const = 0;
  // Reads and checks the superblock right after placement. Another type's
  // volume raises InvalidFileSystem (detection tries the next type); a volume
  // of this type that cannot be accepted raises ErrorInSuperblock. Sets the
  // figures it knows (sizes, block geometry and counts, label, id, minimal size).
  virtual void ReadSuperblock() = 0;
  // Reads and checks the allocation structures. `mode` is the driver's option
  // bits 0x1 and 0x2 (bit 0: quick read); `known` is a record already read
  // for this very volume (valid, same type) or null.
  virtual void ReadControlStructures(uint32_t mode, const PartitionInformation* known) = 0;
  // The snapshot copy (driver options 0x10 and 0x20, in place of
  // ReadControlStructures). Base: Copy().
  virtual void PrepareSnapshot();
  // Copies the volume into the disk's snapshot by reading it: GetBitmap (an
  // empty bitmap stands for the whole block area, so a processor whose bitmap
  // needs its control structures returns an empty one until they are read);
  // StartProgress with the sectors to read; CopyChunks with the prepare
  // request and the layout declared; CheckCopiedSectorCount; then
  // ReadControlStructures(0, nullptr). Reached through PrepareSnapshot.
  virtual void Copy();
  // Plans this destination: a copy or resize of `source` into this placement,
  // or (source null) a new empty file system that fills it. Sets the sizes and
  // block figures; FormatImpossible when the wishes cannot be met,
  // ResizeImpossible when the source cannot be copied here.
  virtual void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) = 0;
  // Copies `source` into this planned placement (sector services only).
  virtual void Resize(FSProcessor& source) = 0;
  // Writes a new empty file system as planned.
  virtual void Format() = 0;
  // Files to leave out of file-level work. Base: "Internal error: file filtering not supported".
  virtual void SetFileFilter(const Bitmap* filter);
  // Brings the volume to a consistent state at the end of an operation
  // (journal replay, boot-sector fix-up). Base: nothing.
  virtual void ReplayJournal(const VolumeParameters* parameters);
  // Fills `record`; base: the generic part (see CopyPlacementTo).
  virtual void GetPartitionInformation(PartitionInformation& record);
  // Whether the caller reads the minimal size from GetPartitionInformation
  // (default yes); a family whose minimal size costs more than its check
  // (JFS) leaves it 0 when not. Base: nothing.
  virtual void SetMinimalSizeWanted(bool wanted) { (void)wanted; }
  // Whether the control structures are read as the source of a resize or
  // copy (default no); a family whose walk notes what only a resize reads
  // (Ext's in-place notes) takes the notes then. Base: nothing.
  virtual void SetReadForResize(bool for_resize) { (void)for_resize; }
  // Takes the figures from `record` instead of the disk. Base: checks and
  // takes the generic part, with the placement's start, special sectors and
  // (when not 0) partition size; the disk, cancel flag and type stay as the
  // placement left them. Refused ("invalid generic partition information")
  // when the file-system size exceeds the partition size. The driver calls it
  // on a source opened from a stored record (0x40) or as raw space, never on
  // a destination: a destination that takes its figures from its source (a
  // copy that cannot resize) calls its own from CalculateParameters, with
  // the placement part of the record replaced by its own (CopyPlacementTo).
  virtual void SetPartitionInformation(const PartitionInformation& record);
  // Applies parameters to the existing volume (a new label). Base: UnableToSetVolumeLabel.
  virtual void SetParameters(const VolumeParameters* parameters);
  // One bit per block, set for every used block; bits beyond the bitmap's end count as free.
  virtual void GetBitmap(Bitmap& bitmap) = 0;
  // The used blocks as a backup must see them. Base: GetBitmap.
  virtual void GetBackupBitmap(Bitmap& bitmap);
  // The sector, counted from the volume start, where block 0 of GetBitmap
  // lies; what lies before it (FAT's reserved area, tables and fixed root)
  // is control structure, always used. Base: 0.
  virtual uint64_t GetBlockAreaStart() const;
  // Blocks a journal overlay replaces. Base: empties the array.
  virtual void GetRemappedBlocks(NumberArray& numbers);
  // A new disk presenting the volume with its journal replayed, or null. Caller owns it.
  virtual std::unique_ptr<Fdisk::SimpleDisk> CreateRemapDisk();
  // Incremental backup against an earlier backup of the same volume.
  //  `hashed` (in/out): one bit per inode (record) index. In: the records the
  //    earlier backup holds digests for (empty: none, a first backup). Out:
  //    the records `digests` now holds digests for, sized to the inode count.
  //  `digests` (in/out): one 16-byte MD5 per set bit of `hashed`, in ascending
  //    record order. In: the earlier backup's; out: this volume's, sized to
  //    set bits x 16 bytes, alignment 1.
  //  `unchanged` (out): emptied first; one bit per block. Ext sets the blocks
  //    of every record whose digest equals its earlier one, so the backup may
  //    take them from the earlier backup; NTFS and FAT set instead the
  //    clusters of the files whose digest is new or differs.
  // Base: empties both bitmaps and the digest buffer (alignment 1): nothing is
  // known to be unchanged.
  virtual void CalculateIncrementalHashes(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged);
  // The bitmap CalculateIncrementalHashes built, handed over. Base: empties it.
  virtual void GetIncrementalBitmap(Bitmap& bitmap);
  // Ascending start sectors of the volume's fixed regions. Base: one entry 0.
  virtual void GetRegionBoundaries(NumberArray& numbers);
  // A new processor presenting this volume with `second` merged into
  // `directory`. On success the result owns this processor and `second`.
  // Base: MergeImpossible.
  virtual FSProcessor* Merge(FSProcessor* second, const uint16_t* directory);
  // Keeps the callback and its context; walks the directory tree at once
  // unless `deferred`. Returns `deferred`. Base: nothing else.
  virtual bool SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred);
  // Blocks excluded from a backup. Base: empties the bitmap.
  virtual void GetExcludedBitmap(Bitmap& bitmap);
  // A new enumerator over `used` (caller owns it). Base: the default
  // enumerator from sector size, sectors per block and chunk size.
  virtual std::unique_ptr<ChunkEnumerator> CreateChunkEnumerator(const Bitmap& used);
  // Asks for the older image layout (before ReadSuperblock). Base: UnsupportedImageVersion.
  virtual void EnableLegacyImageFormat();
  // Returns `exclude`; processors that recognise swap or page files keep it.
  virtual bool SetExcludeSwapFiles(bool exclude);
  // Returns `first`; processors that support an excluded range keep both.
  virtual uint32_t SetExcludeRange(uint32_t first, uint32_t second);
  // The rule of the format that the UTF-8 `label` breaks, in words, or empty
  // when the volume can hold it as it is (never cut or replaced). Asked
  // before a label is written, by format and label. The base: UTF-8 of at
  // most 255 units without a 0 byte (label_rules.cpp).
  virtual std::string BrokenLabelRule(const std::string& label) const;

  // ---- placement ----

  // Gives the processor its disk (may be null: a plan only), sector size (0:
  // the disk's), start and size in sectors (both the partition and the
  // file-system size), cancel flag (null: none), progress sink and counter,
  // and special sectors (four absolute sectors, or null).
  void SetPlacement(Fdisk::SimpleDisk* disk, uint32_t sector_size, uint64_t start, uint64_t size,
                    const std::atomic<bool>* cancel, ProgressSink* sink, uint64_t* counter,
                    const uint64_t* special_sectors);
  // The placement part of a record: disk, sector size, start, partition size,
  // the file-system size in both size fields, the minimal size when below the
  // file-system size (else 0), special sectors, cancel flag (null when disabled).
  void CopyPlacementTo(PartitionInformation& record) const;

  // ---- sector services (sectors relative to the volume's start) ----

  // Bounds: sector + count must lie within the file-system size ("attempt to
  // read/write outside partition"); the buffer must be aligned to the sector
  // size ("unaligned read/write"); a null buffer is handed to the disk as is
  // (a snapshot disk reads without keeping the data).
  void ReadSectors(uint64_t sector, uint32_t count, void* buffer) const;
  void WriteSectors(uint64_t sector, uint32_t count, const void* buffer);
  // Copies `count` sectors to this volume's `sector` from `source`'s volume
  // sector `source_sector` (the same bytes, counted in the source's sectors)
  // inside the kernel, where both disks are files (FileDisk::CopyFrom).
  // Returns the sectors so copied, a multiple of `unit` (a block: the
  // sectors of a block copied in part are left to the caller, who writes
  // them again), counted as written (then cancel is polled as after a
  // write); fewer than `count`, 0 among them, where the disks cannot: the
  // caller reads and writes the rest. Bounds and errors as ReadSectors on
  // the source and WriteSectors here.
  uint32_t CopySectorsFrom(const FSProcessor& source, uint64_t source_sector, uint64_t sector, uint32_t count,
                           uint32_t unit = 1);
  // Whether CopySectorsFrom may copy anything at all: both disks are image
  // files and this one is writable with the in-kernel copy on.
  bool CanCopySectorsFrom(const FSProcessor& source) const;
  // Makes `count` sectors read as zeros (the disk's ZeroSectors); bounds,
  // errors and the written-sector counter as WriteSectors.
  void ZeroSectors(uint64_t sector, uint64_t count);
  // Whether the volume's sectors [sector, sector + count) are known to read
  // as zeros without reading them: a hole of the image file the volume lies
  // in. False whenever the disk cannot tell.
  bool SectorsAreHole(uint64_t sector, uint64_t count);
  // Whether ReadSectors may be called from several threads at once: true
  // when the disk is an image file or device opened by the engine, whose
  // reads share no state but what it guards itself.
  bool ReadsConcurrently() const;
  // Blocks in list order, each sectors-per-block sectors, one disk request per
  // run of consecutive block numbers. WriteBlockList ends with UpdateProgress.
  void ReadBlockList(const uint32_t* blocks, uint32_t count, void* buffer);
  void WriteBlockList(const uint32_t* blocks, uint32_t count, const void* buffer);

  // ---- progress and cancel ----

  // Announces the sectors the operation will write and starts the reporter.
  void StartProgress(uint64_t total);
  // Counts sectors as written that the disk already holds (a copy that
  // leaves unchanged blocks unwritten).
  void CountSectorsAsWritten(uint64_t count) { sectors_written_ += count; }
  // Hands the written-sector counter to the reporter.
  void UpdateProgress();
  // "Internal error: number of copied sectors differs from counted" unless
  // the sectors written equal the announced total.
  void CheckCopiedSectorCount() const;
  // Turns off the cancel state this processor polls (shared: for every
  // processor that shares it).
  void DisableCancel() { cancel_->Disable(); }
  bool CancelEnabled() const { return cancel_->Enabled(); }
  // Raises Canceled when the caller asked to stop (as after a transfer).
  void PollCancel() const { CheckCancel(); }
  // The cancel state this processor polls. It belongs to the operation, not
  // to the processor, so a reader of a const processor (the block mover's
  // source) may turn it off.
  OperationCancel& cancel_state() const { return *cancel_; }
  // Polls and turns off `state` (owned by the caller, which outlives the
  // sharing) in place of the processor's own until UnshareCancel, which takes
  // the shared state's flag back as its own (the gate stays behind).
  void ShareCancel(OperationCancel& state) { cancel_ = &state; }
  void UnshareCancel() {
    own_cancel_ = OperationCancel(cancel_->flag());
    cancel_ = &own_cancel_;
  }

  // ---- copy helpers ----

  // Blocks per chunk for enumeration: `bytes` must be a non-zero multiple of
  // the block size ("Internal error: invalid chunk size").
  void SetChunkSize(uint32_t bytes);
  // Reads `block_count` blocks of `sectors_per_block` sectors from
  // `first_sector` (the set bits of `used` only, when given) without a buffer,
  // so that a snapshot disk copies them; `declare` first makes the prepare
  // request and declares that layout to the snapshot. Each run read (at most
  // GetMaxIoBufferSize bytes) adds its sectors to the copied-sector counter
  // (sectors_written) and is followed by UpdateProgress: the caller announces
  // the total with StartProgress first.
  void CopyChunks(bool declare, uint64_t first_sector, uint32_t sectors_per_block, uint32_t block_count,
                  const Bitmap* used);
  // CopyChunks over the set bits of `bitmap`, each bit covering `sectors_per_bit` sectors.
  void CopyBitmap(bool declare, uint64_t first_sector, uint32_t sectors_per_bit, const Bitmap& bitmap);

  // ---- snapshot requests on the disk (SnapshotError on failure) ----

  void DeclareSnapshotLayout(bool prepare, uint32_t first_sector, uint32_t sectors_per_block,
                             uint64_t block_count, const Bitmap* used);
  void DeclareSnapshotBitmap(bool prepare, uint32_t first_sector, uint32_t sectors_per_block,
                             const Bitmap& used);
  // The snapshot's position; all ones when it has none. An owner other than
  // this processor's disk raises SnapshotError.
  uint64_t GetSnapshotPosition();
  // The snapshot's values (their meaning is the processor's).
  std::vector<uint64_t> GetSnapshotData();

  // Sectors per track in the low half and heads in the high half, the form
  // of the word at byte 24 of a FAT or NTFS boot sector.
  uint32_t GetDiskGeometry() const;

  // ---- read access for the driver and helpers ----
  Fdisk::SimpleDisk* disk() const { return disk_; }
  uint32_t sector_size() const { return sector_size_; }
  uint64_t start() const { return start_; }
  uint64_t partition_size() const { return partition_size_; }
  uint64_t fs_size() const { return fs_size_; }
  uint32_t sectors_per_block() const { return sectors_per_block_; }
  uint32_t block_count() const { return block_count_; }
  uint64_t sectors_written() const { return sectors_written_; }
  uint64_t counted_sectors() const { return counted_sectors_; }
  const uint64_t* special_sectors() const { return special_sectors_; }
  uint32_t free_blocks() const { return free_blocks_; }
  uint32_t bad_blocks() const { return bad_blocks_; }
  // The label area (UTF-16, kLabelAreaUnits units), the volume identifier
  // (kVolumeIdBytes bytes) and the totals of the last file-level walk.
  const uint16_t* label() const { return label_; }
  const uint8_t* volume_id() const { return volume_id_; }
  uint32_t file_count() const { return file_count_; }
  uint32_t directory_count() const { return directory_count_; }
  uint64_t file_bytes() const { return file_bytes_; }
  Progress& progress() { return progress_; }
  // What the last ReadControlStructures found and went on past (see
  // check_findings.h); the operation driver hands them to the caller.
  const CheckFindings& findings() const { return findings_; }

 protected:
  [[noreturn]] void ThrowCanceled() const;
  void CheckCancel() const {
    if (cancel_->Stop()) ThrowCanceled();
  }

  Fdisk::SimpleDisk* disk_ = nullptr;   // the disk object (null until placed)
  uint32_t sector_size_ = 0;
  uint64_t start_ = 0;                  // absolute first sector
  uint64_t partition_size_ = 1;         // sectors of the placement
  uint64_t fs_size_ = 1;                // sectors of the file system; bounds every transfer
  uint32_t free_blocks_ = 0;            // NTFS: free clusters
  uint32_t bad_blocks_ = 0;             // unusable blocks
  uint32_t sectors_per_block_ = 1;      // NTFS/FAT: sectors per cluster
  uint32_t block_count_ = 0;            // NTFS/FAT: clusters
  uint32_t flags_ = 0;                  // the processor's flags word (see PartitionInformation::flags)
  uint64_t sectors_written_ = 0;        // copied-sector counter, raised by WriteSectors and CopyChunks
  uint16_t label_[kLabelAreaUnits] = {};  // the 512-byte label / volume-name area
  uint8_t volume_id_[kVolumeIdBytes] = {};
  uint32_t file_count_ = 0;             // regular files met by a file-level walk
  uint32_t directory_count_ = 1;        // the root counts as one
  uint64_t file_bytes_ = 0;             // total size of regular files ("data total")
  uint64_t minimal_size_ = 0;           // sectors from start to the end of the last used block
  uint64_t special_sectors_[kSpecialSectorCount] = {};  // the placement's extra record
  uint32_t chunk_size_ = 0;             // blocks per chunk (0 until SetChunkSize)
  uint32_t legacy_chunk_size_ = 0;      // bytes, legacy image format only
  uint64_t counted_sectors_ = 0;        // announced total ("progress total")
  OperationCancel own_cancel_;                // the placement's flag (null: not cancellable)
  OperationCancel* cancel_ = &own_cancel_;     // polled: own_cancel_ or the operation's shared state
  Progress progress_;
  CheckFindings findings_;              // filled by the check visitors of ReadControlStructures
};

// True when the two processors lie on the same disk object and their ranges
// [start, start + file-system size) intersect.
bool PartitionsOverlap(const FSProcessor& a, const FSProcessor& b);

}  // namespace resizer
