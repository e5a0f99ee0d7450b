// The operation driver: opens, detects, merges and creates processors and calls their operations in the order the option bits select.
#include "engine/operation.h"

#include "engine/file_disk.h"

#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/number_array.h"

#include <cstring>
#include <exception>
#include <new>

namespace resizer {

namespace {

// Goes with a number that differs at each raise in this file, 1 to 14, so the pair pins down the
// spot; a new raise needs a number not used yet.
constexpr unsigned kSiteFile = 0x31000005;

// True only when every one of `bits` is set, while HasAny is content with one. The snapshot test
// needs Has: kOptReadControl alone must still take the ordinary read.
bool Has(uint32_t options, uint32_t bits) { return (options & bits) == bits; }
bool HasAny(uint32_t options, uint32_t bits) { return (options & bits) != 0; }
bool IsPlain(uint32_t options) { return (options & kOptNotPlainMask) == 0; }


}  // namespace

// The placement and the legacy switch come before ReadSuperblock, because the read depends on
// where the volume lies and how it is laid out. On a raise the unique_ptr frees the half-opened
// processor, so a caller can go straight on to the next type.
std::unique_ptr<FSProcessor> CreateProcessorForDrive(uint32_t options, PartitionInformation& record,
                                                     uint32_t type_id) {
  if (record.partition_size == 0) throw InvalidPartitionSize(1, kSiteFile);
  std::unique_ptr<FSProcessor> p = CreateProcessor(type_id);
  p->SetPlacement(record.disk, record.sector_size, record.start, record.partition_size, record.cancel, nullptr,
                  nullptr, record.special_sectors);
  if (HasAny(options, kOptLegacyImage)) p->EnableLegacyImageFormat();
  try {
    p->ReadSuperblock();
  } catch (ErrorInSuperblock& e) {
    // The exception is caught by reference and rethrown with a bare throw, so the type stored here
    // travels on in the same object; OpenProcessor reads it back to fill the output record.
    e.SetFSType(p->GetFSType());
    throw;
  }
  return p;
}

// Tries the stated type first, then the other candidates in rising id order; the first whose
// superblock reads wins. Only InvalidFileSystem moves the search on, any other error leaves at
// once. With stated type 2 and candidates 0x16 (ids 1, 2, 4), bit 2 is cleared, leaving 0x12, and
// the order is 2, 1, 4, provided all have factories and none is ruled out.
std::unique_ptr<FSProcessor> DetectProcessor(uint32_t options, PartitionInformation& record) {
  const uint32_t stated = record.fs_type;
  // The mask keeps bits 1 to 16; bit 0 is dropped because type 0 is the fallback at the end, not a
  // candidate.
  uint32_t candidates = record.candidate_types & 0x1FFFEu;
  if (candidates != 0) {
    // Clearing the stated type keeps it from being tried twice. The bound matters because shifting
    // a 32-bit value by 32 or more is undefined.
    if (stated < 32) candidates &= ~(1u << stated);
    for (uint32_t id = 1; id < kFSTypeCount; ++id)
      if (FSTypeRegistry::Instance().Factory(id) == nullptr) candidates &= ~(1u << id);
  }
  // With nothing else to try, the stated type is opened without asking RulesOut, and its own
  // InvalidFileSystem reaches the caller.
  if (candidates == 0) return CreateProcessorForDrive(options, record, stated);
  // NOTE: a type whose quick test rules the area out would only have thrown
  // InvalidFileSystem here; it is passed over without building its processor.
  const FSTypeRegistry& registry = FSTypeRegistry::Instance();
  if (stated != 0 && !registry.RulesOut(stated, record)) {
    try {
      return CreateProcessorForDrive(options, record, stated);
    } catch (InvalidFileSystem&) {
    }
  }
  for (uint32_t id = 1; id < kFSTypeCount; ++id) {
    if ((candidates & (1u << id)) == 0 || registry.RulesOut(id, record)) continue;
    try {
      return CreateProcessorForDrive(options, record, id);
    } catch (InvalidFileSystem&) {
    }
  }
  // A stated type that nothing confirmed is an error; only a record that stated no type falls back
  // to kFSNone.
  if (stated != 0) throw InvalidFileSystem(2, kSiteFile);
  return CreateProcessorForDrive(options, record, kFSNone);
}

// Opens one source. kOptOpenFromDisk wins when both open bits are set; with neither the result is
// null, which RunOperation has to check. Filter, resize flag and exclusions are set before the
// control structures are read, so that the read can take them into account.
std::unique_ptr<FSProcessor> OpenProcessor(uint32_t options, PartitionInformation& record, const Bitmap* filter,
                                           PartitionInformation* output, const VolumeParameters* parameters,
                                           bool exclude_swap_files, uint32_t exclude_first,
                                           uint32_t exclude_second) {
  std::unique_ptr<FSProcessor> p;
  if (HasAny(options, kOptOpenFromDisk)) {
    const bool plain = IsPlain(options);
    try {
      // A destination whose parameters name no file system treats the source as raw space, so
      // detection is skipped and the record's figures are handed to the processor as they are.
      if (HasAny(options, kOptDestination) && parameters != nullptr && parameters->fs_type == kFSNone) {
        p = CreateProcessorForDrive(options, record, kFSNone);
        p->SetPartitionInformation(record);
      } else {
        p = DetectProcessor(options, record);
      }
    } catch (ErrorInSuperblock& e) {
      // The type that failed is still reported, so the output record of a failed plain open can
      // say which file system was recognised.
      if (plain && output != nullptr) output->fs_type = e.GetFSType();
      throw;
    }
    if (HasAny(options, kOptFileFilter)) p->SetFileFilter(filter);
    if (HasAny(options, kOptResize)) p->SetReadForResize(true);
    // The record's stored figures count as known only if it was valid and the type found now is
    // the one it names. Only then are they copied to the output and offered to
    // ReadControlStructures as a starting point.
    const bool same_type = record.valid && record.fs_type == p->GetFSType();
    if (plain && output != nullptr) {
      // When the output is the record itself, the figures are already in place and nothing is
      // copied.
      if (same_type && output != &record)
        *output = record;
      else if (!same_type)
        p->GetPartitionInformation(*output);
    }
    if (HasAny(options, kOptBackupData | kOptIncremental)) {
      p->SetExcludeSwapFiles(exclude_swap_files);
      p->SetExcludeRange(exclude_first, exclude_second);
    }
    if (HasAny(options, kOptQuickRead | kOptReadControl)) {
      if (Has(options, kOptReadControl | kOptSnapshot)) {
        // The snapshot copy reads the volume: it reports to the parameters'
        // progress sink when one is given.
        if (parameters != nullptr && parameters->progress_sink != nullptr)
          p->progress().SetCallback(parameters->progress_sink, parameters->progress_counter);
        p->PrepareSnapshot();
      } else
        p->ReadControlStructures(options & kOptReadModeMask, same_type ? &record : nullptr);
    }
    // Asked again because reading the control structures can change the figures; valid is set only
    // when kOptReadControl asked for that read, not for kOptQuickRead alone.
    if (plain && output != nullptr) {
      p->GetPartitionInformation(*output);
      if (HasAny(options, kOptReadControl)) output->valid = true;
    }
    return p;
  }
  if (HasAny(options, kOptOpenFromRecord)) {
    if (parameters != nullptr && parameters->fs_type == kFSNone) {
      p = CreateProcessor(kFSNone);
    } else {
      // A record that carries an error from an earlier run cannot feed a destination.
      if (HasAny(options, kOptDestination) && record.error.GetCode() != 0) throw ResizeImpossible(3, kSiteFile);
      p = CreateProcessor(record.fs_type);
    }
    // Replaying the journal works on the volume, so the processor needs its disk; the other uses
    // of a stored record get no placement from here.
    if (HasAny(options, kOptReplayJournal))
      p->SetPlacement(record.disk, record.sector_size, record.start, record.partition_size, record.cancel, nullptr,
                      nullptr, nullptr);
    p->SetPartitionInformation(record);
    if (HasAny(options, kOptFileFilter)) p->SetFileFilter(filter);
    return p;
  }
  return nullptr;
}

// Runs the steps in a fixed order on one source processor, p, and at most one destination, d. p
// stays null when no open bit is set, which a format alone allows, so each step that uses p tests
// it or raises.
void RunOperation(OperationSettings& s) {
  const uint32_t options = s.options;
  if (HasAny(options, kOptOpenFromDisk | kOptReplayJournal) && (s.source == nullptr || s.source->disk == nullptr))
    ThrowInternalError(4, kSiteFile, "Internal error: source drive not specified");

  std::unique_ptr<FSProcessor> p;
  if (HasAny(options, kOptMerge)) {
    const uint16_t* name = nullptr;
    if (HasAny(options, kOptResize)) {
      name = s.parameters != nullptr ? s.parameters->merge_directory : nullptr;
      if (name == nullptr || name[0] == 0)
        ThrowInternalError(5, kSiteFile, "Internal error: merge directory name not specified");
    }
    if (s.source == nullptr || s.second_source == nullptr)
      ThrowInternalError(6, kSiteFile, "Internal error: source drive not specified");
    // Filter and output are null here: neither source of a merge may write the caller's output
    // record.
    std::unique_ptr<FSProcessor> a = OpenProcessor(options, *s.source, nullptr, nullptr, s.parameters, false, 0, 0);
    std::unique_ptr<FSProcessor> b =
        OpenProcessor(options, *s.second_source, nullptr, nullptr, s.parameters, false, 0, 0);
    if (a == nullptr || b == nullptr) ThrowInternalError(7, kSiteFile, "Internal error: source drive not specified");
    // The two unique_ptrs keep ownership until Merge has returned, so a Merge that raises still
    // frees both sources. Releasing them earlier would leak them, and not releasing them
    // afterwards would delete them twice.
    FSProcessor* merged = a->Merge(b.get(), name);
    // The merged processor owns both sources now.
    a.release();
    b.release();
    p.reset(merged);
  } else if (s.source != nullptr) {
    p = OpenProcessor(options, *s.source, s.filter, s.output, s.parameters, s.exclude_swap_files, s.exclude_first,
                      s.exclude_second);
  }

  if (p != nullptr) {
    if (HasAny(options, kOptBackupData) && s.remapped != nullptr) p->GetRemappedBlocks(*s.remapped);
    if (HasAny(options, kOptRemapDisk) && s.remap_disk != nullptr) *s.remap_disk = p->CreateRemapDisk();
    if (HasAny(options, kOptChunkSize)) p->SetChunkSize(s.chunk_size);
    if (HasAny(options, kOptTraversal))
      p->SetFileTraversal(s.traversal_callback, s.traversal_context, HasAny(options, kOptIncremental));
    if (HasAny(options, kOptIncremental)) {
      // The calls below take references, so every result the caller did not ask for goes to a
      // scratch object that dies with this block.
      Bitmap scratch_hashed, scratch_unchanged, scratch_incremental;
      AlignedBuffer scratch_digests;
      p->CalculateIncrementalHashes(s.incremental_hashed ? *s.incremental_hashed : scratch_hashed,
                                    s.incremental_digests ? *s.incremental_digests : scratch_digests,
                                    s.incremental_unchanged ? *s.incremental_unchanged : scratch_unchanged);
      p->GetIncrementalBitmap(s.incremental ? *s.incremental : scratch_incremental);
      Bitmap local_used;
      // The chunk enumerator is built from the caller's used bitmap as it stands at this point,
      // before the kOptBackupData step, unless the traversal excluded something; then a freshly
      // computed bitmap takes its place.
      Bitmap* u = s.used;
      if (HasAny(options, kOptTraversal)) {
        Bitmap scratch_filter;
        // The caller's filter bitmap doubles as the output here: GetExcludedBitmap is given that
        // object, not a copy.
        Bitmap& excluded = s.filter ? *s.filter : scratch_filter;
        p->GetExcludedBitmap(excluded);
        if (excluded.End() != 0) {
          if (HasAny(options, kOptChunkSize)) {
            p->GetBitmap(local_used);
            u = &local_used;
          } else if (s.used != nullptr) {
            p->GetBitmap(*s.used);
          }
        }
      }
      if (HasAny(options, kOptChunkSize) && s.enumerator != nullptr) {
        Bitmap empty;
        *s.enumerator = p->CreateChunkEnumerator(u != nullptr ? *u : empty);
      }
    }
    if (HasAny(options, kOptBackupData)) {
      Bitmap scratch;
      Bitmap& used = s.used ? *s.used : scratch;
      if (HasAny(options, kOptSnapshot))
        p->GetBackupBitmap(used);
      else
        p->GetBitmap(used);
      if (s.regions != nullptr) p->GetRegionBoundaries(*s.regions);
    }
    if (HasAny(options, kOptSetParameters)) {
      // Only what SetParameters itself wrote counts: a snapshot copy before it
      // counted the sectors it read.
      const uint64_t written_before = p->sectors_written();
      try {
        p->SetParameters(s.parameters);
      } catch (...) {
        // The flag is only ever raised, never cleared, so the caller must set it to false before
        // the run.
        if (p->sectors_written() != written_before && s.modified != nullptr) *s.modified = true;
        throw;
      }
      // The figures go through a local record so that only the label reaches the output; its other
      // fields keep their values.
      PartitionInformation local;
      p->GetPartitionInformation(local);
      if (s.output != nullptr) std::memcpy(s.output->label, local.label, sizeof(local.label));
    }
  }

  if (HasAny(options, kOptDestination)) {
    // NOTE: only a family whose copy declares it leaves the files outside a
    // file filter out of the destination's metadata; any other would write a
    // volume that names files whose data it never copied.
    if (HasAny(options, kOptResize) && HasAny(options, kOptFileFilter) && p != nullptr &&
        !CapabilitiesOf(p->GetFSType()).copy_filters_files)
      throw ResizeImpossible(14, kSiteFile);
    if (s.parameters == nullptr) ThrowInternalError(8, kSiteFile, "Internal error: destination drive not specified");
    if (s.output == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: destination drive not specified");
    std::unique_ptr<FSProcessor> d = CreateProcessor(s.parameters->fs_type);
    PartitionInformation& out = *s.output;
    if (HasAny(options, kOptFormat | kOptResize)) {
      if (out.disk == nullptr) ThrowInternalError(10, kSiteFile, "Internal error: destination drive not specified");
      // A resize listens to the source's cancel flag, so both sides can follow one flag; a format
      // alone has no such partner and uses the output record's own.
      const std::atomic<bool>* cancel =
          HasAny(options, kOptResize) ? (s.source != nullptr ? s.source->cancel : nullptr) : out.cancel;
      d->SetPlacement(out.disk, out.sector_size, out.start, out.partition_size, cancel, s.parameters->progress_sink,
                      s.parameters->progress_counter, nullptr);
    } else {
      // Without format or resize the destination is only planned: it gets a size and a sector size
      // but no disk.
      d->SetPlacement(nullptr, out.sector_size, 0, out.partition_size, nullptr, nullptr, nullptr, nullptr);
    }
    // p may be null here, as in a plain format; the plan then rests on the parameters alone.
    d->CalculateParameters(s.parameters, p.get());
    if (HasAny(options, kOptFormat)) d->Format();
    if (HasAny(options, kOptResize)) {
      if (p == nullptr) ThrowInternalError(11, kSiteFile, "Internal error: source drive not specified");
      // NOTE: a destination that overlaps its source on the same disk is
      // never cancelled half-way: an interrupted move destroys the volume.
      // Until its first write nothing is overwritten, so on a disk that
      // passes its writes through a gate the caller's flag holds till then.
      // The source and the destination of the run poll one cancel state,
      // which the operation owns: the block mover turning cancel off before
      // it writes over old blocks turns it off on both sides at once. (A
      // source placed with another flag, or none, keeps its own state.)
      const std::atomic<bool>* cancel = s.source != nullptr ? s.source->cancel : nullptr;
      CancelGate gate(cancel);
      OperationCancel shared(cancel);
      // Sharing needs both processors to hold the very flag the source record names. A source
      // opened from its record without kOptReplayJournal was given no placement, so with a
      // non-null flag the two sides normally stay separate.
      const bool share = p->cancel_state().flag() == cancel && d->cancel_state().flag() == cancel;
      if (share) {
        p->ShareCancel(shared);
        d->ShareCancel(shared);
      }
      // Applies a change once when the state is shared and to each side when it is not, so no step
      // has to know which case holds.
      auto each = [&](auto&& f) {
        f(p->cancel_state());
        if (!share) f(d->cancel_state());
      };
      FileDisk* gated = nullptr;
      if (PartitionsOverlap(*d, *p)) {
        // The cast gives null for any disk that is not a FileDisk. Without a gate, or without a
        // flag to watch, cancel is turned off before the first write instead.
        gated = dynamic_cast<FileDisk*>(d->disk());
        if (gated != nullptr && cancel != nullptr) {
          gated->SetWriteGate(&gate);
          each([&](OperationCancel& c) { c.SetGate(&gate); });
        } else {
          // Null also tells the cleanup below that no gate was installed.
          gated = nullptr;
          each([](OperationCancel& c) { c.Disable(); });
        }
      }
      // gate and shared are locals of this block, while the processors and the disk live on. Both
      // the failing and the normal path must run this, and take the gate off the disk, before the
      // block ends, or pointers to dead objects would remain.
      auto unshare = [&]() {
        each([](OperationCancel& c) { c.SetGate(nullptr); });
        if (!share) return;
        p->UnshareCancel();
        d->UnshareCancel();
      };
      try {
        d->Resize(*p);
      } catch (...) {
        if (gated != nullptr) gated->SetWriteGate(nullptr);
        unshare();
        if (d->sectors_written() != 0 && s.modified != nullptr) *s.modified = true;
        throw;
      }
      if (gated != nullptr) {
        gated->SetWriteGate(nullptr);
        // Past its first write the move ignored the flag.
        each([](OperationCancel& c) { c.Disable(); });
      }
      unshare();
    }
    // Read before the output is filled, so the answer is right even when source and output are the
    // same record.
    const bool source_valid = s.source != nullptr && s.source->valid;
    d->GetPartitionInformation(out);
    out.valid = HasAny(options, kOptOpenFromRecord) ? source_valid : true;
  }

  if (HasAny(options, kOptReplayJournal) && p != nullptr) p->ReplayJournal(s.parameters);
}

// The order of the handlers matters: std::bad_alloc derives from std::exception and would be
// reported as an internal error if it came second. The result is a plain Common::Error, so
// whatever a derived error adds, such as a file system type, is lost here.
Common::Error RunGuarded(const std::function<void()>& run) {
  NewHandlerGuard guard;
  try {
    run();
  } catch (const Common::Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    // An allocation that failed past the guard (another new-handler took over).
    return NotEnoughMemory(12, kSiteFile);
  } catch (const std::exception&) {
    return Common::Error(13, kSiteFile, kInternalError, "Internal error: unexpected exception");
  }
  return Common::Error();
}

Common::Error RunOperationGuarded(OperationSettings& settings) {
  return RunGuarded([&] { RunOperation(settings); });
}

Common::Error RunOperationGuarded(uint32_t options, const VolumeParameters* parameters, PartitionInformation* source,
                                  PartitionInformation* second_source, PartitionInformation* output,
                                  bool* modified) {
  OperationSettings settings;
  settings.options = options;
  settings.parameters = parameters;
  settings.source = source;
  settings.second_source = second_source;
  settings.output = output;
  settings.modified = modified;
  return RunOperationGuarded(settings);
}

// The run writes into a local record, and only the end of this method copies it over the caller's.
// That is what lets a cancelled run return with no write-back.
Common::Error RunDiskOperation(uint32_t options, PartitionInformation& record) {
  PartitionInformation local;
  local.disk = record.disk;
  local.start = record.start;
  local.partition_size = record.partition_size;
  local.fs_size = record.partition_size;
  local.fs_size2 = record.partition_size;
  local.sectors_per_block = 1;
  // A record without a disk must not crash here; RunOperation raises the error for it when the
  // options need a disk.
  local.sector_size = record.disk != nullptr ? record.disk->GetSectorSize() : 0;
  local.cancel = record.cancel;
  Common::Error result = RunOperationGuarded(options, nullptr, &record, nullptr, &local, nullptr);
  if (result.GetCode() == kCanceledCode) return result;
  if (result.GetCode() != 0) {
    // Other fields the driver filled before failing are kept, such as the type reported for a
    // damaged superblock.
    local.candidate_types = 0;
    local.valid = false;
    local.error = result;
  }
  // The local record never received this value, so it is carried over before the assignment
  // replaces the whole record.
  local.caller_value = record.caller_value;
  record = local;
  return result;
}

// kOptOpenFromDisk alone is a plain open, so the figures reach the record, but no control
// structures are read; valid ends up set only if the record was already valid for the type found.
Common::Error DetectFileSystem(PartitionInformation& record) { return RunDiskOperation(kOptOpenFromDisk, record); }

}  // namespace resizer
