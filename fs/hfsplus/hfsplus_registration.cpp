// Registration of the HFS+ and HFSX processors in the file-system type registry, with their capability records.
#include "engine/fs_registry.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsx_processor.h"

namespace resizer {

namespace {

FSProcessor* MakeHFSPlusProcessor() { return new HFSPlusProcessor(); }

FSProcessor* MakeHFSXProcessor() { return new HFSXProcessor(); }

const char* const kHfsPlusNames[] = {"hfsplus"};
const char* const kHfsxNames[] = {"hfsx"};
// HFS+ and HFSX are variants of one family, each told by its own signature.
const FSSignature kHfsSignatures[] = {{"hfsplus", 0x400, "H+\x00\x04", 4}, {"hfsx", 0x400, "HX\x00\x05", 4}};

}  // namespace

// The check walks every tree and fork and rebuilds the used-block bitmap;
// a new volume can be formatted.
void RegisterHFSPlusProcessor() {
  FSCapabilities c = FamilyRecord("hfsplus", "HFS+", "hfsplus", kHfsPlusNames, kHfsSignatures, RecordArea::kHfsPlus);
  c.formats = true;
  // A copy lays the volume out anew onto other storage of any size its data
  // fits; its plan runs the full check on the source itself (the used
  // blocks come from that walk), so the driver need not read it first.
  c.resizes = true;
  c.excludes_swap_files = true;  // the files under /private/var/vm
  c.quick_read_figures = true;   // the tree headers and the allocation file
  // `orvik replay` writes the journal home through the processor's own step.
  c.replays_journal = true;
  c.journal_replay = JournalReplay::kOwnStep;
  FSTypeRegistry::Instance().Register(kFSHFSPlus, &MakeHFSPlusProcessor, c);
}

// HFSX: the HFS+ processor's work with its own signature and catalog order.
void RegisterHFSXProcessor() {
  FSCapabilities c = FamilyRecord("hfsplus", "HFS+", "hfsx", kHfsxNames, kHfsSignatures, RecordArea::kHfsPlus);
  c.formats = true;
  c.resizes = true;
  c.excludes_swap_files = true;
  c.quick_read_figures = true;
  c.replays_journal = true;
  c.journal_replay = JournalReplay::kOwnStep;
  FSTypeRegistry::Instance().Register(kFSHFSX, &MakeHFSXProcessor, c);
}

}  // namespace resizer
