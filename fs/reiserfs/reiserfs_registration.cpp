// Registration of the ReiserFS processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

namespace {

FSProcessor* MakeReiserFSProcessor() { return new ReiserFSProcessor(); }

const char* const kReiserFSNames[] = {"reiserfs"};
const FSSignature kReiserFSSignatures[] = {{"reiserfs", 0x10034, "ReIsEr", 6}};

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
  FSTypeRegistry::Instance().Register(kFSReiserFS, &MakeReiserFSProcessor, c);
}

}  // namespace resizer
