// The HFS+ processor (type 7): opens a volume through its header, reads its B-trees and allocation file, formats new volumes.
#pragma once

#include "engine/fs_processor.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_btree_reader.h"
#include "fs/hfsplus/volume/hfsplus_check.h"
#include "fs/hfsplus/volume/hfsplus_format_layout.h"
#include "fs/hfsplus/volume/hfsplus_header_validator.h"
#include "fs/hfsplus/volume/hfsplus_copy.h"
#include "fs/hfsplus/volume/hfsplus_in_place.h"
#include "fs/hfsplus/volume/hfsplus_journal.h"
#include "fs/hfsplus/volume/hfsplus_resize_parameters.h"

#include <memory>

namespace resizer {

class HFSPlusProcessor : public FSProcessor {
 public:
  HFSPlusProcessor();
  ~HFSPlusProcessor() override;

  uint32_t GetFSType() const override { return kFSHFSPlus; }
  // Reads the header at byte 1024 of the volume (with sectors above 1024
  // bytes, from inside sector 0) and checks it (hfsplus::ValidateVolumeHeader).
  void ReadSuperblock() override;
  // Mode bit 0: the quick read (tree headers and the allocation file);
  // else a record given: its counts taken over; else the full check
  // (hfsplus_check.h). Damage the full check meets is CorruptNode with the
  // check's text, so a verdict calls the volume damaged.
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  // Plans a new volume (no source), or the copy of an HFS+ or HFSX source
  // of the same type onto this placement (hfsplus_resize.cpp: the source
  // checked first; ResizeImpossible for what cannot be done).
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  // Copies the planned source onto this placement (hfsplus_copy.h); a
  // destination that shares sectors with its source on one disk is copied
  // in place (hfsplus_in_place.h).
  void Resize(FSProcessor& source) override;
  // What the last copy onto this processor made.
  const hfsplus::CopyReport& last_copy() const { return last_copy_; }
  // A copy over the source's own sectors: what its rehearsal found, and the
  // most source bytes it may hold in memory (see hfsplus_in_place.h).
  const hfsplus::SharedCopyFacts& last_shared_copy() const { return last_shared_copy_; }
  void SetMostHeldBytes(uint64_t bytes) { most_held_bytes_ = bytes; }
  // Sectors of the volume as its journal leaves them (the disk's when the
  // journal holds nothing); nothing is written.
  void ReadThroughJournal(uint64_t sector, uint32_t count, void* buffer) { ReadMetadata(sector, count, buffer); }
  // Whether reads go through a journal that holds transactions.
  bool HasJournalTransactions() const { return journal_ != nullptr && journal_->HasReplayItems(); }
  // The used blocks the full check rebuilt, swap files included; "Internal
  // error: volume is not open" before a full check.
  const Bitmap& used_blocks() const;
  bool IsChecked() const { return control_read_; }
  void Format() override;
  // Renames the volume (hfsplus_set_parameters.cpp): a name over 255 units is
  // refused before anything is written, a journal is written home first, the
  // root folder's records are rewritten through the catalog's B-tree and both
  // headers anew; a failed write puts back every sector written.
  void SetParameters(const VolumeParameters* parameters) override;
  // Listing the catalog is not built yet: a walk asked for is refused
  // ("Internal error: file listing not supported"), never an empty listing.
  bool SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) override;
  // After a full check a copy of the rebuilt bitmap (without the swap
  // files' blocks when asked); the processor keeps its own whole. Else the
  // allocation file, one bit per block.
  void GetBitmap(Bitmap& bitmap) override;
  bool SetExcludeSwapFiles(bool exclude) override;
  // The full check (see hfsplus_check.h); throws what the check throws.
  void CheckVolume();
  void GetPartitionInformation(PartitionInformation& record) override;
  // The generic part (base), and the HFS+ area kept as given.
  void SetPartitionInformation(const PartitionInformation& record) override;
  // The volume name's rule (hfsplus_label_rule.cpp): UTF-8 of at most 255
  // UTF-16 units, asked before format writes anything.
  std::string BrokenLabelRule(const std::string& label) const override;

  // Fills the label area with the root folder's name: record 0 of the
  // catalog's root node, taken when its key is the root folder's (parent 1);
  // the node passed the validator, so its name lies within its key.
  void ReadVolumeName();

  const uint8_t* header() const { return header_; }
  const hfsplus::HeaderGeometry& geometry() const { return geometry_; }
  // The B-tree reader of the opened volume (trees opened on first use).
  hfsplus::BTreeReader& reader();

  // The journal of the opened volume, made on first use.
  hfsplus::HFSPlusJournal& GetJournal();
  // Writes the journal home (orvik replay); the volume is opened afresh after it.
  void ReplayJournal(const VolumeParameters* parameters) override;
  // Once per opened volume, before the first metadata read: records what the
  // journal holds and, when it holds transactions, takes the volume header as
  // the journal leaves it (ReloadVolumeHeader). From then on every metadata
  // read goes through the journal (ReadMetadata); nothing is written.
  void OpenJournalForReading();
  uint32_t journal_blocks() const { return journal_blocks_; }

 protected:
  virtual hfsplus::HeaderRules Rules() const { return {hfsplus::kHfsPlusSignature, hfsplus::kHfsPlusVersion}; }
  virtual uint8_t KeyCompareType() const { return hfsplus::kCaseFoldingCompare; }
  // Whether the catalog orders names unit by unit (HFSX with binary keys).
  virtual bool IsCaseSensitive() { return false; }
  // Whether the full check walks the hot-files tree (HFSX).
  virtual bool ChecksHotFiles() const { return false; }
  // The flags of the root folder record a format writes.
  virtual uint16_t RootFolderFlags() const { return 0; }
  // Changes a planned format's special-file sizes once they are known (the
  // HFSX metadata zone); HFS+ keeps them.
  virtual void CalculateSpecialFilesSizes(hfsplus::FormatLayout&) {}

 private:
  void OpenTrees();
  void PlanCopy(const VolumeParameters* parameters, HFSPlusProcessor& source);
  hfsplus::ResizeSource ResizeSourceOf();
  // The least file-system size a copy of this volume is sure to accept, in
  // sectors: the plan's smallest, and room for the overflow records that
  // forks moved into the free runs of `used` below its end may need.
  uint64_t PlannedMinimalSectors(const Bitmap& used);
  hfsplus::CheckedVolume CheckedVolumeOf();
  void WriteFormat(const hfsplus::FormatLayout& layout);

  void FillArea();
  void ReloadVolumeHeader();
  void ReadMetadata(uint64_t sector, uint32_t count, void* buffer);

  uint8_t header_[hfsplus::kVolumeHeaderSize] = {};
  HfsPlusPartitionArea area_;  // the record's HFS+ area, from the volume or a stored record
  hfsplus::HeaderGeometry geometry_;
  std::unique_ptr<hfsplus::BTreeReader> reader_;
  bool trees_open_ = false;
  std::unique_ptr<hfsplus::HFSPlusJournal> journal_;
  bool journal_read_ = false;
  uint32_t journal_blocks_ = 0;
  hfsplus::FormatLayout plan_;
  bool planned_ = false;
  hfsplus::ResizePlan copy_plan_;
  bool copy_planned_ = false;
  bool new_identifier_ = false;
  hfsplus::CopyReport last_copy_;
  hfsplus::SharedCopyFacts last_shared_copy_;
  uint64_t most_held_bytes_ = hfsplus::SharedPlacement().most_held_bytes;
  uint16_t format_name_[hfsplus::kMaxNameUnitsInFormat] = {};
  uint16_t format_name_units_ = 0;
  Bitmap used_;                  // the full check's rebuilt bitmap, swap files included
  Bitmap swap_blocks_;           // the swap files' blocks the full check found
  bool control_read_ = false;    // a full check completed
  bool exclude_swap_ = false;
};

}  // namespace resizer
