// Registration of the HFS+ processor and of the HFSX placeholder in the file-system type registry, with their capability records.
#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x70100040;

FSProcessor* MakeHFSPlusProcessor() { return new HFSPlusProcessor(); }

// Stands in the HFSX slot until its processor exists: it refuses every
// volume, so detection moves on.
class RefusingHFSXProcessor final : public FSProcessor {
 public:
  uint32_t GetFSType() const override { return kFSHFSX; }
  void ReadSuperblock() override { throw InvalidFileSystem(1, kSiteFile); }
  void ReadControlStructures(uint32_t, const PartitionInformation*) override { throw InvalidFileSystem(2, kSiteFile); }
  void CalculateParameters(const VolumeParameters*, FSProcessor*) override { throw FormatImpossible(3, kSiteFile); }
  void Resize(FSProcessor&) override { throw ResizeImpossible(4, kSiteFile); }
  void Format() override { throw FormatImpossible(5, kSiteFile); }
  void GetBitmap(Bitmap&) override { throw InvalidFileSystem(6, kSiteFile); }
};

FSProcessor* MakeRefusingHFSXProcessor() { return new RefusingHFSXProcessor(); }

const char* const kHfsPlusNames[] = {"hfsplus"};
const char* const kHfsxNames[] = {"hfsx"};
// HFS+ and HFSX are variants of one family, each told by its own signature.
const FSSignature kHfsSignatures[] = {{"hfsplus", 0x400, "H+\x00\x04", 4}, {"hfsx", 0x400, "HX\x00\x05", 4}};

}  // namespace

// The used blocks are the allocation file's; a new volume can be formatted.
void RegisterHFSPlusProcessor() {
  FSCapabilities c = FamilyRecord("hfsplus", "HFS+", "hfsplus", kHfsPlusNames, kHfsSignatures, RecordArea::kHfsPlus);
  c.formats = true;
  // `orvik replay` writes the journal home through the processor's own step.
  c.replays_journal = true;
  c.journal_replay = JournalReplay::kOwnStep;
  // The catalog and the forks are not walked yet: a check never calls an
  // HFS+ volume sound.
  c.partial_check = "volume header, B-tree headers and allocation file";
  FSTypeRegistry::Instance().Register(kFSHFSPlus, &MakeHFSPlusProcessor, c);
}

// Recognised only: its names, signatures and record layout, no capability.
void RegisterHFSXProcessor() {
  FSTypeRegistry::Instance().Register(
      kFSHFSX, &MakeRefusingHFSXProcessor,
      FamilyRecord("hfsplus", "HFS+", "hfsx", kHfsxNames, kHfsSignatures, RecordArea::kHfsPlus));
}

}  // namespace resizer
