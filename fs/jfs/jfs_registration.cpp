// Registration of the JFS processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

namespace {

FSProcessor* MakeJFSProcessor() { return new JFSProcessor(); }

const char* const kJfsNames[] = {"jfs"};
const FSSignature kJfsSignatures[] = {{"jfs", 0x8000, "JFS1", 4}};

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
  // The walk proves blocks, inodes, trees, names and link counts, the
  // inode-map summaries and lists and the block map's summary trees.
  FSTypeRegistry::Instance().Register(kFSJFS, &MakeJFSProcessor, c);
}

}  // namespace resizer
