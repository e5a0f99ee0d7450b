// FATProcessor's narrow face for its walks and directory reads (FatVolume, fat_volume.h), and the engine operations it
// serves from its walks: the file traversal, the selection bitmap, the incremental hashes, the legacy image switch.
#include <algorithm>

#include "fs/fat/fat_layout_planner.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_volume.h"
#include "fs/fat/fat_walker.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FATProcessor::Volume
//
// The volume as FatVolume: its layout, components and sector reads as the walks
// see them, and the figures a walk hands back written into the volume.
// ---------------------------------------------------------------------------
class FATProcessor::Volume final : public FatVolume {
 public:
  explicit Volume(FATProcessor& p) : p_(p) {}

  const fat::FatGeometry& geometry() const override { return p_.geometry_; }
  const FatVariant& variant() const override { return p_.variant_; }
  uint32_t sector_size() const override { return p_.sector_size_; }
  uint32_t cluster_sectors() const override { return p_.sectors_per_block_; }
  uint32_t clusters() const override { return p_.block_count_; }
  uint32_t bad_clusters() const override { return p_.bad_blocks_; }
  uint64_t start() const override { return p_.start_; }
  uint64_t volume_sectors() const override { return p_.fs_size_; }
  uint32_t type() const override { return p_.GetFSType(); }
  uint32_t flags() const override { return p_.flags_; }
  const uint8_t* volume_label() const override { return p_.volume_label_.field(); }
  uint32_t root_entries_in_use() const override { return p_.root_entries_in_use_; }

  FatTable& table() override { return p_.table_; }
  const FatTable& table() const override { return p_.table_; }
  const FatFileSelection& selection() const override { return p_.selection_; }
  const FatLegacyImage& legacy() const override { return p_.legacy_; }
  const FatBlockReader& block_reader() const override { return *p_.blocks_; }
  const FatVolumeWalk& walks() const override { return p_.walks_; }
  FatDirectories& directories() override { return p_.directories_; }

  void ReadDataSectors(uint64_t sector, uint32_t count, void* buffer) override {
    if (p_.legacy_.enabled())
      p_.legacy_.ReadSectors(p_, p_.geometry_, sector, count, buffer);
    else
      p_.ReadSectors(sector, count, buffer);
  }
  void ReadSectors(uint64_t sector, uint32_t count, void* buffer) override { p_.ReadSectors(sector, count, buffer); }
  void WriteSectors(uint64_t sector, uint32_t count, const void* buffer) override {
    p_.WriteSectors(sector, count, buffer);
  }
  std::vector<uint64_t> SnapshotData() override { return p_.GetSnapshotData(); }

  void ReadTable(bool compare, bool touch_bad) override { p_.ReadFATs(compare, touch_bad); }
  void TakeWalkFigures(const FatWalker& walker) override;
  void UpdateLeastCopySize() override { p_.minimal_size_ = FatLayoutPlanner::LeastCopySectors(p_); }

 private:
  FATProcessor& p_;
};

void FATProcessor::Volume::TakeWalkFigures(const FatWalker& walker) {
  for (const CheckFinding& f : walker.check().findings().all()) p_.findings_.Add(f);
  p_.flags_ |= walker.check().flags();
  if (walker.label().seen()) p_.volume_label_.SetFromField(walker.label().label());
  const FatScanCounts& c = walker.counts();
  p_.cluster_counts_ = c.cluster_counts;
  p_.file_count_ = c.files;
  p_.directory_count_ = c.directories;
  p_.file_bytes_ = c.file_bytes;
  p_.root_entries_in_use_ = c.root_entries_in_use;
}

std::unique_ptr<FatVolume> FATProcessor::MakeVolume() { return std::make_unique<Volume>(*this); }

const FatVolume& FATProcessor::volume() const { return *volume_; }
FatVolume& FATProcessor::volume() { return *volume_; }

void FATProcessor::EnableLegacyImageFormat() { legacy_.Enable(); }

bool FATProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) {
  if (callback == nullptr) return deferred;
  walks_.Traverse(*volume_, FatTraversal{callback, context}, deferred);
  selection_.Activate();
  walks_.CutToSelection(table_);
  // The filter: first clusters of the selected chains, as cluster indexes.
  GetExcludedBitmap(selection_.filter());
  return deferred;
}

void FATProcessor::GetExcludedBitmap(Bitmap& bitmap) {
  walks_.SelectionBitmap(table_, FatVolumeWalk::EntrySlots(*volume_), bitmap);
}

void FATProcessor::CalculateIncrementalHashes(Bitmap& records, AlignedBuffer& digests, Bitmap& changed) {
  walks_.EnsureHashes(*volume_);
  walks_.hashes().Compare(table_, block_count_, selection_.active() ? &walks_.results().selected : nullptr, records,
                          digests, changed);
}

void FATProcessor::GetIncrementalBitmap(Bitmap& bitmap) {
  walks_.EnsureHashes(*volume_);
  FatHashes::DirectoryClusters(table_, block_count_, walks_.directory_clusters(), bitmap);
}

}  // namespace resizer
