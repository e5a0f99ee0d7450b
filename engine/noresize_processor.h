// The base of processors that copy a volume block for block but never resize or create one (Reiser4, XFS).
#pragma once

#include "engine/fs_processor.h"

namespace resizer {

// Copies every used block to the same block number at the destination, which
// must be of the same type and at least as large as the source's file system;
// only the sector size may change (the block size must stay a whole number of
// destination sectors). A copy moving up into itself on one disk goes
// highest block first; any other copy goes lowest first through a threaded
// writer. Derived classes supply GetFSType, ReadSuperblock,
// ReadControlStructures and GetBitmap.
class NoResizeFSProcessor : public FSProcessor {
 public:
  // Adopts the source's figures (converted to this sector size) through this
  // processor's own SetPartitionInformation, with the placement part of the
  // record replaced by this placement.
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  // FormatImpossible.
  void Format() override;
  // The base record with both file-system sizes = sectors per block x block
  // count, and the carried entry counts in the record's no-resize area.
  void GetPartitionInformation(PartitionInformation& record) override;
  // The base, then the entry counts the record carries.
  void SetPartitionInformation(const PartitionInformation& record) override;

 protected:
  // ReadControlStructures with a record already read for this volume: its
  // free count and file, directory and entry counts.
  void TakeKnownCounts(const PartitionInformation& known);
  // After a read of the allocation structures alone: no file-level walk
  // ran, so the counts are not known and say so by being 0.
  void ClearWalkCounts();
  // What the block copy leaves to the destination: called on it once every
  // used block of `source` is copied onto another placement (never when both
  // are the same). The base writes nothing.
  virtual void FinishCopy(const FSProcessor& source);

  EntryCounts entries_;  // never counted by these processors; carried from a record
};

}  // namespace resizer
