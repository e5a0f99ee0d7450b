// Registration of the ReiserFS processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "engine/volume_probe.h"
#include "fs/reiserfs/reiserfs_processor.h"
#include "fs/reiserfs/reiserfs_superblock_validator.h"

namespace resizer {

namespace {

FSProcessor* MakeReiserFSProcessor() { return new ReiserFSProcessor(); }

const char* const kReiserFSNames[] = {"reiserfs"};
const FSSignature kReiserFSSignatures[] = {{"reiserfs", 0x10034, "ReIsEr", 6}};

// No ReiserFS volume: the superblock at 64 KiB, when the area holds it, has
// none of the three layouts' magics at offset 52, and the 8 KiB place, when the
// area holds it, not the oldest layout's. ReadSuperblock reads the same sectors
// in the same order and refuses such an area as InvalidFileSystem.
bool RulesOutReiserFS(const PartitionInformation& area) {
  using namespace reiserfs;
  const uint32_t sector = area.sector_size;
  if (sector == 0 || sector > kOldSuperblockOffset) return false;
  const uint32_t count = SuperblockSectors(sector);
  if (kSuperblockOffset % sector == 0 && area.partition_size >= kSuperblockOffset / sector + count) {
    const std::optional<AlignedBuffer> bytes = ReadProbeSectors(area, kSuperblockOffset / sector, count);
    if (!bytes) return false;
    const SuperblockView sb(bytes->Get());
    if (sb.IsOldLayout() || sb.IsNewLayout() || sb.IsJournalRelocated()) return false;
  }
  const uint32_t old_count = kOldSuperblockBytes / sector + 1;
  if (kOldSuperblockOffset % sector != 0 || area.partition_size < kOldSuperblockOffset / sector + old_count)
    return true;
  const std::optional<AlignedBuffer> old = ReadProbeSectors(area, kOldSuperblockOffset / sector, old_count);
  return old && !HoldsOldPlaceMagic(old->Get());
}

}  // namespace

// The used blocks come from the bitmaps, which the check proves by walking
// the whole tree.
void RegisterReiserFSProcessor() {
  FSCapabilities c = FamilyRecord("reiserfs", "ReiserFS", "reiserfs", kReiserFSNames, kReiserFSSignatures,
                                  RecordArea::kReiser);
  c.formats = true;
  c.resizes = true;
  c.reads_control_first = true;
  c.journal_replay = JournalReplay::kOwnStep;
  c.rules_out = &RulesOutReiserFS;
  FSTypeRegistry::Instance().Register(kFSReiserFS, &MakeReiserFSProcessor, c);
}

}  // namespace resizer
