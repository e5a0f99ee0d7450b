// The FAT volume's walks of its directory tree (each a FatWalker with the visitors it needs, their results taken by
// the volume), and the operations built on them: file-level traversal and incremental hashes.
//
// The walks:
//  - counting (ReadControlStructures for a used-cluster bitmap): the root only;
//  - whole tree (the check, a resize or copy source): every directory, the
//    cluster fill and the directory clusters; with a traversal callback, the
//    listing's selection;
//  - touching (after a snapshot copy): every file cluster read once;
//  - hashing: the digests and the directory clusters;
//  - removing filtered entries (after a filtered copy).
// Each reads the FAT copy in use first.
#include "fs/fat/fat_walker.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100045;

}  // namespace

FatWalkSettings FATProcessor::WalkSettings(bool whole_tree) const {
  FatWalkSettings s;
  s.whole_tree = whole_tree;
  s.callback = visitor_;
  s.context = traversal_context_;
  s.exclude_system_files = exclude_system_files_;
  s.excluded_entry_position = excluded_entry_position_;
  s.filter = filter_active_ ? &filter_ : nullptr;
  s.legacy_image = legacy_.enabled();
  s.volume_flags = flags_;
  s.boot_places = FatBootCopyVisitor::Places{boot_sector_copy_, console_boot_sector_, console_directory_};
  return s;
}

void FATProcessor::RunWalk(const FatWalkSettings& settings, FatWalkVisitors visitors) {
  std::optional<FatSelectionVisitor> selection;
  if (settings.callback != nullptr) visitors.selection = &selection.emplace(table_.used_count());
  FatWalker walker(*this, settings, visitors);
  // The volume's figures are what the walk found, as far as it got.
  const auto take = [&] {
    for (const CheckFinding& f : walker.check().findings().all()) findings_.Add(f);
    flags_ |= walker.check().flags();
    if (walker.label().seen()) SetLabelFromField(walker.label().label());
    excluded_chains_ = std::move(walker.exclusion().heads());
    const FatTableRepairs& repairs = walker.repairs();
    for (uint32_t t : repairs.cuts()) SetTableValue(t, fat::kEndOfChain);
    if (repairs.reached().has_value()) {
      const Bitmap& reached = *repairs.reached();
      for (uint32_t t = reached.FindNthClear(0, 0, table_.used_count()); t != kBitNotFound && t < table_.used_count();
           t = t + 1 < table_.used_count() ? reached.FindNthClear(t + 1, 0, table_.used_count()) : kBitNotFound)
        SetTableValue(t, fat::kInvalidCluster);
    }
    if (FatFillVisitor* fill = visitors.fill) {
      if (fill->cluster_fill().has_value()) cluster_fill_ = std::move(*fill->cluster_fill());
      if (fill->directory_fill().has_value()) directory_fill_ = std::move(*fill->directory_fill());
    }
    if (visitors.hash != nullptr) hash_records_ = std::move(visitors.hash->records());
    if (visitors.directories != nullptr) {
      directory_clusters_ = std::move(visitors.directories->clusters());
      directory_ranks_.reset();
    }
    if (selection.has_value()) {
      selected_ = std::move(selection->selected());
      deleted_entries_ = std::move(selection->deleted());
      selected_empty_entries_ = std::move(selection->empty());
    }
    const FatBootCopyVisitor::Places& boot = walker.boot_copies().places();
    boot_sector_copy_ = boot.boot_sector_copy;
    console_boot_sector_ = boot.console_boot_sector;
    console_directory_ = boot.console_directory;
    const FatScanCounts& c = walker.counts();
    cluster_counts_ = c.cluster_counts;
    file_count_ = c.files;
    directory_count_ = c.directories;
    file_bytes_ = c.file_bytes;
    root_entries_in_use_ = c.root_entries_in_use;
  };
  try {
    walker.Run();
  } catch (...) {
    take();
    throw;
  }
  take();
  // The walk counted the clusters the files need per cluster size.
  minimal_size_ = LeastCopySectors();
}

void FATProcessor::WalkCounting(bool compare) {
  ReadFATs(compare);
  RunWalk(WalkSettings(false), FatWalkVisitors());
}

void FATProcessor::WalkWholeTree(bool compare) {
  ReadFATs(compare);
  FatWalkSettings settings = WalkSettings(true);
  settings.full_check = visitor_ == nullptr;
  FatFillVisitor fill = FatFillVisitor::ForSource(table_.used_count(), sectors_per_block_);
  FatDirectoryVisitor directories(table_.used_count());
  FatWalkVisitors visitors;
  visitors.fill = &fill;
  visitors.directories = &directories;
  RunWalk(settings, visitors);
}

void FATProcessor::WalkTouching() {
  ReadFATs(false, true);
  // A legacy image is no snapshot source: its clusters are not touched.
  std::optional<FatTouchVisitor> touch;
  FatWalkVisitors visitors;
  if (!legacy_.enabled()) visitors.touch = &touch.emplace(*this);
  RunWalk(WalkSettings(true), visitors);
}

void FATProcessor::WalkHashing() {
  ReadFATs(false);
  std::optional<FatFillVisitor> fill;
  FatDirectoryVisitor directories(table_.used_count());
  FatHashVisitor hash(digests_wanted_, unhashed_positions_);
  FatWalkVisitors visitors;
  // The bytes of a legacy image's last blocks that hold no file data.
  if (legacy_chunk_size_ != 0) visitors.fill = &fill.emplace(FatFillVisitor::ForLegacyTails(table_.used_count(), sectors_per_block_ * sector_size_));
  visitors.directories = &directories;
  visitors.hash = &hash;
  RunWalk(WalkSettings(true), visitors);
}

void FATProcessor::WalkRemovingFiltered() {
  ReadFATs(false);
  FatFilterVisitor filter(*this);
  FatWalkVisitors visitors;
  visitors.filter = &filter;
  RunWalk(WalkSettings(true), visitors);
}

void FATProcessor::RemoveFilteredEntries() {
  if (!filter_active_) ThrowInternalError(25, kSiteFile, "Internal error: no file filter for the filtered scan");
  WalkRemovingFiltered();
}

void FATProcessor::EnsureHashes() {
  if (hashes_done_) return;
  // A listing walk left the table cut to its selection without digests:
  // digests taken now would not be those of the volume.
  if (traversed_without_digests_)
    ThrowInternalError(31, kSiteFile, "Internal error: digests asked for after a traversal without them");
  unhashed_positions_ = GetSnapshotData();
  std::sort(unhashed_positions_.begin(), unhashed_positions_.end());
  WalkHashing();
  std::vector<uint64_t>().swap(unhashed_positions_);
  hashes_done_ = true;
}

// The visitor always sees a walk: with `deferred` and hashes already taken,
// a listing walk runs without digests; with `deferred` one walk does both.
// Without `deferred` (no incremental backup follows) nothing will ask for the
// digests, so the walk takes none: most of a listing's time went to them.
bool FATProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) {
  if (callback == nullptr) return deferred;
  visitor_ = callback;
  traversal_context_ = context;
  struct Reset {
    FATProcessor* p;
    ~Reset() { p->visitor_ = nullptr; }
  } reset{this};
  if (deferred && hashes_done_) {
    WalkWholeTree(false);
  } else {
    hashes_done_ = false;
    digests_wanted_ = deferred;
    struct Wanted {
      FATProcessor* p;
      ~Wanted() { p->digests_wanted_ = true; }
    } wanted{this};
    EnsureHashes();
    if (!deferred) {
      hashes_done_ = false;
      traversed_without_digests_ = true;
    }
  }
  visitor_ = nullptr;
  filter_active_ = true;
  for (uint32_t t = 0; t < table_.used_count(); ++t) {
    if (selected_.Test(t)) continue;
    SetTableValue(t, fat::kInvalidCluster);
    if (directory_clusters_.Test(t)) directory_clusters_.Set(t, false);
  }
  // Keep only the chain heads in the selection.
  Bitmap heads;
  heads.Assign(selected_);
  for (uint32_t t = 0; t < table_.used_count(); ++t) {
    if (!selected_.Test(t)) continue;
    const int32_t v = TableValue(t);
    if (v >= 0) heads.Set(static_cast<uint32_t>(v), false);
  }
  selected_.Swap(heads);
  // The filter: first clusters of the selected chains, as cluster indexes.
  GetExcludedBitmap(filter_);
  return deferred;
}

void FATProcessor::CalculateIncrementalHashes(Bitmap& records, AlignedBuffer& digests, Bitmap& changed) {
  EnsureHashes();
  changed.Reset(block_count_);
  CountedBitmap<Bitmap> previous(&records);
  for (const FatHashRecord& r : hash_records_) {
    if (records.Test(r.cluster)) {
      const uint64_t at = uint64_t{previous.CountSet(0, r.cluster)} * 16;
      if (at + 16 <= digests.Size() && std::memcmp(digests.Get() + at, r.digest, 16) == 0) continue;
    }
    if (r.cluster >= block_count_ || !table_.IsUsed(r.cluster)) continue;
    const uint32_t head = TableIndexOf(r.cluster);
    if (filter_active_ && !selected_.Test(head)) continue;
    uint32_t t = head;
    for (uint32_t steps = 0; steps <= table_.used_count(); ++steps) {
      changed.Set(ClusterOf(t), true);
      const int32_t v = TableValue(t);
      if (v < 0) break;
      t = static_cast<uint32_t>(v);
    }
  }
  // The new state: the records kept and their digests at their ranks.
  uint32_t top = 0;
  std::vector<const FatHashRecord*> kept;
  for (const FatHashRecord& r : hash_records_) {
    if (r.cluster >= block_count_ || !table_.IsUsed(r.cluster)) continue;
    if (filter_active_ && !selected_.Test(TableIndexOf(r.cluster))) continue;
    kept.push_back(&r);
    top = std::max(top, r.cluster + 1);
  }
  Bitmap next(top);
  for (const FatHashRecord* r : kept) next.Set(r->cluster, true);
  AlignedBuffer out(std::max<size_t>(kept.size() * 16, 16), 16);
  std::memset(out.Get(), 0, out.Size());
  CountedBitmap<Bitmap> ranks(&next);
  for (const FatHashRecord* r : kept) std::memcpy(out.Get() + uint64_t{ranks.CountSet(0, r->cluster)} * 16, r->digest, 16);
  records.Swap(next);
  digests.Swap(out);
}

void FATProcessor::GetIncrementalBitmap(Bitmap& bitmap) {
  EnsureHashes();
  Bitmap out(block_count_);
  uint32_t cluster = 0;
  for (uint32_t t = 0; t < table_.used_count() && t < directory_clusters_.End(); ++t, ++cluster) {
    cluster = table_.used().FindNextSet(cluster, table_.used().End());
    if (cluster == kBitNotFound) break;
    if (directory_clusters_.Test(t)) out.Set(cluster, true);
  }
  bitmap.Swap(out);
}

}  // namespace resizer
