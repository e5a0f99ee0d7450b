// Registration of the Ext2, Ext3 and Ext4 processors in the file-system type registry, with their capability records.
#include "engine/fs_registry.h"
#include "engine/volume_probe.h"
#include "fs/ext/ext4_processor.h"
#include "fs/ext/ext_structures.h"

namespace resizer {

namespace {

template <class Processor>
FSProcessor* MakeProcessor() {
  return new Processor();
}

const FSSignature kExtSignatures[] = {{"ext2/ext3/ext4", 0x438, "\x53\xEF", 2}};
// No ext volume: the sectors that cover the first 2048 bytes, which
// ReadSuperblock reads first, hold no 0xEF53 at s_magic (superblock offset 56),
// which ValidateSuperblock refuses as InvalidFileSystem.
bool RulesOutExt(const PartitionInformation& area) {
  if (area.sector_size == 0) return false;
  const std::optional<AlignedBuffer> first = ReadProbeSectors(area, 0, 2047 / area.sector_size + 1);
  return first && ext::SuperblockView(first->Get() + ext::kSuperblockOffset).magic() != ext::kExtMagic;
}

const char* const kExt4Names[] = {"ext4"};
const char* const kExt3Names[] = {"ext3"};
const char* const kExt2Names[] = {"ext2"};

// The three variants share everything but their names: the used blocks are
// rebuilt from the group descriptors and bitmaps, which a copy reads first;
// an image gets its backup superblocks and descriptors from the finishing step.
template <size_t kNames>
FSCapabilities ExtCapabilities(const char* const (&names)[kNames]) {
  FSCapabilities c = FamilyRecord("ext", "Ext", names[0], names, kExtSignatures, RecordArea::kExt);
  c.reads_control_first = true;
  c.changes_variant = true;  // ext2 and ext3 into each other (the ext layout refuses ext4 changes)
  c.image_selects_files = true;
  c.image_finish = ImageFinish::kRebuild;
  c.hashes_mark_unchanged = true;
  c.formats = true;
  c.resizes = true;
  c.replays_journal = true;
  c.journal_replay = JournalReplay::kRemapDisk;
  c.rules_out = &RulesOutExt;
  return c;
}

}  // namespace

void RegisterExt4fsProcessor() {
  FSTypeRegistry::Instance().Register(kFSExt4, &MakeProcessor<Ext4fsProcessor>, ExtCapabilities(kExt4Names));
}
void RegisterExt3fsProcessor() {
  FSTypeRegistry::Instance().Register(kFSExt3, &MakeProcessor<Ext3fsProcessor>, ExtCapabilities(kExt3Names));
}
void RegisterExt2fsProcessor() {
  FSTypeRegistry::Instance().Register(kFSExt2, &MakeProcessor<Ext2fsProcessor>, ExtCapabilities(kExt2Names));
}

}  // namespace resizer
