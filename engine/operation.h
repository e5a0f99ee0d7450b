// The operation driver: one engine operation run from a settings record, with every engine error turned into a result.
#pragma once

#include <orvik/error.h>

#include "engine/new_handler_guard.h"
#include "engine/partition_information.h"

#include <cstdint>
#include <functional>
#include <memory>

class AlignedBuffer;
class Bitmap;
class NumberArray;

namespace Fdisk {
class SimpleDisk;
}

namespace resizer {

class ChunkEnumerator;
class FSProcessor;
class FileTraversalCallback;

// Option bits of an operation.
enum OperationOption : uint32_t {
  kOptQuickRead = 0x1,            // with kOptReadControl2: the mode given to ReadControlStructures
  kOptReadMode2 = 0x2,
  kOptReadModeMask = 0x3,
  kOptOpenFromDisk = 0x8,         // open the source from its disk (detection)
  kOptReadControl = 0x10,         // read the source's control structures, output valid
  kOptSnapshot = 0x20,            // with 0x10: PrepareSnapshot (the snapshot copy); with 0x2000: backup bitmap
  kOptOpenFromRecord = 0x40,      // open the source from its stored record
  kOptSetParameters = 0x80,       // SetParameters on the source, label copied out
  kOptDestination = 0x100,        // create and plan a destination of the parameters' type
  kOptFormat = 0x200,
  kOptResize = 0x400,             // copy or resize the source into the destination
  kOptMerge = 0x800,
  kOptReplayJournal = 0x1000,     // on the source, last
  kOptBackupData = 0x2000,        // remapped blocks, used (or backup) bitmap, region boundaries
  kOptIncremental = 0x4000,
  kOptTraversal = 0x8000,
  kOptFileFilter = 0x10000,
  kOptChunkSize = 0x20000,
  kOptLegacyImage = 0x40000,
  kOptRemapDisk = 0x80000,
  // A source opened from its disk is "plain" when none of these is set; only
  // a plain open writes the source's figures into the output record.
  kOptNotPlainMask = 0x8D180,
};

// One run of the driver. Zero-initialised; the records it points to belong
// to the caller. A chunk enumerator or remap disk handed out becomes the caller's.
struct OperationSettings {
  uint32_t options = 0;
  const VolumeParameters* parameters = nullptr;
  PartitionInformation* source = nullptr;
  PartitionInformation* second_source = nullptr;  // merged in
  PartitionInformation* output = nullptr;         // results; for a destination also its placement
  bool* modified = nullptr;       // set when a failing step had already written to a volume
  NumberArray* regions = nullptr;
  Bitmap* used = nullptr;
  NumberArray* remapped = nullptr;
  // CalculateIncrementalHashes: per-record hash bitmap (in/out), digests
  // (in/out), unchanged-blocks bitmap (out); see fs_processor.h.
  Bitmap* incremental_hashed = nullptr;
  AlignedBuffer* incremental_digests = nullptr;
  Bitmap* incremental_unchanged = nullptr;
  Bitmap* incremental = nullptr;
  FileTraversalCallback* traversal_callback = nullptr;
  Bitmap* filter = nullptr;       // file filter in, excluded bitmap out
  bool exclude_swap_files = false;
  uint32_t exclude_first = 0;
  uint32_t exclude_second = 0;
  uint64_t traversal_context = 0;
  uint32_t chunk_size = 0;        // bytes
  std::unique_ptr<ChunkEnumerator>* enumerator = nullptr;
  std::unique_ptr<Fdisk::SimpleDisk>* remap_disk = nullptr;
};

// The driver proper; raises on failure. The source processor P and the
// destination D see these calls, in this order:
//  1. open P: from its disk (0x8: detection = for each candidate type id 1..16
//     create, SetPlacement, [EnableLegacyImageFormat with 0x40000],
//     ReadSuperblock; InvalidFileSystem moves on, ErrorInSuperblock ends it and
//     gets P's type id; none accepts: type 0), or as raw space (0x8 with 0x100
//     and parameters of type 0: SetPartitionInformation), or from a stored
//     record (0x40: SetPartitionInformation, placed first with 0x1000);
//     then [SetFileFilter 0x10000], plain open: GetPartitionInformation,
//     [SetExcludeSwapFiles, SetExcludeRange with 0x2000/0x4000],
//     [PrepareSnapshot with 0x10|0x20, else ReadControlStructures(options & 3,
//     known record or null) with 0x1 or 0x10], plain open: GetPartitionInformation;
//     PrepareSnapshot is the snapshot copy: its base calls Copy, which reads
//     the volume into the snapshot and then calls ReadControlStructures(0, null)
//     (processors that check metadata in snapshot order override Copy); the
//     progress of that copy goes to the parameters' sink when one is given;
//     with 0x800 both sources are opened so and P = first->Merge(second, name);
//  2. GetRemappedBlocks (0x2000), CreateRemapDisk (0x80000), SetChunkSize (0x20000),
//     SetFileTraversal (0x8000; deferred with 0x4000);
//  3. 0x4000: CalculateIncrementalHashes, GetIncrementalBitmap, [GetExcludedBitmap
//     and GetBitmap again when it excludes something, with 0x8000],
//     [CreateChunkEnumerator with 0x20000];
//  4. 0x2000: GetBackupBitmap (with 0x20) or GetBitmap, GetRegionBoundaries;
//  5. 0x80: SetParameters, then GetPartitionInformation (the label is copied out);
//  6. 0x100: D = CreateProcessor(parameters' type), SetPlacement (the output
//     record's place; no disk without 0x200/0x400), CalculateParameters(parameters,
//     P or null) (no SetPartitionInformation on D: a destination plans from
//     the parameters and P alone), [Format 0x200], [Resize(P) 0x400; DisableCancel on both first
//     when D overlaps P on one disk], GetPartitionInformation(output), destroy D;
//  7. 0x1000: P's ReplayJournal(parameters); destroy P.
void RunOperation(OperationSettings& settings);

// Fills a settings record with these six values (the rest zero), runs it
// under the allocation guard and returns the error (empty on success).
Common::Error RunOperationGuarded(uint32_t options, const VolumeParameters* parameters,
                                  PartitionInformation* source, PartitionInformation* second_source,
                                  PartitionInformation* output, bool* modified);
// Runs `settings` under the allocation guard; returns the error.
Common::Error RunOperationGuarded(OperationSettings& settings);

// Runs `run` under the allocation guard and returns what it raised as a
// value: a Common::Error as it is, a std::bad_alloc as NotEnoughMemory, any
// other std::exception as an internal error; empty on success.
Common::Error RunGuarded(const std::function<void()>& run);

// The disk-operation entry. `record` gives disk, start, partition size,
// cancel flag, type and candidate types. On success or failure the outcome is
// written back into `record` (a failure: error stored, candidate types 0,
// valid clear), keeping its caller value; after a cancellation the record is
// left exactly as it was.
Common::Error RunDiskOperation(uint32_t options, PartitionInformation& record);

// RunDiskOperation with kOptOpenFromDisk alone.
Common::Error DetectFileSystem(PartitionInformation& record);

// Building blocks of RunOperation, exposed for the processors' own tests.
std::unique_ptr<FSProcessor> OpenProcessor(uint32_t options, PartitionInformation& record, const Bitmap* filter,
                                           PartitionInformation* output, const VolumeParameters* parameters,
                                           bool exclude_swap_files, uint32_t exclude_first,
                                           uint32_t exclude_second);
std::unique_ptr<FSProcessor> DetectProcessor(uint32_t options, PartitionInformation& record);
std::unique_ptr<FSProcessor> CreateProcessorForDrive(uint32_t options, PartitionInformation& record,
                                                     uint32_t type_id);


}  // namespace resizer
