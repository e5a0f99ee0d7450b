// Registration of the HFS+ and HFSX processors in the file-system type registry, with their capability records.
#include "engine/fs_registry.h"
#include "engine/volume_probe.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_header_validator.h"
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

// No volume of the variant: the sector holding byte 1024, which ReadSuperblock
// reads first, carries another signature or version than `rules` at the
// header's offsets 0 and 2, which ValidateVolumeHeader refuses as InvalidFileSystem.
bool RulesOutHeader(const PartitionInformation& area, hfsplus::HeaderRules rules) {
  using namespace hfsplus;
  if (area.sector_size < kVolumeHeaderSize) return false;
  const std::optional<AlignedBuffer> sector = ReadProbeSectors(area, kVolumeHeaderOffset / area.sector_size, 1);
  if (!sector) return false;
  const VolumeHeaderView h(sector->Get() + kVolumeHeaderOffset % area.sector_size);
  return h.signature() != rules.signature || h.version() != rules.version;
}

bool RulesOutHfsPlus(const PartitionInformation& area) {
  return RulesOutHeader(area, {hfsplus::kHfsPlusSignature, hfsplus::kHfsPlusVersion});
}

bool RulesOutHfsx(const PartitionInformation& area) {
  return RulesOutHeader(area, {hfsplus::kHfsxSignature, hfsplus::kHfsxVersion});
}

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
  c.rules_out = &RulesOutHfsPlus;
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
  c.rules_out = &RulesOutHfsx;
  FSTypeRegistry::Instance().Register(kFSHFSX, &MakeHFSXProcessor, c);
}

}  // namespace resizer
