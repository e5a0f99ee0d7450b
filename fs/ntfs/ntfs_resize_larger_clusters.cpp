// The larger-cluster road of the NTFS resize driver: the groups, the shift and the placement before the records are planned, the move of the groups with the boot code and the stay holes, and the $Bitmap of the destination.
//
// With a destination cluster r = 2 .. 128 times the source's, DoResize runs:
//   1. PrepareLargerClusters: the gathering pass (every moving attribute laid
//      into groups of r source clusters, one destination cluster each); the
//      destination's data clusters become the groups; the shift of its start
//      with the groups that stay in place; the order and destination of the
//      moving groups;
//   2. the dry run of every record (RemapNonResidentAttribute for each
//      extent) and the contiguity of the $MFT head and $MFTMirr, as on the
//      other road;
//   3. MoveLargerClusterGroups: the boot code choice, the copy of every moving
//      group in table order with the pending FILE records rewritten on their
//      way, and the stay groups' holes zeroed last;
//   4. the records, indexes and system streams as on the other road, the
//      $Bitmap from LargerClusterBitmapUsed.
#include "engine/block_mover.h"
#include "engine/block_writer.h"
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_group_move.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_relocation.h"
#include "fs/ntfs/ntfs_resizer.h"
#include "fs/ntfs/ntfs_runlist.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x6010004C;
const uint8_t kI30Name[] = {'$', 0, 'I', 0, '3', 0, '0', 0};

// The copy's reads: source clusters through the FILE record fix-up (the
// writes go through the engine's block mover).
class ResizeGroupIo : public GroupMoveIo {
 public:
  explicit ResizeGroupIo(NtfsResizer& resizer) : resizer_(resizer) {}
  void ReadClusters(const uint32_t* clusters, uint32_t count, uint8_t* data) override {
    resizer_.ReadUnitsAndFixRecords(clusters, count, data, updated_);
  }
  void WriteGroups(const uint32_t*, uint32_t, const uint8_t*) override {
    ThrowInternalError(6, kSiteFile, "Internal error: groups written past the block mover");
  }
  uint32_t Updated() const { return updated_; }

 private:
  NtfsResizer& resizer_;
  uint32_t updated_ = 0;
};

}  // namespace

void NtfsResizer::PrepareLargerClusters() {
  NtfsResizeState& s = state_;
  const uint32_t r = s.cluster_ratio;

  // 1. The gathering pass, into at most the planned data clusters.
  ClusterGroupGeometry geometry;
  geometry.ratio = r;
  geometry.source_sectors_per_cluster = src_.sectors_per_block();
  geometry.destination_sectors_per_cluster = dst_.sectors_per_block();
  geometry.capacity_groups = out_.req_blocks[0];
  geometry.source_start = src_.start();
  geometry.destination_start = out_.start;
  s.groups = std::make_unique<ClusterGroups>(*s.used_index, geometry);
  Bitmap visit;
  visit.Assign(src_.hashed_records());
  const uint32_t groups = CollectClusterGroups(src_.records(), visit, *s.groups);
  if (groups > out_.req_blocks[0]) ThrowInternalError(1, kSiteFile, "Internal error: ReqBlocks miscalculated");
  out_.free_clusters += out_.req_blocks[0] - groups;
  out_.req_blocks[0] = groups;

  // 2. The shift and the groups that stay.
  DestinationShiftInput in;
  in.same_disk = dst_.disk() == src_.disk() && src_.disk() != nullptr;
  in.keep_alignment = out_.plan.keep_alignment;
  in.source_start = src_.start();
  in.source_clusters = src_.block_count();
  in.destination_start = out_.start;
  in.destination_size = out_.partition_size;
  in.destination_clusters = out_.cluster_count;
  in.destination_free = out_.free_clusters;
  in.destination_boot_clusters = dst_.geometry().boot_clusters;
  in.data_groups = groups;
  in.log_file_clusters = dst_.geometry().logfile_clusters;
  in.record_count = src_.records().record_count();
  in.bytes_per_sector = src_.sector_size();
  s.stays = std::make_unique<StayPlan>();
  ShiftDestination(*s.stays, *s.groups, in);
  const StayPlan& plan = *s.stays;
  if (plan.shift != 0) {
    if (uint64_t{out_.hidden_sectors} + plan.shift > std::numeric_limits<uint32_t>::max())
      throw FullCopyingRequired(2, kSiteFile);  // the boot sector cannot name the new start
    out_.start += plan.shift;
    out_.hidden_sectors += static_cast<uint32_t>(plan.shift);
    out_.partition_size -= plan.shift;
    out_.fs_size = std::min(out_.fs_size, out_.partition_size);
    out_.cluster_count = plan.destination_clusters;
    out_.free_clusters = plan.destination_free;
  }
  s.data_clusters = plan.data_clusters;

  // 3. Order and destinations of the moving groups.
  GroupPlacementInput placement;
  placement.same_disk = in.same_disk;
  placement.source_clusters = src_.block_count();
  placement.destination_clusters = out_.cluster_count;
  placement.source_boot_clusters = src_.geometry().boot_clusters;
  placement.destination_boot_clusters = dst_.geometry().boot_clusters;
  placement.gap_start = plan.gap_start;
  placement.gap_end = plan.gap_end;
  placement.stays = &plan;
  s.placement = std::make_unique<GroupPlacement>(*s.groups, placement);
  s.placement->BuildBlockMap();
}

std::optional<AttributeView> NtfsResizer::NextExtentForLargerClusters(FileRecord& record, AttributeView a) {
  const NtfsResizeState& s = state_;
  const uint32_t r = s.cluster_ratio;
  const uint64_t first = a.lowest_vcn(), last = a.highest_vcn();
  if (last == ~uint64_t{0} || last >= 0xFFFFFFFEu || (last + 1) % r == 0) return std::nullopt;
  // Only a last destination cluster whose VCNs in this extent are all sparse
  // takes its lead from the next extent.
  const uint64_t tail = last / r * r;
  if (first > tail) return std::nullopt;
  Runlist runs(src_.block_count(), a);
  uint32_t lcn = 0, length = 0;
  uint64_t vcn = first;
  while (runs.Next(lcn, length)) {
    if (lcn != kNone && vcn + length > tail) return std::nullopt;
    vcn += length;
  }
  const uint32_t next_vcn = static_cast<uint32_t>(last + 1);
  const std::optional<AttributeView> next = record.FindAttr(a.type(), next_vcn, a.name(), a.name_length());
  if (next || !s.planning) return next;
  // NOTE: an extent in another record cannot be read safely once the data
  // moves (its record may be overwritten in place): such a volume is copied
  // in full. The dry run, before any write, finds them all.
  FileRecord base(src_.records(), false);
  base.Load(record.BaseRecord(), nullptr);
  AttrListContext context(base);
  if (context.Length() != 0 && context.FindEntry(a.type(), next_vcn, a.name(), a.name_length()) != nullptr)
    throw FullCopyingRequired(3, kSiteFile);
  return std::nullopt;
}

void NtfsResizer::MoveLargerClusterGroups() {
  NtfsResizeState& s = state_;
  const uint32_t r = s.cluster_ratio;
  ClusterGroups& groups = *s.groups;
  const StayPlan& plan = *s.stays;

  // 1. The boot code: this library's own image is installed again when the
  //    root's index records become smaller than the new cluster.
  BootCodeVolume volume;
  volume.bytes_per_sector = src_.sector_size();
  volume.source_sectors_per_cluster = src_.sectors_per_block();
  volume.destination_sectors_per_cluster = dst_.sectors_per_block();
  volume.source_boot_clusters = src_.geometry().boot_clusters;
  volume.destination_boot_clusters = dst_.geometry().boot_clusters;
  {
    FileRecord root(src_.records(), false);
    root.Load(kRecordRoot, nullptr);
    AttrListContext context(root);
    const std::optional<MutableAttributeView> index_root = context.FindAttr(kAttrIndexRoot, 0, kI30Name, 4);
    if (!index_root) ThrowInternalError(4, kSiteFile, "Internal error: index root disappeared");
    CheckIndexRoot(*index_root, src_.sector_size(), src_.sectors_per_block());
    volume.index_record_bytes = IndexRootView(index_root->value()).block_size();
  }
  const uint32_t boot_sectors = std::min<uint32_t>(src_.geometry().boot_clusters * src_.sectors_per_block(), 64);
  AlignedBuffer boot_area(size_t{boot_sectors} * src_.sector_size(), src_.sector_size());
  source_.ReadSectors(0, boot_sectors, boot_area.Get());
  const BootCodeChoice boot = ChooseBootCode(volume, boot_area.Get(), size_t{boot_sectors} * src_.sector_size());

  // 2. Every unit to decompress is decoded once before the first write: a
  //    damaged one refuses the resize (FullCopyingRequired) with nothing written.
  CheckCompressedUnits();

  // 3. Progress: every moving group once, every stay hole once.
  const uint32_t holes = plan.HasStays() ? plan.HoleCount() : 0;
  s.progress_total += uint64_t{src_.sectors_per_block()} * holes + uint64_t{dst_.sectors_per_block()} * groups.Groups();
  dst_.StartProgress(s.progress_total);

  // 4. The groups, in table order.
  source_.SortRunlist();
  //    Each batch of groups is one batch of the engine's block mover, its
  //    block a destination cluster, written before the next batch is read.
  ResizeGroupIo io(*this);
  GroupBatches batches(groups, *s.placement, io, boot, src_.sector_size());
  const uint32_t batch = batches.BatchFor(GetMaxIoBufferSize());
  BlockMover mover(src_, dst_, static_cast<uint32_t>(batches.GroupBytes()));
  // NOTE: between two disks the mover's writer splits its buffer into parts
  // handed to a worker; with a read-ahead each part holds a whole batch.
  const uint32_t parts = s.placement->ReadAhead() > 0 ? ThreadedBlockWriter::BufferCount(src_, dst_.disk()) : 1;
  mover.SetBatchBytes(uint64_t{batch} * batches.GroupBytes() * parts);
  mover.SetBatchPerAssembly(true);
  std::vector<uint32_t> destinations(batch);
  const uint64_t moved = mover.WriteAssembled([&](uint32_t room, uint8_t* data, uint64_t* blocks) -> uint32_t {
    uint32_t w = 0;
    while (w == 0 && !batches.Done()) w = batches.Next(std::min(room, batch), data, destinations.data());
    std::copy(destinations.begin(), destinations.begin() + w, blocks);
    return w;
  });
  if (moved != groups.Groups())
    ThrowInternalError(5, kSiteFile, "Internal error: number of copied sectors differs from counted");
  out_.sectors_written += uint64_t{io.Updated()} * src_.geometry().sectors_per_record;

  // 5. The stay groups' holes.
  ZeroStayHoles(
      plan, r, src_.sectors_per_block(), src_.sector_size(),
      [&](uint64_t sector, uint32_t count, const uint8_t* zeros) { dst_.WriteSectors(sector, count, zeros); });
  dst_.UpdateProgress();
  NtfsRelocationSummary& summary = out_.plan.relocation;
  summary = NtfsRelocationSummary();
  summary.shift = plan.shift;
  summary.stay_groups = plan.stay_groups;
  summary.moved_groups = groups.Groups();
  summary.read_ahead = s.placement->ReadAhead();
  summary.overlap = s.placement->BlockMapUsed();
  summary.boot_code = boot.boot_limit != 0;
}

void NtfsResizer::CheckCompressedUnits() {
  NtfsResizeState& s = state_;
  ClusterGroups& groups = *s.groups;
  if (!groups.HasDecompressionMap()) return;
  const uint32_t r = s.cluster_ratio;
  const size_t cluster_bytes = size_t{src_.sector_size()} * dst_.sectors_per_block();
  const bool spans = groups.MethodTable()[2] == 2;
  AlignedBuffer data;
  std::vector<uint32_t> list;
  for (uint32_t g = 0; g < groups.Groups();) {
    if (groups.MethodCode(g) == 0) {
      ++g;
      continue;
    }
    uint32_t e = g + 1;
    if (groups.MethodCode(g) == 1)
      while (spans && e < groups.Groups() && groups.MethodCode(e) == 2) ++e;
    if (data.Size() < (e - g) * cluster_bytes) data = AlignedBuffer((e - g) * cluster_bytes, src_.sector_size());
    list.assign(size_t{e - g} * r, kNoBlock32);
    for (uint32_t k = 0; k < (e - g) * r; ++k) {
      const uint32_t v = groups.Slot(g * r + k);
      if (ClusterSlotArray::IsRank(v)) list[k] = groups.GetClusterOfRank(v);
    }
    for (uint32_t k = 0; k < list.size();) {
      uint32_t j = k + 1;
      if (list[k] == kNoBlock32) {
        while (j < list.size() && list[j] == kNoBlock32) ++j;
        std::memset(data.Get() + size_t{k} * src_.sectors_per_block() * src_.sector_size(), 0,
                    size_t{j - k} * src_.sectors_per_block() * src_.sector_size());
      } else {
        while (j < list.size() && list[j] == list[j - 1] + 1) ++j;
        source_.ReadSectors(uint64_t{list[k]} * src_.sectors_per_block(), (j - k) * src_.sectors_per_block(),
                    data.Get() + size_t{k} * src_.sectors_per_block() * src_.sector_size());
      }
      k = j;
    }
    groups.DecompressGroups(data.Get(), g, e - g, cluster_bytes, src_.sector_size());
    g = e;
  }
}

bool NtfsResizer::LargerClusterBitmapUsed(uint32_t x) const {
  const NtfsResizeState& s = state_;
  const StayPlan& plan = *s.stays;
  const GroupPlacement& p = *s.placement;
  if (x >= out_.cluster_count) return true;
  if (plan.IsStay(x)) return true;
  if (x >= plan.gap_start && x < plan.gap_end) return true;
  if (x >= p.SpareFrom() && x < p.SpareTo()) {
    // Positions from SpareFrom, stay clusters left out.
    const uint32_t t = (x - plan.StaysBelow(x)) - (p.SpareFrom() - plan.StaysBelow(p.SpareFrom()));
    return p.SpareUsed().Test(t);
  }
  return x < p.SpareNext();
}

}  // namespace resizer
