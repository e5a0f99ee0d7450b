// FatLayoutPlanner and the variant rules it consults: reserved sectors, FATs, root directory size, cluster size and
// count, the data-area shift and the least copy size of a new FAT layout; and the volume's side, which takes the
// planned layout, the copied identity and the label in FATProcessor::CalculateParameters.
//
// Plan, in order:
//  1. the sector size must be valid; the volume is cut to 32 bits of sectors;
//  2. a source must be FAT12/FAT16/FAT32 with the same sector size; its
//     cluster counts per cluster size and root entries in use are taken;
//  3. reserved sectors, number of FATs and the fixed root's size;
//  4. the cluster size: the one asked for, else the smallest size the variant
//     accepts (at least the alignment), else the largest that holds the data;
//     with `smallest`, the size of the smallest FATs-plus-data total;
//  5. the cluster count for that size (the source's blocks are planned
//     against it in a hand-out of the planner's own), the FAT size and the data area start, moved onto a 4-KiB (or the
//     asked) alignment when there is room;
//  6. the volume size, hidden sectors, clusters needed, the label and dirty
//     requests and a new volume's root place.
//
// New volumes keep their cluster count clear of the width boundaries, so
// that every reader takes the same FAT width from the count: FAT12 at most
// 4,084 clusters, FAT16 from 4,087 to 65,518, FAT32 from 65,536 (65,526 when
// small FAT32 volumes are allowed).
#include "fs/fat/fat_layout_planner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_errors.h"
#include "engine/refusal_reason.h"
#include "foundation/common/text_conversion.h"
#include "fs/fat/fat_least_size.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_variant.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100008;

using fat::kNewFat12MaxClusters;
using fat::kNewFat16MaxClusters;
using fat::kNewFat16MinClusters;
using fat::kNewFat32MinClusters;
using fat::kSmallFat32MinClusters;

// A refusal of the layout with its reason: a resize or copy (`resize`) gets
// ResizeImpossible, a format FormatImpossible.
[[noreturn]] void Refuse(bool resize, unsigned site, const std::string& why) { RefuseLayout(resize, site, kSiteFile, why); }

std::string Bytes(uint64_t sectors, uint32_t sector_size) { return std::to_string(sectors * sector_size) + " bytes"; }

uint32_t Log2(uint32_t v) {
  uint32_t k = 0;
  while (v > 1) {
    v >>= 1;
    ++k;
  }
  return k;
}

// Steps 3 to 6 of a fit: the largest cluster count whose FAT copies and
// clusters fit in `available` sectors. Sets the fit's cluster count.
void FitInto(const FatVariant& v, const FatFit& f, uint64_t available, uint32_t fats) {
  uint32_t& count = *f.clusters;
  const uint32_t spc = f.sectors_per_cluster;
  auto fat_sectors = [&] { return v.FatSectors(count, f.sector_size); };
  count = static_cast<uint32_t>(std::min<uint64_t>(available / spc, std::numeric_limits<uint32_t>::max()));
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t fat = uint64_t{fats} * fat_sectors();
    count = available > fat ? static_cast<uint32_t>(std::min<uint64_t>((available - fat) / spc, std::numeric_limits<uint32_t>::max())) : 0;
  }
  uint64_t remaining = available - uint64_t{count} * spc;
  while (count != 0 && uint64_t{fats} * fat_sectors() > remaining) {
    const uint64_t fat = uint64_t{fats} * fat_sectors();
    uint64_t d = std::min<uint64_t>((fat - remaining - 1) / spc + 1, count);
    if (d > 1) {
      const uint32_t keep = count;
      count = static_cast<uint32_t>(keep - d);
      const uint64_t smaller = uint64_t{fats} * fat_sectors();
      count = keep;
      d = smaller > remaining ? std::min<uint64_t>((smaller - remaining - 1) / spc + 1, count) : 1;
    }
    count -= static_cast<uint32_t>(d);
    remaining += d * spc;
  }
}

}  // namespace

// ---- FAT12/FAT16 variant rules ----

namespace fat {

void FixedRootVariant::SizeRootDirectory(const VolumeParameters& parameters, uint32_t sector_size,
                                         uint32_t entries_in_use, FatGeometry& g) const {
  const uint32_t maximum = 0x1FFFE0u / sector_size;
  const uint32_t requested = parameters.root_directory_sectors;
  if (requested > maximum) throw FormatImpossible(1, kSiteFile);
  const uint32_t per_sector = sector_size / kDirEntrySize;
  const uint32_t needed = (entries_in_use + per_sector - 1) / per_sector;
  if (needed > maximum) throw ResizeImpossible(2, kSiteFile);
  if (requested != 0 && requested < needed) {
    if (parameters.strict_sizes) throw ResizeImpossible(3, kSiteFile);
    g.root_sectors = needed;
  } else if (requested == 0) {
    g.root_sectors = std::max(needed, 16384u / sector_size);
  } else {
    g.root_sectors = requested;
  }
}

uint32_t FixedRootVariant::MaximalAlignmentSectors(const FatGeometry& g, uint32_t sector_size) const {
  const uint32_t maximum = 0x1FFFE0u / sector_size;
  return maximum > g.root_sectors ? maximum - g.root_sectors : 0;
}

bool FixedRootVariant::FitClusters(const FatFit& f) const {
  FatLayoutRequest& r = *f.request;
  const FatGeometry& g = *f.geometry;
  uint32_t& count = *f.clusters;
  r.capped_at = 0;
  r.minimum_clusters = std::max<uint32_t>(f.minimal_clusters, 1);
  const uint64_t fixed = uint64_t{g.reserved_sectors} + g.root_sectors;
  const uint64_t available = f.volume_sectors > fixed ? f.volume_sectors - fixed : 0;
  FitInto(*this, f, available, g.fat_count);
  switch (r.wanted_fat_bits) {
    case 12:
      if (count > kNewFat12MaxClusters) {
        r.capped_at = count = kNewFat12MaxClusters;
        return false;
      }
      return true;
    case 16:
      if (count > kNewFat16MaxClusters) {
        r.capped_at = count = kNewFat16MaxClusters;
        return false;
      }
      return count >= kNewFat16MinClusters;
    default:
      if (count > kNewFat16MaxClusters) {
        r.capped_at = count = kNewFat16MaxClusters;
        return false;
      }
      // Counts on the FAT12/FAT16 boundary are read as either width.
      if (count > kNewFat12MaxClusters && count < kNewFat16MinClusters) count = kNewFat12MaxClusters;
      return true;
  }
}

// ---- FAT32 variant rules ----

bool ClusterRootVariant::FitClusters(const FatFit& f) const {
  FatLayoutRequest& r = *f.request;
  const FatGeometry& g = *f.geometry;
  uint32_t& count = *f.clusters;
  r.capped_at = 0;
  const uint32_t floor = r.allow_small_fat32 ? kSmallFat32MinClusters : kNewFat32MinClusters;
  r.minimum_clusters = std::max(f.minimal_clusters, floor);
  const uint64_t available = f.volume_sectors > g.reserved_sectors ? f.volume_sectors - g.reserved_sectors : 0;
  FitInto(*this, f, available, g.fat_count);
  if (count > kFat32MaxClusters) {
    r.capped_at = count = kFat32MaxClusters;
    return false;
  }
  return f.sectors_per_cluster >= 64 || (f.sectors_per_cluster >= 8 && count <= 0x200000u);
}

}  // namespace fat

// ---- the planner ----

// The fixed parts as Plan lays them out for a copy of this volume into its
// own variant with default parameters: 32 reserved sectors for FAT32, the
// source's for FAT12/FAT16 and a fixed root of at least 16 KiB; the source's
// FAT count; any cluster size up to 32 KiB, and 64 KiB when the volume has
// it (a copy keeps it).
uint64_t FatLayoutPlanner::LeastCopySectors(const FATProcessor& volume) {
  const uint32_t sector_size = volume.sector_size();
  fat::LeastSizeInputs in;
  in.fat32 = volume.GetFSType() == kFSFAT32;
  in.sector_size = sector_size;
  in.fat_count = volume.geometry().fat_count;
  in.cluster_counts = volume.cluster_counts();
  in.allow_128_sectors = volume.sectors_per_block() == 128;
  if (in.fat32) {
    in.reserved_sectors = 32;
  } else {
    const uint32_t per_sector = sector_size / fat::kDirEntrySize;
    const uint32_t entries = volume.volume().root_entries_in_use();
    in.reserved_sectors = volume.geometry().reserved_sectors;
    in.root_entries_in_use = entries;
    in.root_sectors = std::max((entries + per_sector - 1) / per_sector, 16384u / sector_size);
  }
  return fat::LeastVolumeSectors(in);
}

uint32_t FatLayoutPlanner::MinimalClusters(const FatNewLayout& l) const {
  const uint32_t spc = l.sectors_per_cluster;
  return variant_.MinimalClusterCount(l.cluster_counts[Log2(spc) & 7],
                                      fat::RootClustersFor(l.root_entries_in_use, spc, place_.sector_size));
}

bool FatLayoutPlanner::FitClusters(FatNewLayout& l) const {
  FatFit fit;
  fit.sector_size = place_.sector_size;
  fit.sectors_per_cluster = l.sectors_per_cluster;
  fit.volume_sectors = l.volume_sectors;
  fit.minimal_clusters = MinimalClusters(l);
  fit.geometry = &l.geometry;
  fit.request = &l.request;
  fit.clusters = &l.clusters;
  return variant_.FitClusters(fit);
}

FatNewLayout FatLayoutPlanner::Plan(const VolumeParameters& p, FSProcessor* source_fs, const FatNewLayout& current,
                                    const ClusterSizeSettled& settled) const {
  FatNewLayout l = current;
  FatLayoutRequest& request = l.request;
  fat::FatGeometry& g = l.geometry;
  const uint32_t sector_size = place_.sector_size;
  const bool fat32 = place_.type == kFSFAT32;
  // 1. Sector size and volume size.
  if (!fat::IsValidFATSectorSize(sector_size)) throw FormatImpossible(10, kSiteFile);
  l.volume_sectors = std::min<uint64_t>(place_.partition_size, std::numeric_limits<uint32_t>::max());
  request.allow_small_fat32 = p.allow_small_fat32;
  request.wanted_fat_bits = place_.type == kFSFAT16 ? p.fat_bits : 0;
  if (request.wanted_fat_bits != 0 && request.wanted_fat_bits != 12 && request.wanted_fat_bits != 16)
    throw FormatImpossible(11, kSiteFile);
  // 2. The source.
  FATSourceProcessor* source = nullptr;
  const FATProcessor* r = nullptr;
  if (source_fs != nullptr) {
    request.other_type = source_fs->GetFSType();
    source = dynamic_cast<FATSourceProcessor*>(source_fs);
    if ((request.other_type != kFSFAT16 && request.other_type != kFSFAT32) || source == nullptr)
      throw ResizeImpossible(12, kSiteFile);
    if (source_fs->sector_size() != sector_size) throw ResizeImpossible(13, kSiteFile);
    r = source->source_volume();
    if (r == nullptr) throw ResizeImpossible(14, kSiteFile);
    l.cluster_counts = source->cluster_counts();
    l.root_entries_in_use = source->RootEntriesInCopy();
  }
  // 3. Reserved sectors, FATs, fixed root.
  g.reserved_sectors = p.fat_reserved_sectors;
  if (g.reserved_sectors == 0)
    g.reserved_sectors = fat32 ? 32 : (r != nullptr && request.other_type == kFSFAT16 ? r->geometry().reserved_sectors : 1);
  if (g.reserved_sectors > 0xFFFF) throw FormatImpossible(15, kSiteFile);
  g.fat_count = p.fat_count != 0 ? p.fat_count : (r != nullptr ? r->geometry().fat_count : 2);
  if (g.fat_count >= 128) throw FormatImpossible(16, kSiteFile);
  variant_.SizeRootDirectory(p, sector_size, l.root_entries_in_use, g);
  // 4. The cluster size.
  uint32_t size = 1;
  if (p.sectors_per_block != 0) {
    const uint32_t s = p.sectors_per_block;
    if (!fat::IsValidFATClusterSize(s) || (s == 128 && !p.fat_allow_128_sectors_per_cluster))
      Refuse(false, 17, "a cluster of " + std::to_string(s) + " sectors (" + Bytes(s, sector_size) +
                            ") is not one FAT takes: 1, 2, 4, 8, 16, 32 or 64 sectors");
    size = s;
  } else {
    const uint32_t a = fat::IsValidFATClusterSize(p.alignment) ? p.alignment : 1;
    bool found = false;
    uint64_t best_total = 0;
    for (uint32_t s = p.fat_allow_128_sectors_per_cluster ? 128 : 64; s >= 1; s /= 2) {
      l.sectors_per_cluster = s;
      const bool fits = FitClusters(l);
      if (l.clusters < request.minimum_clusters) continue;
      if (p.smallest) {
        l.clusters = request.minimum_clusters;
        const uint64_t total = uint64_t{variant_.FatSectors(l.clusters, sector_size)} * g.fat_count + uint64_t{s} * l.clusters;
        if (!found || total <= best_total) {
          best_total = total;
          size = s;
        }
        found = true;
      } else if (!found) {
        size = s;
        found = true;
      } else if (fits && s >= a) {
        size = s;
      }
    }
  }
  // 5. The cluster count for that size.
  l.sectors_per_cluster = size;
  FitClusters(l);
  const std::string variant = fat32 ? "FAT32" : request.wanted_fat_bits == 12 ? "FAT12" : "FAT16";
  const std::string clusters_of = " clusters of " + Bytes(size, sector_size);
  if (l.clusters < request.minimum_clusters || l.clusters == 0) {
    const std::string why = "the size of " + std::to_string(place_.partition_size) + " sectors holds " +
                            std::to_string(l.clusters) + clusters_of + "; " + variant + " needs at least " +
                            std::to_string(request.minimum_clusters) +
                            (source != nullptr ? " (the files and the variant's least count)" : "");
    Refuse(source != nullptr, source != nullptr ? 18 : 19, why);
  }
  // FAT16 asked for on a volume too small for it is refused rather than
  // written as FAT12.
  if (request.wanted_fat_bits == 16 && l.clusters < kNewFat16MinClusters)
    Refuse(false, 20, "FAT16 needs at least " + std::to_string(kNewFat16MinClusters) + clusters_of + "; the size holds " +
                          std::to_string(l.clusters));
  // NOTE: a volume is never laid out smaller than its place without a word:
  // a cluster size whose largest count cannot fill the size is refused (a
  // copy or resize that kept the source's cluster size then chooses one).
  if (request.capped_at != 0 && !p.smallest)
    Refuse(source != nullptr, 24,
           variant + " with clusters of " + Bytes(size, sector_size) + " holds at most " + std::to_string(request.capped_at) +
               " clusters, less than the " + std::to_string(place_.partition_size) + " sectors asked; a larger cluster " +
               "size (or another variant) reaches it");
  if (p.smallest) l.clusters = request.minimum_clusters;
  // The source's blocks planned against the cluster size (its refusals come
  // here), read through a hand-out of the planner's own.
  std::unique_ptr<FatBlockHandOut> planned;
  if (source != nullptr) {
    planned = OpenBlockHandOut(*source, Target(size));
    if (settled) settled(size);
  }
  // The disk the source's blocks lie on as the copy sees it (a merge's: the
  // destination's when its second volume lies there).
  const Fdisk::SimpleDisk* source_disk =
      source == nullptr ? nullptr : planned != nullptr ? planned->disk() : source->hand_out().disk();
  g.sectors_per_fat = variant_.FatSectors(l.clusters, sector_size);
  g.data_start = FatVariant::DataAreaStart(g);
  AlignDataArea(l, p, source, source_disk);
  // 6. Sizes, requests, the new root.
  l.volume_sectors = g.data_start + uint64_t{l.clusters} * l.sectors_per_cluster;
  if (l.volume_sectors > place_.partition_size)
    ThrowInternalError(21, kSiteFile, "Internal error: FAT layout exceeds its partition");
  request.hidden_sectors = static_cast<uint32_t>(place_.start - p.boot_base);
  const uint32_t needed = MinimalClusters(l);
  request.clusters_needed = needed;
  l.free_clusters = l.clusters > needed ? l.clusters - needed : 0;
  // Bad source sectors where the new boot area, FATs and fixed root go.
  if (source != nullptr && place_.disk != nullptr && source_disk == place_.disk &&
      ((planned != nullptr ? *planned : source->hand_out()).RangeState(
           place_.start, static_cast<uint32_t>(std::min<uint64_t>(g.data_start, std::numeric_limits<uint32_t>::max()))) &
       FATSourceProcessor::kRangeBad) != 0)
    throw BadBlocks(23, kSiteFile);
  request.label_set = source == nullptr ? true : p.label_present;
  request.dirty = p.set_dirty;
  if (source_fs == nullptr) variant_.PlaceNewRoot(g);
  return l;
}

void FatLayoutPlanner::AlignDataArea(FatNewLayout& l, const VolumeParameters& p, FATSourceProcessor* source,
                                     const Fdisk::SimpleDisk* source_disk) const {
  if (p.smallest) return;
  fat::FatGeometry& g = l.geometry;
  const uint32_t sector_size = place_.sector_size;
  const uint32_t spc = l.sectors_per_cluster;
  const uint64_t used = g.data_start + uint64_t{spc} * l.clusters;
  const uint64_t slack = l.volume_sectors > used ? l.volume_sectors - used : 0;
  const uint32_t room = variant_.MaximalAlignmentSectors(g, sector_size);
  uint64_t m = std::min<uint64_t>(slack, room);
  uint32_t freed = 0;
  if (l.clusters > l.request.minimum_clusters) {
    const uint32_t smaller = variant_.FatSectors(l.clusters - 1, sector_size);
    freed = static_cast<uint32_t>((uint64_t{g.sectors_per_fat - smaller} * g.fat_count) % spc);
    if (freed < room) m = std::max<uint64_t>(m, room - freed);
  }
  const uint64_t limit = std::min<uint64_t>(m, spc - 1);
  uint32_t u = p.alignment != 0 && spc % p.alignment == 0 ? p.alignment : 1;
  const uint32_t four_kib = 4096 / sector_size;
  if (u < four_kib && spc >= four_kib) u = four_kib;
  uint32_t shift = static_cast<uint32_t>((u - g.data_start % u) % u);
  if (shift > limit) shift = 0;
  if (!p.keep_alignment && place_.disk != nullptr && source != nullptr && source_disk == place_.disk)
    shift = ChooseShift(l, *source, shift, static_cast<uint32_t>(limit));
  if (shift == 0) return;
  if (shift > slack) {
    --l.clusters;
    shift = (shift + freed) % spc;
  }
  if (shift == 0) return;
  variant_.AddAlignmentSectors(g, shift);
  g.sectors_per_fat = variant_.FatSectors(l.clusters, sector_size);
  g.data_start = FatVariant::DataAreaStart(g);
  // NOTE: the clusters must still end inside the volume.
  while (l.clusters > 0 && g.data_start + uint64_t{spc} * l.clusters > l.volume_sectors) --l.clusters;
}

// The shift that lets the most source clusters keep their place under the
// destination's clusters:
//  1. each data-area alignment of the source (one per volume it presents)
//     gives the shift that puts the destination's clusters on the source's
//     grid of m = min(source, destination cluster size) sectors;
//  2. the candidates are those shifts and their multiples of m up to `limit`;
//  3. one candidate is taken when an exact source block begins under some
//     destination cluster with it; of several, the one under which the most
//     exact blocks begin wins (counted over the clusters the first candidate
//     finds in use, and their predecessors), ties going to the earlier.
// Without any exact block the default shift stays.
uint32_t FatLayoutPlanner::ChooseShift(const FatNewLayout& layout, FATSourceProcessor& source, uint32_t default_shift,
                                       uint32_t limit) const {
  const uint32_t spc = layout.sectors_per_cluster;
  const uint32_t m = std::min(source.sectors_per_block(), spc);
  if (m == 0 || spc == 0) return default_shift;
  constexpr uint32_t kMaxAlignments = 16;
  uint32_t values[kMaxAlignments] = {};
  const uint32_t n = std::min(source.GetDataAlignment(values, m), kMaxAlignments);
  const uint32_t base = static_cast<uint32_t>((place_.start + layout.geometry.data_start) % m);
  std::vector<uint32_t> shifts;
  for (uint32_t i = 0; i < n; ++i) shifts.push_back((m - base + values[i] % m) % m);
  std::sort(shifts.begin(), shifts.end());
  shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
  if (shifts.empty() || shifts.front() > limit) return default_shift;
  std::vector<uint32_t> candidates;
  for (uint32_t v : shifts)
    if (v <= limit) candidates.push_back(v);
  const size_t distinct = candidates.size();
  for (size_t k = 0; k < distinct; ++k)
    for (uint64_t v = uint64_t{candidates[k]} + m; v <= limit; v += m) candidates.push_back(static_cast<uint32_t>(v));
  if (candidates.size() == 1 && candidates.front() == default_shift) return default_shift;
  // NOTE: the source's blocks are numbered by a hand-out of the planner's
  // own (as a resize reads them), so the source keeps its state; a source
  // without one hands its blocks out itself.
  const std::unique_ptr<FatBlockHandOut> own = OpenBlockHandOut(source, Target(spc));
  FatBlockHandOut& blocks = own != nullptr ? *own : source.hand_out();
  blocks.Number();
  const uint64_t data = place_.start + layout.geometry.data_start;
  const uint32_t clusters = layout.clusters;
  auto state = [&](uint32_t shift, uint64_t i) { return blocks.RangeState(data + shift + i * spc, spc); };
  if (candidates.size() == 1) {
    const uint32_t c = candidates.front();
    for (uint32_t i = 0; i < clusters; ++i)
      if ((state(c, i) & FATSourceProcessor::kRangeExact) != 0) return c;
    return default_shift;
  }
  // The first candidate marks the clusters worth counting for the others.
  Bitmap marked;
  marked.Reset(clusters);
  bool any = false;
  uint64_t best_count = 0;
  for (uint64_t i = 0; i <= clusters; ++i) {
    const uint32_t f = state(candidates.front(), i);
    if ((f & (FATSourceProcessor::kRangeUsed | FATSourceProcessor::kRangeExact)) == 0) continue;
    if (i < clusters) marked.Set(static_cast<uint32_t>(i), true);
    if (i > 0) marked.Set(static_cast<uint32_t>(i - 1), true);
    any = true;
    if ((f & FATSourceProcessor::kRangeExact) != 0 && i < clusters) ++best_count;
  }
  if (!any) return default_shift;
  uint32_t best = best_count != 0 ? candidates.front() : default_shift;
  for (size_t k = 1; k < candidates.size(); ++k) {
    uint64_t count = 0;
    for (uint32_t i = 0; i < clusters; ++i)
      if (marked.Test(i) && (state(candidates[k], i) & FATSourceProcessor::kRangeExact) != 0) ++count;
    if (count > best_count) {
      best_count = count;
      best = candidates[k];
    }
  }
  return best;
}

// ---- the volume's side: the planned layout taken in one call ----

uint32_t FATProcessor::GetDataAlignment(uint32_t* out, uint32_t unit) const {
  out[0] = unit == 0 ? 0 : static_cast<uint32_t>((start_ + geometry_.data_start) % unit);
  return 1;
}

void FATProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source_fs) {
  const VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  FatLayoutPlanner::Place place;
  place.type = GetFSType();
  place.sector_size = sector_size_;
  place.start = start_;
  place.partition_size = partition_size_;
  place.disk = disk_;
  FatNewLayout current;
  current.geometry = geometry_;
  current.sectors_per_cluster = sectors_per_block_;
  current.clusters = block_count_;
  current.cluster_counts = cluster_counts_;
  current.root_entries_in_use = root_entries_in_use_;
  current.request = layout_request_;
  FATSourceProcessor* source = source_fs != nullptr ? dynamic_cast<FATSourceProcessor*>(source_fs) : nullptr;
  const FatNewLayout l = FatLayoutPlanner(variant_, place).Plan(p, source_fs, current, [&](uint32_t spc) {
    sectors_per_block_ = spc;
  });
  geometry_ = l.geometry;
  sectors_per_block_ = l.sectors_per_cluster;
  block_count_ = l.clusters;
  fs_size_ = l.volume_sectors;
  free_blocks_ = l.free_clusters;
  cluster_counts_ = l.cluster_counts;
  root_entries_in_use_ = l.root_entries_in_use;
  layout_request_ = l.request;
  // The identity and the label: a copy carries its source's over.
  const FATProcessor* r = source != nullptr ? source->source_volume() : nullptr;
  if (r != nullptr) {
    std::memcpy(label_, r->label(), sizeof label_);
    volume_label_.CopyField(r->volume_label().field());
    boot_.CopyIdentity(r->boot());
    file_count_ = r->file_count();
    directory_count_ = r->directory_count();
    file_bytes_ = r->file_bytes();
    if (!p.new_id) std::memcpy(volume_id_, r->volume_id(), kVolumeIdBytes);
  }
  // A new volume's boot code is the one asked for (kinds checked by the caller).
  if (source == nullptr && p.boot_code != 0) boot_.set_kind(static_cast<BootCodeKind>(p.boot_code));
  geometry_.serial = Common::Le32(volume_id_);
  // The copied root's label entry carries the new label: Resize hands it to
  // the source's hand-out (FatCopyTarget::label).
  if (p.label_present && !volume_label_.SetWide(p.label)) throw UnableToSetVolumeLabel(22, kSiteFile);
}

}  // namespace resizer
