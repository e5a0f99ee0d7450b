// Registration of the Reiser4 processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "engine/volume_probe.h"
#include "fs/reiser4/reiser4_processor.h"
#include "fs/reiser4/reiser4_structures.h"

namespace resizer {

namespace {

FSProcessor* MakeReiser4Processor() { return new Reiser4Processor(); }

const char* const kReiser4Names[] = {"reiser4"};
const FSSignature kReiser4Signatures[] = {{"reiser4", 0x10000, "ReIsEr4", 7}};

// No Reiser4 volume: the master block (block 16 of 4096 bytes), which
// ReadSuperblock reads first, holds no "ReIsEr4" magic, which it refuses as
// InvalidFileSystem.
bool RulesOutReiser4(const PartitionInformation& area) {
  using namespace reiser4;
  const uint32_t sector = area.sector_size;
  if (sector == 0 || sector > kBlockSize || kBlockSize % sector != 0) return false;
  const uint32_t sectors_per_block = kBlockSize / sector;
  const std::optional<AlignedBuffer> master =
      ReadProbeSectors(area, uint64_t{kMasterBlock} * sectors_per_block, sectors_per_block);
  return master && !MasterView(master->Get()).HasMagic();
}

}  // namespace

// Copied block for block, never resized or formatted; its wandered log is replayed.
void RegisterReiser4Processor() {
  FSCapabilities c =
      FamilyRecord("reiser4", "Reiser4", "reiser4", kReiser4Names, kReiser4Signatures, RecordArea::kReiser);
  c.replays_journal = true;
  // The tree is not walked: a check never calls a Reiser4 volume sound
  // (fsck.reiser4 proves the tree too).
  c.partial_check = "master, format and status blocks, bitmap blocks and wandered log";
  c.journal_replay = JournalReplay::kOwnStep;
  // An image is the processor's copy: when the log held transactions that
  // fail validation, the copy's journal header is rewritten to name only the
  // history it carries.
  c.image_by_copy = true;
  c.rules_out = &RulesOutReiser4;
  FSTypeRegistry::Instance().Register(kFSReiser4, &MakeReiser4Processor, c);
}

}  // namespace resizer
