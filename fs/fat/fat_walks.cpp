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

FatWalkSettings FATProcessor::WalkSettings(bool whole_tree, const FatTraversal* traversal) const {
  FatWalkSettings s;
  s.whole_tree = whole_tree;
  if (traversal != nullptr) {
    s.callback = traversal->callback;
    s.context = traversal->context;
  }
  s.exclude_system_files = exclude_system_files_;
  s.excluded_entry_position = excluded_entry_position_;
  s.filter = filter_active_ ? &filter_ : nullptr;
  s.legacy_image = legacy_.enabled();
  s.volume_flags = flags_;
  s.boot_places = walk_.boot;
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
    if (walker.label().seen()) volume_label_.SetFromField(walker.label().label(), label_);
    const FatTableRepairs& repairs = walker.repairs();
    for (uint32_t t : repairs.cuts()) table_.SetValue(t, fat::kEndOfChain);
    if (repairs.reached().has_value()) {
      const Bitmap& reached = *repairs.reached();
      for (uint32_t t = reached.FindNthClear(0, 0, table_.used_count()); t != kBitNotFound && t < table_.used_count();
           t = t + 1 < table_.used_count() ? reached.FindNthClear(t + 1, 0, table_.used_count()) : kBitNotFound)
        table_.SetValue(t, fat::kInvalidCluster);
    }
    walk_.Take(walker.exclusion(), visitors.fill, selection, walker.boot_copies());
    if (visitors.hash != nullptr) hashes_.TakeRecords(std::move(visitors.hash->records()));
    if (visitors.directories != nullptr) {
      directory_clusters_ = std::move(visitors.directories->clusters());
      directory_ranks_.reset();
    }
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

void FATProcessor::WalkWholeTree(bool compare, const FatTraversal* traversal) {
  ReadFATs(compare);
  FatWalkSettings settings = WalkSettings(true, traversal);
  settings.full_check = settings.callback == nullptr;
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

void FATProcessor::WalkHashing(const FatTraversal* traversal) {
  ReadFATs(false);
  std::optional<FatFillVisitor> fill;
  FatDirectoryVisitor directories(table_.used_count());
  FatHashVisitor hash(hashes_.digests_wanted(), hashes_.unhashed_positions());
  FatWalkVisitors visitors;
  // The bytes of a legacy image's last blocks that hold no file data.
  if (legacy_chunk_size_ != 0) visitors.fill = &fill.emplace(FatFillVisitor::ForLegacyTails(table_.used_count(), sectors_per_block_ * sector_size_));
  visitors.directories = &directories;
  visitors.hash = &hash;
  RunWalk(WalkSettings(true, traversal), visitors);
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

void FATProcessor::EnsureHashes(const FatTraversal* traversal) {
  if (hashes_.done()) return;
  // A listing walk left the table cut to its selection without digests:
  // digests taken now would not be those of the volume.
  if (hashes_.traversed_without_digests())
    ThrowInternalError(31, kSiteFile, "Internal error: digests asked for after a traversal without them");
  std::vector<uint64_t>& unhashed = hashes_.unhashed_positions();
  unhashed = GetSnapshotData();
  std::sort(unhashed.begin(), unhashed.end());
  WalkHashing(traversal);
  std::vector<uint64_t>().swap(hashes_.unhashed_positions());
  hashes_.set_done(true);
}

// The visitor always sees a walk: with `deferred` and hashes already taken,
// a listing walk runs without digests; with `deferred` one walk does both.
// Without `deferred` (no incremental backup follows) nothing will ask for the
// digests, so the walk takes none: most of a listing's time went to them.
bool FATProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) {
  if (callback == nullptr) return deferred;
  const FatTraversal traversal{callback, context};
  if (deferred && hashes_.done()) {
    WalkWholeTree(false, &traversal);
  } else {
    hashes_.set_done(false);
    hashes_.set_digests_wanted(deferred);
    struct Wanted {
      FatHashes* h;
      ~Wanted() { h->set_digests_wanted(true); }
    } wanted{&hashes_};
    EnsureHashes(&traversal);
    if (!deferred) {
      hashes_.set_done(false);
      hashes_.MarkTraversedWithoutDigests();
    }
  }
  filter_active_ = true;
  for (uint32_t t = 0; t < table_.used_count(); ++t) {
    if (walk_.selected.Test(t)) continue;
    table_.SetValue(t, fat::kInvalidCluster);
    if (directory_clusters_.Test(t)) directory_clusters_.Set(t, false);
  }
  // Keep only the chain heads in the selection.
  Bitmap heads;
  heads.Assign(walk_.selected);
  for (uint32_t t = 0; t < table_.used_count(); ++t) {
    if (!walk_.selected.Test(t)) continue;
    const int32_t v = table_.Value(t);
    if (v >= 0) heads.Set(static_cast<uint32_t>(v), false);
  }
  walk_.selected.Swap(heads);
  // The filter: first clusters of the selected chains, as cluster indexes.
  GetExcludedBitmap(filter_);
  return deferred;
}

void FATProcessor::CalculateIncrementalHashes(Bitmap& records, AlignedBuffer& digests, Bitmap& changed) {
  EnsureHashes();
  hashes_.Compare(table_, block_count_, filter_active_ ? &walk_.selected : nullptr, records, digests, changed);
}

void FATProcessor::GetIncrementalBitmap(Bitmap& bitmap) {
  EnsureHashes();
  FatHashes::DirectoryClusters(table_, block_count_, directory_clusters_, bitmap);
}

}  // namespace resizer
