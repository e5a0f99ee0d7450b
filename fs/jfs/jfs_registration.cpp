// Registration of the JFS processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "engine/volume_probe.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"

namespace resizer {

namespace {

FSProcessor* MakeJFSProcessor() { return new JFSProcessor(); }

const char* const kJfsNames[] = {"jfs"};
const FSSignature kJfsSignatures[] = {{"jfs", 0x8000, "JFS1", 4}};

// No JFS volume: the page at 32 KiB, which ReadSuperblock reads first, holds
// no "JFS1" at s_magic, which ValidateSuperblock refuses as InvalidFileSystem.
bool RulesOutJfs(const PartitionInformation& area) {
  const uint32_t sector = area.sector_size;
  if (sector != 512 && sector != 1024 && sector != 2048 && sector != 4096) return false;
  const std::optional<AlignedBuffer> page =
      ReadProbeSectors(area, jfs::kPrimarySuperblockOffset / sector, jfs::kPageSize / sector);
  return page && !jfs::SuperblockView{page->Get()}.magic_ok();
}

}  // namespace

// The used blocks come from the block map, which a copy reads first; the
// volume is whole in them (the fsck work area is fsck's scratch space).
void RegisterJFSProcessor() {
  FSCapabilities c = FamilyRecord("jfs", "JFS", "jfs", kJfsNames, kJfsSignatures, RecordArea::kJfs);
  c.reads_control_first = true;
  // ReplayJournal writes the inline log's committed transactions home.
  c.replays_journal = true;
  c.formats = true;
  c.journal_replay = JournalReplay::kOwnStep;
  c.rules_out = &RulesOutJfs;
  // The walk proves blocks, inodes, trees, names and link counts, the
  // inode-map summaries and lists and the block map's summary trees.
  FSTypeRegistry::Instance().Register(kFSJFS, &MakeJFSProcessor, c);
}

}  // namespace resizer
