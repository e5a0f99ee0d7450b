// The movers of the special files without a B-tree: the startup file, the journal info block file and the journal file, and the journal pair that re-initialises the journal after they moved.
#pragma once

#include "fs/hfsplus/volume/hfsplus_allocation_file.h"
#include "fs/hfsplus/volume/hfsplus_journal.h"
#include "fs/hfsplus/volume/hfsplus_metadata_file.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// Whether two lists place a file differently: other counts, other starts or
// lengths. A list in source numbering compared with one in destination
// numbering has its starts converted (the manipulator's ConvertBlock) first;
// a list of no numbering raises "Internal error: Extent arrays are incomparable".
bool ExtentListsDiffer(const HFSPlusRawVolumeManipulator& m, const ExtentsDescriptorArray& a,
                       const ExtentsDescriptorArray& b);

// Source extents to working extents (the data-moved flag set after), and
// working to destination extents: the data copied through the manipulator in
// the area parts iterator's order (a move with no safe order is refused
// before the first copy). Lists that agree copy nothing. Empty destination
// extents of a file with blocks raise `missing_destination`.
void MoveToWorking(SpecialFile& f);
void MoveToDestination(SpecialFile& f, const char* missing_destination);

// The startup file (id 7), copied whole when it moves.
class StartupFile : public SpecialFile {
 public:
  StartupFile(HFSPlusRawVolumeManipulator& manipulator, AllocationFile& allocation, uint8_t* fork_record);
  // "Internal error: Startup file is corrupted" without destination extents.
  void Relocate() override;

 private:
  AllocationFile& allocation_;
};

// One of the two journal files (ordinary catalog files found by name). Its
// id goes into the operation's journal ids. Only the first block moves: the
// journal is re-initialised empty at its new place.
class JournalFileMover : public SpecialFile {
 public:
  enum class Kind { kInfoBlock, kJournal };
  JournalFileMover(Kind kind, uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator, AllocationFile& allocation,
                   uint8_t* fork_record, JournalFileIds& ids);
  // Nothing unless both ids are known and the file has blocks; without
  // destination extents "Internal error: Journal info block is corrupted"
  // or "... Journal buffer is corrupted".
  void Relocate() override;

 private:
  Kind kind_;
  AllocationFile& allocation_;
  const JournalFileIds& ids_;
};

// The journal info block mover, the journal mover and the journal object.
class JournalSpecialFile {
 public:
  JournalSpecialFile(uint32_t info_block_id, uint8_t* info_block_fork, uint32_t journal_id, uint8_t* journal_fork,
                     HFSPlusRawVolumeManipulator& manipulator, AllocationFile& allocation, HFSPlusJournal& journal,
                     JournalFileIds& ids);
  // The copy's pair: no journal object (the copy writes the empty journal itself).
  JournalSpecialFile(uint32_t info_block_id, uint8_t* info_block_fork, uint32_t journal_id, uint8_t* journal_fork,
                     HFSPlusRawVolumeManipulator& manipulator, AllocationFile& allocation, JournalFileIds& ids);
  JournalFileMover& info_block() { return info_block_; }
  JournalFileMover& journal_file() { return journal_file_; }
  const JournalFileIds& ids() const { return ids_; }
  // The destination has no journal (below 8.5 MiB): the two files' forks
  // become empty there and nothing of the journal is written.
  void SetDropped() { dropped_ = true; }
  bool IsDropped() const { return dropped_; }
  // The journal file's fork record gets the new journal's size: `blocks`
  // blocks of the block size (total blocks and logical size).
  void UpdateForkSize(uint32_t blocks);
  // Both files, then the journal re-initialised at their fork records' place.
  void Relocate();

 private:
  HFSPlusJournal* journal_;
  const JournalFileIds& ids_;
  bool dropped_ = false;
  JournalFileMover info_block_;
  JournalFileMover journal_file_;
};

}  // namespace hfsplus
}  // namespace resizer
