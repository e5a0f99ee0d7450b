// FatVolumeWalk: the FAT volume's walks of its directory tree (each a FatWalker with the visitors it needs), what they
// leave behind. The walks see the volume through its narrow face (FatVolume, fat_volume.h).
//
// The walks:
//  - counting (ReadControlStructures for a used-cluster bitmap): the root only;
//  - whole tree (the check, a resize or copy source): every directory, the
//    cluster fill and the directory clusters; with a traversal callback, the
//    listing's selection;
//  - touching (after a snapshot copy): every file cluster read once;
//  - hashing: the digests and the directory clusters;
//  - removing filtered entries (after a filtered copy);
//  - imaging: the entries and file tails of an image (CreateChunkEnumerator).
// Each but the last reads the FAT copy in use first; an image's walk reads
// the table as the image holds it.
#include "fs/fat/fat_volume_walk.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_least_size.h"
#include "fs/fat/fat_legacy_image.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_volume.h"
#include "fs/fat/fat_walker.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100045;

}  // namespace

FatVolumeWalk::FatVolumeWalk() = default;
FatVolumeWalk::~FatVolumeWalk() = default;

FatWalkSettings FatVolumeWalk::Settings(const FatVolume& volume, bool whole_tree,
                                        const FatTraversal* traversal) const {
  const FatFileSelection& selection = volume.selection();
  FatWalkSettings s;
  s.whole_tree = whole_tree;
  if (traversal != nullptr) {
    s.callback = traversal->callback;
    s.context = traversal->context;
  }
  s.exclude_system_files = selection.exclude_system_files();
  s.excluded_entry_position = selection.excluded_entry_position();
  s.filter = selection.active() ? &selection.filter() : nullptr;
  s.legacy_image = volume.legacy().enabled();
  s.volume_flags = volume.flags();
  s.boot_places = results_.boot;
  return s;
}

void FatVolumeWalk::Run(FatVolume& volume, const FatWalkSettings& settings, FatWalkVisitors visitors) {
  std::optional<FatSelectionVisitor> selection;
  if (settings.callback != nullptr) visitors.selection = &selection.emplace(volume.table().used_count());
  FatWalker walker(volume, settings, visitors);
  // The volume's figures and these results are what the walk found, as far as it got.
  const auto take = [&] {
    TakeRepairs(walker, volume.table());
    volume.TakeWalkFigures(walker);
    results_.Take(walker.exclusion(), visitors.fill, selection, walker.boot_copies());
    if (visitors.hash != nullptr) hashes_.TakeRecords(std::move(visitors.hash->records()));
    if (visitors.directories != nullptr) {
      directory_clusters_ = std::move(visitors.directories->clusters());
      directory_ranks_.reset();
    }
  };
  try {
    walker.Run();
  } catch (...) {
    take();
    throw;
  }
  take();
  // The walk counted the clusters the files need per cluster size.
  volume.UpdateLeastCopySize();
}

void FatVolumeWalk::Counting(FatVolume& volume, bool compare) {
  volume.ReadTable(compare, false);
  Run(volume, Settings(volume, false, nullptr), FatWalkVisitors());
}

void FatVolumeWalk::WholeTree(FatVolume& volume, bool compare, const FatTraversal* traversal) {
  volume.ReadTable(compare, false);
  FatWalkSettings settings = Settings(volume, true, traversal);
  settings.full_check = settings.callback == nullptr;
  const uint32_t used = volume.table().used_count();
  FatFillVisitor fill = FatFillVisitor::ForSource(used, volume.cluster_sectors());
  FatDirectoryVisitor directories(used);
  FatWalkVisitors visitors;
  visitors.fill = &fill;
  visitors.directories = &directories;
  Run(volume, settings, visitors);
}

void FatVolumeWalk::Touching(FatVolume& volume) {
  volume.ReadTable(false, true);
  // A legacy image is no snapshot source: its clusters are not touched.
  std::optional<FatTouchVisitor> touch;
  FatWalkVisitors visitors;
  if (!volume.legacy().enabled()) visitors.touch = &touch.emplace(volume);
  Run(volume, Settings(volume, true, nullptr), visitors);
}

void FatVolumeWalk::Hashing(FatVolume& volume, const FatTraversal* traversal) {
  volume.ReadTable(false, false);
  const uint32_t used = volume.table().used_count();
  std::optional<FatFillVisitor> fill;
  FatDirectoryVisitor directories(used);
  FatHashVisitor hash(hashes_.digests_wanted(), hashes_.unhashed_positions());
  FatWalkVisitors visitors;
  // The bytes of a legacy image's last blocks that hold no file data.
  if (volume.legacy().chunk_bytes() != 0)
    visitors.fill = &fill.emplace(FatFillVisitor::ForLegacyTails(used, volume.cluster_sectors() * volume.sector_size()));
  visitors.directories = &directories;
  visitors.hash = &hash;
  Run(volume, Settings(volume, true, traversal), visitors);
}

void FatVolumeWalk::RemovingFiltered(FatVolume& volume) {
  volume.ReadTable(false, false);
  FatFilterVisitor filter(volume);
  FatWalkVisitors visitors;
  visitors.filter = &filter;
  Run(volume, Settings(volume, true, nullptr), visitors);
}

void FatVolumeWalk::Imaging(FatVolume& volume, const Bitmap& image, std::vector<uint64_t>& deleted,
                            std::vector<std::pair<uint32_t, uint32_t>>& tails) {
  FatWalkSettings settings = Settings(volume, true, nullptr);
  // Every entry is seen as it is: the set-aside files are simply outside
  // the image.
  settings.exclude_system_files = false;
  settings.excluded_entry_position = 0;
  settings.legacy_image = false;
  settings.filter = &image;
  FatImageVisitor collect(deleted, tails, uint64_t{volume.cluster_sectors()} * volume.sector_size());
  FatWalkVisitors visitors;
  visitors.image = &collect;
  FatWalker walker(volume, settings, visitors);
  walker.Run();
  collect.Finish();
}

void FatVolumeWalk::RemoveFilteredEntries(FatVolume& volume) {
  if (!volume.selection().active())
    ThrowInternalError(25, kSiteFile, "Internal error: no file filter for the filtered scan");
  RemovingFiltered(volume);
}

void FatVolumeWalk::EnsureHashes(FatVolume& volume, const FatTraversal* traversal) {
  if (hashes_.done()) return;
  // A listing walk left the table cut to its selection without digests:
  // digests taken now would not be those of the volume.
  if (hashes_.traversed_without_digests())
    ThrowInternalError(31, kSiteFile, "Internal error: digests asked for after a traversal without them");
  std::vector<uint64_t>& unhashed = hashes_.unhashed_positions();
  unhashed = volume.SnapshotData();
  std::sort(unhashed.begin(), unhashed.end());
  Hashing(volume, traversal);
  std::vector<uint64_t>().swap(hashes_.unhashed_positions());
  hashes_.set_done(true);
}

// The visitor always sees a walk: with `deferred` and hashes already taken,
// a listing walk runs without digests; with `deferred` one walk does both.
// Without `deferred` (no incremental backup follows) nothing will ask for the
// digests, so the walk takes none: most of a listing's time went to them.
void FatVolumeWalk::Traverse(FatVolume& volume, const FatTraversal& traversal, bool deferred) {
  if (deferred && hashes_.done()) {
    WholeTree(volume, false, &traversal);
    return;
  }
  hashes_.set_done(false);
  hashes_.set_digests_wanted(deferred);
  struct Wanted {
    FatHashes* h;
    ~Wanted() { h->set_digests_wanted(true); }
  } wanted{&hashes_};
  EnsureHashes(volume, &traversal);
  if (!deferred) {
    hashes_.set_done(false);
    hashes_.MarkTraversedWithoutDigests();
  }
}

const Bitmap& FatVolumeWalk::FitDirectoryBits(uint32_t used) {
  if (directory_clusters_.End() != used) directory_clusters_.Reset(used);
  return directory_clusters_;
}

const CountedBitmap<Bitmap>& FatVolumeWalk::DirectoryRanks() const {
  if (!directory_ranks_) directory_ranks_.reset(new CountedBitmap<Bitmap>(&directory_clusters_));
  return *directory_ranks_;
}

uint64_t FatVolumeWalk::DirectoryUsedSectors(const FatVolume& volume, uint32_t start, uint32_t& clusters,
                                             uint32_t root_entries) const {
  const FatTable& table = volume.table();
  const uint32_t spc = volume.cluster_sectors();
  uint64_t sectors = 1, power = 1;
  clusters = 0;
  for (uint32_t cur = start; clusters < table.used_count();) {
    ++clusters;
    if (spc == 1) {
      if (DirectoryFill(cur)) ++sectors;
    } else if (power <= (uint64_t{1} << 40)) {
      sectors += uint64_t{ClusterFill(cur)} * power;
      power *= spc;
    }
    const std::optional<uint32_t> v = table.Next(cur);
    if (!v) break;
    cur = *v;
  }
  // NOTE: the root's entries in use may exceed its chain when a merge adds
  // entries to it; the blocks beyond the chain then travel as fillers of the
  // root's unit and are written as new root clusters.
  const fat::RootPlace& root = volume.geometry().root;
  if (root.cluster().has_value() && start == table.IndexOf(*root.cluster()))
    return std::max<uint64_t>(fat::RootClustersFor(root_entries, 1, volume.sector_size()), 1);
  // A fill the walk did not record cannot claim more than the chain holds.
  return std::min<uint64_t>(std::max<uint64_t>(sectors, 1), uint64_t{clusters} * spc);
}

void FatVolumeWalk::CutToSelection(FatTable& table) {
  Bitmap& selected = results_.selected;
  for (uint32_t t = 0; t < table.used_count(); ++t) {
    if (selected.Test(t)) continue;
    table.SetValue(t, fat::kInvalidCluster);
    if (directory_clusters_.Test(t)) directory_clusters_.Set(t, false);
  }
  // Keep only the chain heads in the selection.
  Bitmap heads;
  heads.Assign(selected);
  for (uint32_t t = 0; t < table.used_count(); ++t) {
    if (!selected.Test(t)) continue;
    const int32_t v = table.Value(t);
    if (v >= 0) heads.Set(static_cast<uint32_t>(v), false);
  }
  selected.Swap(heads);
}

void FatVolumeWalk::SelectionBitmap(const FatTable& table, const FatEntrySlots& slots, Bitmap& bitmap) const {
  const Bitmap& selected = results_.selected;
  Bitmap out;
  uint32_t last = kBitNotFound;
  if (selected.End() != 0) {
    for (uint32_t t = selected.End(); t-- > 0;)
      if (selected.Test(t)) {
        last = t;
        break;
      }
  }
  if (last == kBitNotFound || !table.ranked()) {
    out.Reset(1);
  } else {
    out.Reset(table.ClusterOf(last) + 1);
    uint32_t cluster = 0;
    for (uint32_t t = 0; t <= last; ++t, ++cluster) {
      cluster = table.used().FindNextSet(cluster, table.used().End());
      if (cluster == kBitNotFound) break;
      if (selected.Test(t)) out.Set(cluster, true);
    }
  }
  // Past the clusters: the bit that says the selected empty files follow
  // (set), then theirs.
  if (selected.End() != 0 && table.ranked()) {
    const CountedBitmap<Bitmap> ranks(&directory_clusters_);
    uint32_t top = std::max(out.End(), slots.clusters + 1);
    std::vector<uint32_t> bits;
    for (const FatEmptyEntry& e : results_.selected_empty) {
      if (const std::optional<uint32_t> bit = FatFileSelection::EmptyEntryBit(slots, e.directory, e.slot, ranks)) {
        bits.push_back(*bit);
        top = std::max(top, *bit + 1);
      }
    }
    Bitmap wide(top);
    for (uint32_t c = out.FindNextSet(0, out.End()); c != kBitNotFound; c = out.FindNextSet(c + 1, out.End()))
      wide.Set(c, true);
    wide.Set(slots.clusters, true);
    for (uint32_t bit : bits) wide.Set(bit, true);
    out.Swap(wide);
  }
  bitmap.Swap(out);
}

void FatVolumeWalk::TakeKeptClusters(FatTable& table, Bitmap& out) {
  for (uint32_t head : results_.excluded_chains) {
    uint32_t t = head;
    for (uint32_t steps = 0; steps <= table.used_count() && t < table.used_count(); ++steps) {
      const int32_t next = table.Value(t);
      table.SetValue(t, fat::kInvalidCluster);
      if (next < 0) break;
      t = static_cast<uint32_t>(next);
    }
  }
  results_.excluded_chains.clear();
  // The used bits and the table indexes walk side by side.
  out.Assign(table.used());
  uint32_t cluster = 0;
  for (uint32_t t = 0; t < table.used_count(); ++t, ++cluster) {
    cluster = table.used().FindNextSet(cluster, table.used().End());
    if (cluster == kBitNotFound) break;
    const int32_t v = table.Value(t);
    if (v == fat::kInvalidCluster || v == fat::kBadCluster) out.Set(cluster, false);
  }
}

void FatVolumeWalk::TakeRepairs(FatWalker& walker, FatTable& table) {
  const FatTableRepairs& repairs = walker.repairs();
  for (uint32_t t : repairs.cuts()) table.SetValue(t, fat::kEndOfChain);
  if (repairs.reached().has_value()) {
    const Bitmap& reached = *repairs.reached();
    for (uint32_t t = reached.FindNthClear(0, 0, table.used_count()); t != kBitNotFound && t < table.used_count();
         t = t + 1 < table.used_count() ? reached.FindNthClear(t + 1, 0, table.used_count()) : kBitNotFound)
      table.SetValue(t, fat::kInvalidCluster);
  }
}

FatEntrySlots FatVolumeWalk::EntrySlots(const FatVolume& volume) {
  const fat::FatGeometry& g = volume.geometry();
  FatEntrySlots slots;
  slots.clusters = volume.clusters();
  slots.per_cluster = uint64_t{volume.cluster_sectors()} * volume.sector_size() / fat::kDirEntrySize;
  slots.root_slots = g.root.fixed() ? uint64_t{g.root_sectors} * volume.sector_size() / fat::kDirEntrySize : 0;
  return slots;
}

}  // namespace resizer
