// The startup and journal file movers: extent list comparison, the moves between the three lists, the journal pair.
#include "fs/hfsplus/volume/hfsplus_journal_movers.h"

#include "engine/engine_errors.h"

namespace resizer {
namespace hfsplus {

namespace {
// Tags the errors raised here; the small number passed with it tells the raising places apart.
constexpr unsigned kSiteFile = 0x70100088;

void NeedsCopy(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Cannot move file on a new location");
}
}  // namespace

// Compares descriptor by descriptor, not block by block: {10,4},{14,4} against {10,8} counts as
// different although both cover blocks 10 to 17.
bool ExtentListsDiffer(const HFSPlusRawVolumeManipulator& m, const ExtentsDescriptorArray& a,
                       const ExtentsDescriptorArray& b) {
  if (a.GetCount() != b.GetCount()) return true;
  // Reached only with equal counts, since lists of unequal length already differ whatever their
  // numbering.
  if (a.GetVolumeIndex() == kVolumeNotSet || b.GetVolumeIndex() == kVolumeNotSet)
    ThrowInternalError(1, kSiteFile, "Internal error: Extent arrays are incomparable");
  for (uint32_t i = 0; i < a.GetCount(); ++i) {
    ExtentDescriptor x = a.GetExtent(i), y = b.GetExtent(i);
    if (a.GetVolumeIndex() != b.GetVolumeIndex()) {
      // Binds to whichever copy holds the source-numbered start, so the conversion changes x or y
      // and never the caller's lists. If ConvertBlock maps 100 to 164, source {100,8} equals
      // destination {164,8}.
      uint32_t& source_start = a.GetVolumeIndex() == kSourceVolume ? x.start_block : y.start_block;
      source_start = m.ConvertBlock(source_start);
    }
    if (x.start_block != y.start_block || x.block_count != y.block_count) return true;
  }
  return false;
}

// A file lacking either list is left alone and its data-moved flag stays unset. Lists that agree
// still set the flag, because the data is already in place.
void MoveToWorking(SpecialFile& f) {
  if (f.GetExtents().GetCount() == 0 || f.GetSecondExtents().GetCount() == 0) return;
  if (ExtentListsDiffer(f.manipulator(), f.GetExtents(), f.GetSecondExtents()))
    f.manipulator().MoveForkData(f.GetExtents(), f.GetSecondExtents());
  f.SetDataMoved();
}

void MoveToDestination(SpecialFile& f, const char* missing_destination) {
  if (f.GetSecondExtents().GetCount() == 0) return;
  // Checked before the comparison, which would otherwise report a difference in counts and start a
  // move with nowhere to go.
  if (f.GetThirdExtents().GetCount() == 0) ThrowInternalError(3, kSiteFile, missing_destination);
  if (ExtentListsDiffer(f.manipulator(), f.GetSecondExtents(), f.GetThirdExtents()))
    f.manipulator().MoveForkData(f.GetSecondExtents(), f.GetThirdExtents());
}

StartupFile::StartupFile(HFSPlusRawVolumeManipulator& manipulator, AllocationFile& allocation, uint8_t* fork_record)
    : SpecialFile(kStartupFileId, manipulator, fork_record), allocation_(allocation) {}

void StartupFile::Relocate() { MoveToDestination(*this, "Internal error: Startup file is corrupted"); }

// Each mover stores its own id in the shared ids, so AreKnown can depend on both movers having
// been constructed.
JournalFileMover::JournalFileMover(Kind kind, uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator,
                                   AllocationFile& allocation, uint8_t* fork_record, JournalFileIds& ids)
    : SpecialFile(file_id, manipulator, fork_record), kind_(kind), allocation_(allocation), ids_(ids) {
  (kind == Kind::kInfoBlock ? ids.info_block : ids.journal) = file_id;
}

void JournalFileMover::Relocate() {
  if (!ids_.AreKnown() || GetSecondExtents().GetCount() == 0) return;
  if (GetThirdExtents().GetCount() == 0)
    ThrowInternalError(5, kSiteFile,
                       kind_ == Kind::kInfoBlock ? "Internal error: Journal info block is corrupted"
                                                 : "Internal error: Journal buffer is corrupted");
  // The whole lists are compared, so a change in a later extent also leads to the copy of the
  // first block.
  if (!ExtentListsDiffer(manipulator(), GetSecondExtents(), GetThirdExtents())) return;
  // Only the first block: the journal is re-initialised empty after the move.
  const BlockArea a = GetSecondExtents().GetAreaFromFileBlock(0), b = GetThirdExtents().GetAreaFromFileBlock(0);
  // An empty area means that file block 0 has no place in that list, so there is no block to copy
  // from or to.
  if (a.IsEmpty() || b.IsEmpty()) NeedsCopy(6);
  // Area ends are inclusive, so first to first is one block: with working 500 to 531 and
  // destination 900 to 931, only block 500 goes to 900.
  manipulator().CopyArea(BlockAreaPair(BlockArea(a.first, a.first), BlockArea(b.first, b.first)));
}

JournalSpecialFile::JournalSpecialFile(uint32_t info_block_id, uint8_t* info_block_fork, uint32_t journal_id,
                                       uint8_t* journal_fork, HFSPlusRawVolumeManipulator& manipulator,
                                       AllocationFile& allocation, HFSPlusJournal& journal, JournalFileIds& ids)
    : journal_(&journal), ids_(ids),
      info_block_(JournalFileMover::Kind::kInfoBlock, info_block_id, manipulator, allocation, info_block_fork, ids),
      journal_file_(JournalFileMover::Kind::kJournal, journal_id, manipulator, allocation, journal_fork, ids) {}

JournalSpecialFile::JournalSpecialFile(uint32_t info_block_id, uint8_t* info_block_fork, uint32_t journal_id,
                                       uint8_t* journal_fork, HFSPlusRawVolumeManipulator& manipulator,
                                       AllocationFile& allocation, JournalFileIds& ids)
    : journal_(nullptr), ids_(ids),
      info_block_(JournalFileMover::Kind::kInfoBlock, info_block_id, manipulator, allocation, info_block_fork, ids),
      journal_file_(JournalFileMover::Kind::kJournal, journal_id, manipulator, allocation, journal_fork, ids) {}

// Changes only the two sizes in the fork record, which Relocate later hands to the journal object.
void JournalSpecialFile::UpdateForkSize(uint32_t blocks) {
  MutableForkRecordView fork(journal_file_.GetForkRecord());
  fork.set_total_blocks(blocks);
  // Widened before multiplying: 1048576 blocks of 4096 bytes make 4294967296, one more than 32
  // bits can hold.
  fork.set_logical_size(uint64_t{blocks} * journal_file_.manipulator().GetBlockSize());
}

void JournalSpecialFile::Relocate() {
  if (!ids_.AreKnown() || dropped_) return;
  // Raised before either file moves. A pair built without a journal object gets past this method
  // only when it is dropped or the ids are not both known.
  if (journal_ == nullptr) ThrowInternalError(7, kSiteFile, "Internal error: Cannot initialize journal");
  info_block_.Relocate();
  journal_file_.Relocate();
  // Unmoved files keep the journal as it is.
  if (!ExtentListsDiffer(info_block_.manipulator(), info_block_.GetSecondExtents(), info_block_.GetThirdExtents()) &&
      !ExtentListsDiffer(info_block_.manipulator(), journal_file_.GetSecondExtents(), journal_file_.GetThirdExtents()))
    return;
  // Runs after both copies, and for both files even if just one of them changed place.
  journal_->Reinitialize(info_block_.GetForkRecord(), journal_file_.GetForkRecord());
}

}  // namespace hfsplus
}  // namespace resizer
