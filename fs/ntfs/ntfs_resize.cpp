// The NTFS resize driver: copy or resize a volume into a planned destination with equal, smaller or larger clusters.
//
// The destination's Resize hands the source (read through its const
// interface) and its own writable layout to an NtfsResizer; Execute goes
// one way, source to destination, in this order (each phase's function and
// file):
//   1. remap set-up: the counted view over the used clusters, in units of
//      one destination cluster; with larger clusters the groups, the shift
//      and the placement (PrepareLargerClusters, ntfs_resize_larger_clusters.cpp);
//   2. the in-place zone of a resize on one disk (SetupInPlaceZone,
//      ntfs_resize_zone.cpp; the destination may start up to a cluster
//      later), then the dry run of every record the resize changes
//      (PlanRecords here, PrepareRecordUpdates and RebuildFileRecords in
//      ntfs_resize_record_rebuild.cpp, UpdateFileRecord in
//      ntfs_resize_record_update.cpp, patches in ntfs_resize_patches.cpp),
//      the label's room and the contiguity of the $MFT head and $MFTMirr
//      (CheckMftContiguity, ntfs_resize_remap.cpp; without the zone when
//      these fail with it): every refusal comes here, before the first write;
//   3. the progress total, announced before the first write;
//   4. the data move (MoveClusters, ntfs_resize_move.cpp: overlapping
//      placements in the order that never overwrites a unit before it has
//      been copied), the pending FILE records rewritten on their way
//      (ReadUnitsAndFixRecords, ntfs_resize_record_fixup.cpp); with larger
//      clusters the group move (MoveLargerClusterGroups);
//   5. the destination's $MFT runlist (WriteDestinationMftRunlist); record
//      I/O of the source goes through the destination from here on;
//   6. the boot sector and its backup in the partition's last sector
//      (WriteBootSectors, ntfs_resize_system_files.cpp);
//   7. every changed FILE record, read and written through the destination
//      (UpdateRecords, ntfs_resize_record_update.cpp; WritePatches);
//   8. smaller or larger clusters: the start VCNs of non-resident attribute
//      lists and the INDX blocks of rescaled indexes (RescaleIndexes,
//      ntfs_resize_rescale.cpp);
//   9. $MFTMirr, then the rebuilt $MFT bitmap, $LogFile and $Bitmap
//      (WriteMftMirror, WriteSystemStreams, ntfs_resize_system_files.cpp);
//  10. the written sectors must equal the announced total; label; with a
//      file filter, the filtered clean-up on the destination
//      (HandOverSelection); dirty flag;
//  11. the placement's special sectors that name moved data follow it
//      (TranslateSpecialSectors).
#include "fs/ntfs/ntfs_resizer.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_processor.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100033;

bool SameLabel(const uint16_t* a, const uint16_t* b) {
  const uint32_t n = LabelLength(a);
  return n == LabelLength(b) && std::memcmp(a, b, n) == 0;
}
}  // namespace

void NTFSProcessor::Resize(FSProcessor& source) {
  if (source.GetFSType() != kFSNTFS) throw ResizeImpossible(1, kSiteFile);
  // The figures of this planned destination its resizer changes.
  NtfsDestinationLayout layout{start_,           geometry_.hidden_sectors, partition_size_, fs_size_,
                               block_count_,     free_blocks_,     tally_.req_blocks,     sectors_written_,
                               minimal_size_,    special_sectors_, records_.place(), geometry_, tally_.free_records,
                               geometry_.total_sectors, resize_plan_};
  NtfsResizer resizer(static_cast<NTFSProcessor&>(source), *this, layout);
  resizer.Execute();
}

NtfsResizer::NtfsResizer(NTFSProcessor& source, NTFSProcessor& destination, NtfsDestinationLayout layout)
    : src_(source), source_(source, source.records(), source.formatter()), dst_(destination), out_(layout) {}

void NtfsResizer::Execute() {
  // Record I/O of the source returns to its own disk, and the zone's outcome
  // is noted in this destination's plan, on every way out.
  struct Cleanup {
    NtfsResizer& r;
    ~Cleanup() {
      r.source_.RouteRecordsTo(nullptr);
      if (r.zone_tried_) r.out_.plan.zone = r.zone_;
    }
  } cleanup{*this};
  // The full read (records, bitmaps, ReqBlocks) when the caller did not ask for it.
  if (src_.records().runlist().Count() == 0 || src_.mft_bitmap().End() == 0 || src_.used_clusters().End() == 0 ||
      src_.hashed_records().End() == 0)
    source_.ReadControlStructures();
  // Larger destination clusters: a whole power of two of the source's, at most 128.
  const bool larger = dst_.sectors_per_block() > src_.sectors_per_block();
  if (larger) {
    const uint32_t ratio = dst_.sectors_per_block() / src_.sectors_per_block();
    if (dst_.sectors_per_block() % src_.sectors_per_block() != 0 || ratio > 128 || (ratio & (ratio - 1)) != 0)
      throw ResizeImpossible(3, kSiteFile);
  }
  if (dst_.sector_size() != src_.sector_size() || dst_.records().record_count() != src_.records().record_count())
    ThrowInternalError(4, kSiteFile, "Internal error: NTFS destination is not planned");

  // 1. Remap set-up.
  NtfsResizeState& s = state_;
  s.mft_bitmap.Assign(src_.mft_bitmap());
  s.unit_scale = larger ? 1 : src_.sectors_per_block() / dst_.sectors_per_block();
  s.cluster_ratio = larger ? dst_.sectors_per_block() / src_.sectors_per_block() : 1;
  s.used_index = std::make_unique<NtfsResizeState::UsedIndex>(&src_.used_clusters());
  s.unit_view = std::make_unique<NtfsResizeState::UnitView>(s.used_index.get(), s.unit_scale);
  s.data_clusters = out_.req_blocks[0];
  if (larger)
    PrepareLargerClusters();
  else if (uint64_t{src_.used_clusters().CountSet(0, src_.block_count())} * s.unit_scale != s.data_clusters)
    ThrowInternalError(5, kSiteFile, "Internal error: ReqBlocks miscalculated");

  // 2. Dry run of every record that changes, first with an in-place zone
  //    (ntfs_resize_zone.cpp), which plans the records itself when it keeps
  //    one; without a zone here.
  s.planning = true;
  if (larger || !SetupInPlaceZone()) PlanRecords();
  s.planning = false;
  s.lists_to_fix.Reset(src_.records().record_count());
  const uint64_t rescale_sectors = s.unit_scale > 1 || larger ? CountRescaleSectors() : 0;
  const bool new_label = !SameLabel(dst_.label(), src_.label());
  if (new_label) {
    // The label must fit the $Volume record before anything is written.
    FileRecord volume(src_.records(), false);
    volume.Load(kRecordVolume, nullptr);
    const std::optional<MutableAttributeView> attr = volume.FindAttr(kAttrVolumeName, 0, nullptr, 0);
    if (!attr || attr->non_resident()) throw UnableToSetVolumeLabel(8, kSiteFile);
    try {
      volume.ResizeAttr(*attr, attr->value_offset() + LabelLength(dst_.label()));
    } catch (const FullCopyingRequired&) {
      throw UnableToSetVolumeLabel(9, kSiteFile);
    }
  }
  out_.geometry.mft_cluster = RemapBlock(s.unit_scale * src_.geometry().mft_cluster);
  out_.geometry.mft_mirror_cluster = RemapBlock(s.unit_scale * src_.geometry().mft_mirror_cluster);

  // 3. Progress: the rebuilt streams, the records, the two boot sectors and the move.
  const uint32_t dspc = dst_.sectors_per_block();
  const uint32_t system_clusters = dst_.geometry().logfile_clusters +
                                   dst_.records().ClustersForBits(src_.records().record_count()) +
                                   dst_.records().ClustersForBits(out_.cluster_count);
  out_.sectors_written = 0;
  out_.free_records = src_.records().record_count() - s.mft_bitmap.CountSet(0, src_.records().record_count());
  s.progress_total =
      uint64_t{system_clusters} * dspc +
      (uint64_t{s.pending.CountSet(0, src_.records().record_count())} + src_.records().mirrored_records()) *
          src_.geometry().sectors_per_record +
      2 + rescale_sectors + PatchWorkSectors();

  // 4. The data.
  if (larger)
    MoveLargerClusterGroups();
  else
    MoveClusters();

  // 5. The destination's $MFT runlist; from here on records live there.
  WriteDestinationMftRunlist();
  const uint32_t mirrored = src_.records().mirrored_records();
  out_.records.mirrored_records = 0;  // $MFTMirr is written once, after the records
  source_.RouteRecordsTo(&dst_.records());

  // 6-10.
  WriteBootSectors();
  UpdateRecords();
  WritePatches();
  if (s.unit_scale > 1 || larger) RescaleIndexes();
  WriteMftMirror();
  out_.records.mirrored_records = mirrored;
  WriteSystemStreams();
  dst_.CheckCopiedSectorCount();
  if (larger) {
    out_.plan.relocation.announced = s.progress_total;
    out_.plan.relocation.written = out_.sectors_written;
  }
  if (new_label && !dst_.volume_information().SetLabel(dst_.label())) throw UnableToSetVolumeLabel(11, kSiteFile);
  HandOverSelection();
  if (out_.plan.mark_dirty) dst_.volume_information().MarkDirty();
  TranslateSpecialSectors();
}

// The destination's $MFT runlist: one run a destination cluster, each at
// the remapped unit of the source VCN it begins at.
void NtfsResizer::WriteDestinationMftRunlist() {
  const NtfsResizeState& s = state_;
  const bool larger = s.cluster_ratio > 1;
  const uint32_t dspc = dst_.sectors_per_block();
  const uint64_t mft_vcns =
      (uint64_t{src_.geometry().sectors_per_record} * src_.records().record_count() + dspc - 1) / dspc;
  uint32_t unit = 0;
  for (uint64_t v = 0; v < mft_vcns; ++v) {
    if (v % s.unit_scale == 0) {
      // With larger clusters destination VCN v begins at source VCN r v.
      const uint64_t source_vcn = larger ? v * s.cluster_ratio : v / s.unit_scale;
      if (source_vcn >= kNoBlock32) throw CorruptRunList(13, kSiteFile);
      const uint32_t lcn = src_.records().runlist().VcnToLcn(static_cast<uint32_t>(source_vcn));
      if (lcn == kNone) throw CorruptRunList(10, kSiteFile);
      unit = s.unit_scale * lcn;
    } else {
      ++unit;
    }
    out_.records.runlist.Add(static_cast<uint32_t>(v), RemapBlock(unit), 1);
  }
}

// With a file filter the selection moves to the destination, whose filtered
// clean-up drops the index entries and names of the files left out and
// rebuilds both bitmaps from the kept records; the source keeps none.
void NtfsResizer::HandOverSelection() {
  if (!src_.selection().active()) return;
  dst_.SetFileFilter(&src_.selection().selected());
  source_.DropSelection();
  dst_.RemoveUnselectedFiles();
}

// Entries 1 to 3 of the placement's extra record (absolute sectors, 0 for
// none) that name a sector of a used source cluster follow that sector's data to the destination; the
// others are left alone. NOTE: a sector inside a cluster keeps its offset,
// so an entry that names any sector of moved data stays true.
void NtfsResizer::TranslateSpecialSectors() {
  NtfsResizeState& s = state_;
  const uint32_t dspc = dst_.sectors_per_block();
  for (uint32_t i = 1; i < kSpecialSectorCount; ++i) {
    const uint64_t p = src_.special_sectors()[i];
    if (p == 0 || p < src_.start()) continue;  // 0: no entry
    const uint64_t cluster = (p - src_.start()) / src_.sectors_per_block();
    if (cluster >= src_.block_count() || !src_.used_clusters().Test(static_cast<uint32_t>(cluster))) continue;
    const uint32_t offset = static_cast<uint32_t>(p - src_.start() - cluster * src_.sectors_per_block());
    const uint32_t unit = static_cast<uint32_t>(cluster) * s.unit_scale + offset / dspc;
    out_.special_sectors[i] = out_.start + uint64_t{RemapBlock(unit)} * dspc + offset % dspc;
  }
}

// The dry run: every pending record rewritten in memory; records that do not
// change leave the pending set. FullCopyingRequired when one cannot be.
// Files that overflow are rebuilt into patches (ntfs_resize_record_rebuild.cpp); a
// refused plan leaves the MFT bitmap and the free cluster count as they were.
void NtfsResizer::PlanRecords() {
  NtfsResizeState& s = state_;
  CheckMftContiguity();
  s.pending.Assign(src_.hashed_records());
  s.records_to_fix.Reset(src_.records().record_count());
  const Bitmap mft_bitmap(state_.mft_bitmap);
  const uint32_t free_clusters = out_.free_clusters;
  try {
    // With equal clusters and no zone, compaction never lengthens a runlist:
    // only the system files need the dry run. With a zone that keeps the
    // start and every used cluster (only the boot area lies before it, none
    // after it), the other records do not change at all: they leave the
    // pending set.
    Bitmap skip;
    const bool plain = s.unit_scale == 1 && s.cluster_ratio == 1 && !src_.selection().active();
    const bool unchanged = plain && s.zone_end != 0 && out_.start == src_.start() &&
                           src_.used_clusters().FindNextSet(s.zone_end, src_.block_count()) >= src_.block_count();
    if (plain && (s.zone_end == 0 || unchanged)) MarkOrdinaryRecords(skip);
    Bitmap pending_copy;
    if (unchanged) pending_copy.Assign(s.pending);
    PrepareRecordUpdates(skip, unchanged ? &pending_copy : nullptr);
  } catch (...) {
    state_.mft_bitmap.Assign(mft_bitmap);
    out_.free_clusters = free_clusters;
    FreePatches();
    throw;
  }
}

}  // namespace resizer
