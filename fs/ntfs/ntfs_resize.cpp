// The NTFS resize driver: copy or resize a volume into a planned destination with equal, smaller or larger clusters.
//
// DoResize runs on the source processor, in this order:
//   1. remap set-up: the counted view over the used clusters, in units of
//      one destination cluster; with larger clusters the groups, the shift
//      and the placement of ntfs_larger_clusters.cpp;
//   2. the in-place zone of a resize on one disk (ntfs_resize_zone.cpp; the
//      destination may start up to a cluster later), then the dry run
//      of every record the resize changes, the label's room and the
//      contiguity of the $MFT head and $MFTMirr (without the zone when these
//      fail with it): every refusal comes here, before the first write;
//   3. the progress total, announced before the first write;
//   4. the data move (overlapping placements in the order that never
//      overwrites a unit before it has been copied), the pending FILE
//      records rewritten on their way; with larger clusters the group move;
//   5. the destination's $MFT runlist; record I/O goes through the destination;
//   6. the boot sector and its backup in the partition's last sector;
//   7. every changed FILE record, read and written through the destination;
//   8. smaller clusters: the start VCNs of non-resident attribute lists and
//      the INDX blocks of rescaled indexes;
//   9. $MFTMirr, then the rebuilt $MFT bitmap, $LogFile and $Bitmap;
//  10. the written sectors must equal the announced total; label; with a
//      file filter, the filtered clean-up on the destination; dirty flag;
//  11. the placement's special sectors that name moved data follow it.
#include "fs/ntfs/ntfs_resize.h"

#include "engine/block_writer.h"
#include "engine/engine_errors.h"
#include "engine/free_block_counter.h"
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

// Units per batch: at least 64, at most 4 MiB of data.
uint32_t BatchUnits(uint32_t unit_bytes) { return std::max<uint32_t>(64, GetMaxIoBufferSize() / (unit_bytes + 4)); }

// Clears bits [from, to) of `bits`.
void ClearBits(uint8_t* bits, uint64_t from, uint64_t to) {
  for (; from < to && from % 8 != 0; ++from) bits[from / 8] &= static_cast<uint8_t>(~(1u << (from % 8)));
  if (to - from >= 8) {
    std::memset(bits + from / 8, 0, (to - from) / 8);
    from += (to - from) / 8 * 8;
  }
  for (; from < to; ++from) bits[from / 8] &= static_cast<uint8_t>(~(1u << (from % 8)));
}

bool SameLabel(const uint16_t* a, const uint16_t* b) {
  const uint32_t n = LabelLength(a);
  return n == LabelLength(b) && std::memcmp(a, b, n) == 0;
}
}  // namespace

void NTFSProcessor::Resize(FSProcessor& source) {
  if (source.GetFSType() != kFSNTFS) throw ResizeImpossible(1, kSiteFile);
  static_cast<NTFSProcessor&>(source).DoResize(*this);
}

void NTFSProcessor::DoResize(NTFSProcessor& d) {
  // The state lives only while the resize runs; record I/O returns to this
  // processor's own disk on every way out.
  struct Cleanup {
    NTFSProcessor& p;
    ~Cleanup() {
      p.SetDelegate(nullptr);
      p.resize_.reset();
    }
  } cleanup{*this};
  // The full read (records, bitmaps, ReqBlocks) when the caller did not ask for it.
  if (mft_runlist_.Count() == 0 || mft_bitmap_.End() == 0 || used_clusters_.End() == 0 || hashed_records_.End() == 0)
    ReadControlStructures(0, nullptr);
  // Larger destination clusters: a whole power of two of the source's, at most 128.
  const bool larger = d.sectors_per_block_ > sectors_per_block_;
  if (larger) {
    const uint32_t ratio = d.sectors_per_block_ / sectors_per_block_;
    if (d.sectors_per_block_ % sectors_per_block_ != 0 || ratio > 128 || (ratio & (ratio - 1)) != 0)
      throw ResizeImpossible(3, kSiteFile);
  }
  if (d.sector_size_ != sector_size_ || d.record_count_ != record_count_)
    ThrowInternalError(4, kSiteFile, "Internal error: NTFS destination is not planned");

  // 1. Remap set-up.
  resize_ = std::make_unique<NtfsResizeState>();
  NtfsResizeState& s = *resize_;
  s.destination = &d;
  s.unit_scale = larger ? 1 : sectors_per_block_ / d.sectors_per_block_;
  s.cluster_ratio = larger ? d.sectors_per_block_ / sectors_per_block_ : 1;
  s.used_index = std::make_unique<NtfsResizeState::UsedIndex>(&used_clusters_);
  s.unit_view = std::make_unique<NtfsResizeState::UnitView>(s.used_index.get(), s.unit_scale);
  s.data_clusters = d.req_blocks_[0];
  if (larger)
    PrepareLargerClusters();
  else if (uint64_t{used_clusters_.CountSet(0, block_count_)} * s.unit_scale != s.data_clusters)
    ThrowInternalError(5, kSiteFile, "Internal error: ReqBlocks miscalculated");

  // 2. Dry run of every record that changes, first with an in-place zone
  //    (ntfs_resize_zone.cpp), which plans the records itself when it keeps
  //    one; without a zone here.
  s.planning = true;
  if (larger || !SetupInPlaceZone()) PlanRecords();
  s.planning = false;
  s.lists_to_fix.Reset(record_count_);
  const uint64_t rescale_sectors = s.unit_scale > 1 || larger ? CountRescaleSectors() : 0;
  const bool new_label = !SameLabel(d.label_, label_);
  if (new_label) {
    // The label must fit the $Volume record before anything is written.
    FileRecord volume(*this, false);
    volume.Load(kRecordVolume, nullptr);
    uint8_t* attr = volume.FindAttr(kAttrVolumeName, 0, nullptr, 0);
    if (attr == nullptr || AttributeView(attr).non_resident()) throw UnableToSetVolumeLabel(8, kSiteFile);
    try {
      volume.ResizeAttr(attr, AttributeView(attr).value_offset() + LabelLength(d.label_), false);
    } catch (const FullCopyingRequired&) {
      throw UnableToSetVolumeLabel(9, kSiteFile);
    }
  }
  d.mft_cluster_ = RemapBlock(s.unit_scale * mft_cluster_);
  d.mft_mirror_cluster_ = RemapBlock(s.unit_scale * mft_mirror_cluster_);

  // 3. Progress: the rebuilt streams, the records, the two boot sectors and the move.
  const uint32_t dspc = d.sectors_per_block_;
  const uint32_t system_clusters =
      d.logfile_clusters_ + d.ClustersForBits(record_count_) + d.ClustersForBits(d.block_count_);
  d.sectors_written_ = 0;
  d.free_records_ = record_count_ - mft_bitmap_.CountSet(0, record_count_);
  s.progress_total = uint64_t{system_clusters} * dspc +
                     (uint64_t{s.pending.CountSet(0, record_count_)} + mirrored_records_) * sectors_per_record_ + 2 +
                     rescale_sectors + PatchWorkSectors();

  // 4. The data.
  if (larger)
    MoveLargerClusterGroups();
  else
    MoveClusters();

  // 5. The destination's $MFT runlist; from here on records live there.
  const uint64_t mft_vcns = (uint64_t{sectors_per_record_} * record_count_ + dspc - 1) / dspc;
  uint32_t unit = 0;
  for (uint64_t v = 0; v < mft_vcns; ++v) {
    if (v % s.unit_scale == 0) {
      // With larger clusters destination VCN v begins at source VCN r v.
      const uint64_t source_vcn = larger ? v * s.cluster_ratio : v / s.unit_scale;
      if (source_vcn > 0xFFFFFFFEu) throw CorruptRunList(13, kSiteFile);
      const uint32_t lcn = mft_runlist_.VcnToLcn(static_cast<uint32_t>(source_vcn));
      if (lcn == kNone) throw CorruptRunList(10, kSiteFile);
      unit = s.unit_scale * lcn;
    } else {
      ++unit;
    }
    d.mft_runlist_.Add(static_cast<uint32_t>(v), RemapBlock(unit), 1);
  }
  const uint32_t mirrored = mirrored_records_;
  d.mirrored_records_ = 0;  // $MFTMirr is written once, after the records
  SetDelegate(&d);

  // 6-10.
  WriteBootSectors();
  UpdateRecords();
  WritePatches();
  if (s.unit_scale > 1 || larger) RescaleIndexes();
  WriteMftMirror();
  d.mirrored_records_ = mirrored;
  WriteSystemStreams();
  d.CheckCopiedSectorCount();
  if (larger) {
    d.relocation_summary_.announced = s.progress_total;
    d.relocation_summary_.written = d.sectors_written_;
  }
  if (new_label && !d.SetVolumeLabel(d.label_)) throw UnableToSetVolumeLabel(11, kSiteFile);
  if (file_filter_) {
    // The selection moves to the destination, whose filtered clean-up drops
    // the index entries and names of the files left out and rebuilds both
    // bitmaps from the kept records.
    d.selected_records_.Swap(selected_records_);
    d.file_filter_ = true;
    file_filter_ = false;
    d.RemoveUnselectedFiles();
  }
  if (d.mark_dirty_) d.MarkVolumeDirty();
  TranslateSpecialSectors();
}

// Entries 1 to 3 of the placement's extra record (absolute sectors, 0 for
// none) that name a sector of a used source cluster follow that sector's data to the destination; the
// others are left alone. NOTE: a sector inside a cluster keeps its offset,
// so an entry that names any sector of moved data stays true.
void NTFSProcessor::TranslateSpecialSectors() {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  const uint32_t dspc = d.sectors_per_block_;
  for (uint32_t i = 1; i < kSpecialSectorCount; ++i) {
    const uint64_t p = special_sectors_[i];
    if (p == 0 || p < start_) continue;  // 0: no entry
    const uint64_t cluster = (p - start_) / sectors_per_block_;
    if (cluster >= block_count_ || !used_clusters_.Test(static_cast<uint32_t>(cluster))) continue;
    const uint32_t offset = static_cast<uint32_t>(p - start_ - cluster * sectors_per_block_);
    const uint32_t unit = static_cast<uint32_t>(cluster) * s.unit_scale + offset / dspc;
    d.special_sectors_[i] = d.start_ + uint64_t{RemapBlock(unit)} * dspc + offset % dspc;
  }
}

// The dry run: every pending record rewritten in memory; records that do not
// change leave the pending set. FullCopyingRequired when one cannot be.
// Files that overflow are rebuilt into patches (ntfs_record_rebuild.cpp); a
// refused plan leaves the MFT bitmap and the free cluster count as they were.
void NTFSProcessor::PlanRecords() {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  CheckMftContiguity();
  s.pending.Assign(hashed_records_);
  s.records_to_fix.Reset(record_count_);
  const Bitmap mft_bitmap(mft_bitmap_);
  const uint32_t free_clusters = d.free_blocks_;
  try {
    // With equal clusters and no zone, compaction never lengthens a runlist:
    // only the system files need the dry run. With a zone that keeps the
    // start and every used cluster (only the boot area lies before it, none
    // after it), the other records do not change at all: they leave the
    // pending set.
    Bitmap skip;
    const bool plain = s.unit_scale == 1 && s.cluster_ratio == 1 && !file_filter_;
    const bool unchanged = plain && s.zone_end != 0 && d.start_ == start_ &&
                           used_clusters_.FindNextSet(s.zone_end, block_count_) >= block_count_;
    if (plain && (s.zone_end == 0 || unchanged)) MarkOrdinaryRecords(skip);
    Bitmap pending_copy;
    if (unchanged) pending_copy.Assign(s.pending);
    PrepareRecordUpdates(skip, unchanged ? &pending_copy : nullptr);
  } catch (...) {
    mft_bitmap_.Assign(mft_bitmap);
    d.free_blocks_ = free_clusters;
    FreePatches();
    throw;
  }
}

void NTFSProcessor::MoveClusters() {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  const uint32_t unit_sectors = d.sectors_per_block_;
  const uint32_t unit_bytes = unit_sectors * sector_size_;
  const uint32_t batch = BatchUnits(unit_bytes);
  const uint32_t us = s.unit_scale;
  auto for_each_used_unit = [&](auto&& f) {
    for (uint32_t c = used_clusters_.FindNextSet(0, block_count_); c != kBitNotFound && c < block_count_;
         c = used_clusters_.FindNextSet(c + 1, block_count_))
      for (uint32_t k = 0; k < us; ++k)
        if (!f(c * us + k)) return;
  };
  // Units of one batch are read in runs of consecutive source units; the
  // pending FILE records among them are rewritten on their way (written
  // once, with the data).
  uint32_t fixed = 0;
  auto read_units = [&](const uint32_t* list, uint32_t count, uint8_t* data) {
    ReadUnitsAndFixRecords(list, count, data, fixed);
  };
  auto to_destination = [&](uint32_t* list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) list[i] = RemapBlock(list[i]);
  };

  if (PartitionsOverlap(*this, d)) {
    // Units moving up come first in source order, units moving down after
    // the turning point; a unit that stays is not copied.
    auto source_sector = [&](uint32_t u) { return start_ + uint64_t{u} * unit_sectors; };
    auto target_sector = [&](uint32_t u) { return d.start_ + uint64_t{RemapBlock(u)} * unit_sectors; };
    std::vector<uint32_t> up, down;
    bool turned = false;
    for_each_used_unit([&](uint32_t u) {
      const uint64_t from = source_sector(u), to = target_sector(u);
      if (from == to) return true;
      if (from > to) turned = true;
      else if (turned)
        ThrowInternalError(12, kSiteFile, "Internal error: NTFS block remap function is incorrect");
      (turned ? down : up).push_back(u);
      return true;
    });
    s.progress_total += (uint64_t{up.size()} + down.size()) * unit_sectors;
    d.StartProgress(s.progress_total);
    AlignedBuffer buffer(size_t{batch} * unit_bytes, sector_size_);
    std::vector<uint32_t> list(batch);
    auto copy = [&](const uint32_t* units, uint32_t count) {
      std::copy(units, units + count, list.begin());
      read_units(list.data(), count, buffer.Get());
      to_destination(list.data(), count);
      d.WriteBlockList(list.data(), count, buffer.Get());
    };
    // Moving up: highest first, each batch ascending.
    for (size_t end = up.size(); end > 0;) {
      const size_t first = end > batch ? end - batch : 0;
      copy(up.data() + first, static_cast<uint32_t>(end - first));
      end = first;
    }
    // Moving down: lowest first.
    for (size_t first = 0; first < down.size(); first += batch)
      copy(down.data() + first, static_cast<uint32_t>(std::min<size_t>(batch, down.size() - first)));
    d.sectors_written_ += uint64_t{fixed} * sectors_per_record_;
    return;
  }

  // Another placement: every used unit once, ascending, through the writer.
  s.progress_total += uint64_t{used_clusters_.CountSet(0, block_count_)} * sectors_per_block_;
  d.StartProgress(s.progress_total);
  const uint32_t parts = ThreadedBlockWriter::BufferCount(*this, d.disk());
  const uint32_t capacity = batch * parts;
  AlignedBuffer buffer(size_t{capacity} * unit_bytes + size_t{capacity} * 4, sector_size_);
  uint32_t* list = reinterpret_cast<uint32_t*>(buffer.Get() + size_t{capacity} * unit_bytes);
  ThreadedBlockWriter writer(list, capacity, buffer.Get(), d, disk_);
  uint32_t filled = 0;
  auto hand_over = [&]() {
    read_units(writer.GetList(), filled, writer.GetData());
    to_destination(writer.GetList(), filled);
    writer.Write(filled);
    filled = 0;
  };
  for_each_used_unit([&](uint32_t u) {
    writer.GetList()[filled] = u;
    if (++filled == writer.GetCapacity()) hand_over();
    return true;
  });
  if (filled != 0) hand_over();
  writer.Finish();
  d.sectors_written_ += uint64_t{fixed} * sectors_per_record_;
}

void NTFSProcessor::WriteBootSectors() {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  AlignedBuffer sector(sector_size_, sector_size_);
  d.ReadSectors(0, 1, sector.Get());
  uint8_t* b = sector.Get();
  const uint32_t index_sectors = RecordSizeFromBoot(static_cast<int8_t>(b[68]), sectors_per_block_, sector_size_);
  // NOTE: the total covers every sector but the partition's last, which
  // holds the backup: readers look for the backup at sector `total`.
  const uint64_t clusters_end = uint64_t{d.block_count_} * d.sectors_per_block_;
  const uint64_t total = std::min(d.partition_size_ - 1, clusters_end + d.sectors_per_block_ - 1);
  b[13] = static_cast<uint8_t>(d.sectors_per_block_);
  PutLe32(b + 24, d.GetDiskGeometry());
  PutLe32(b + 28, d.hidden_sectors_);
  PutLe64(b + 40, total);
  PutLe64(b + 48, d.mft_cluster_);
  PutLe64(b + 56, d.mft_mirror_cluster_);
  b[64] = static_cast<uint8_t>(BootSizeByte(sectors_per_record_, d.sectors_per_block_, sector_size_));
  b[68] = static_cast<uint8_t>(BootSizeByte(index_sectors, d.sectors_per_block_, sector_size_));
  std::memcpy(b + 72, d.volume_id_, 8);
  d.WriteSectors(0, 1, b);
  d.WriteSectors(total, 1, b);
  d.boot_total_sectors_ = total;
  d.UpdateProgress();
}

void NTFSProcessor::UpdateRecords() {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  uint32_t done = 0;
  for (uint32_t i = s.pending.FindNextSet(0, record_count_); i != kBitNotFound && i < record_count_;
       i = s.pending.FindNextSet(i + 1, record_count_)) {
    FileRecord record(*this, false);
    record.Load(i, nullptr);
    if (UpdateFileRecord(record, nullptr))
      record.Save(nullptr);
    else
      d.sectors_written_ += sectors_per_record_;
    if (++done % 1024 == 0) d.UpdateProgress();
  }
  d.UpdateProgress();
}

void NTFSProcessor::WriteMftMirror() {
  NTFSProcessor& d = *resize_->destination;
  if (mirrored_records_ == 0) return;
  const uint32_t bytes = sectors_per_record_ * sector_size_;
  AlignedBuffer buffer(size_t{mirrored_records_} * bytes, sector_size_);
  for (uint32_t i = 0; i < mirrored_records_; ++i) d.ReadRecord(buffer.Get() + size_t{i} * bytes, i);
  d.WriteSectors(uint64_t{d.mft_mirror_cluster_} * d.sectors_per_block_, mirrored_records_ * sectors_per_record_,
                 buffer.Get());
  d.UpdateProgress();
}

void NTFSProcessor::WriteSystemStreams() {
  NtfsResizeState& s = *resize_;
  NTFSProcessor& d = *s.destination;
  const uint32_t cb = d.sectors_per_block_ * sector_size_;
  const uint64_t bits_per_cluster = uint64_t{cb} * 8;
  const uint32_t mft_bitmap_clusters = d.ClustersForBits(record_count_);
  const uint32_t log_end = mft_bitmap_clusters + d.logfile_clusters_;
  const uint32_t total = log_end + d.ClustersForBits(d.block_count_);
  // Destination clusters below `spare_from` and in [spare_to, spare_next)
  // hold data, these streams or patch clusters (the cursors as the patch
  // allocator left them); inside [spare_from, spare_to) the zone's clusters
  // keep the source's bits. Reserved patch clusters left over are free.
  const uint32_t spare_next = s.spare_next, spare_from = s.spare_from, spare_to = s.spare_to;
  std::vector<uint32_t> left_over;
  for (const NtfsPatchClusters& block : s.pending_clusters)
    left_over.insert(left_over.end(), block.clusters.begin() + block.used, block.clusters.end());
  std::sort(left_over.begin(), left_over.end());
  size_t next_left_over = 0;
  const uint32_t batch = std::min(total, std::max<uint32_t>(1, GetMaxIoBufferSize() / (cb + 4)));
  AlignedBuffer buffer(size_t{batch} * cb, sector_size_);
  std::vector<uint32_t> list(batch);
  FreeBlockCounter counter(d.block_count_, d.free_blocks_, static_cast<uint32_t>(bits_per_cluster));
  uint32_t filled = 0;
  for (uint32_t c = 0; c < total; ++c) {
    uint8_t* at = buffer.Get() + size_t{filled} * cb;
    std::memset(at, 0xFF, cb);
    if (c < mft_bitmap_clusters) {
      // Bit j: record j in use; clear past the record count.
      std::memset(at, 0, cb);
      const uint64_t first = uint64_t{c} * bits_per_cluster;
      for (uint64_t j = first; j < first + bits_per_cluster && j < record_count_; ++j)
        if (mft_bitmap_.Test(static_cast<uint32_t>(j))) at[(j - first) / 8] |= static_cast<uint8_t>(1u << (j % 8));
    } else if (c >= log_end) {
      // $Bitmap: used below used_end, free up to the cluster count, set beyond.
      const uint64_t first = uint64_t{c - log_end} * bits_per_cluster;
      const uint64_t end = first + bits_per_cluster;
      if (s.cluster_ratio > 1) {
        // Larger clusters: stay groups, the gap, and the moved data the placement gives.
        for (uint64_t x = first; x < std::min<uint64_t>(end, d.block_count_); ++x)
          if (!LargerClusterBitmapUsed(static_cast<uint32_t>(x)))
            at[(x - first) / 8] &= static_cast<uint8_t>(~(1u << (x % 8)));
        counter.AddChunk(at);
        list[filled] = MapRank(s.data_clusters + c);
        if (++filled == batch || c + 1 == total) {
          d.WriteBlockList(list.data(), filled, buffer.Get());
          filled = 0;
        }
        continue;
      }
      const uint64_t from = std::max<uint64_t>(first, spare_next);
      const uint64_t to = std::min<uint64_t>(end, d.block_count_);
      if (from < to) ClearBits(at, from - first, to - first);
      const uint64_t below_from = std::max<uint64_t>(first, s.free_below_from);
      const uint64_t below_to = std::min<uint64_t>(end, s.free_below_to);
      if (below_from < below_to) ClearBits(at, below_from - first, below_to - first);
      for (uint64_t x = std::max<uint64_t>(first, spare_from); x < std::min<uint64_t>(end, spare_to); ++x)
        if (!s.unit_view->Test(static_cast<uint32_t>(x - s.dest_zone_start + s.zone_start)))
          at[(x - first) / 8] &= static_cast<uint8_t>(~(1u << (x % 8)));
      for (; next_left_over < left_over.size() && left_over[next_left_over] < end; ++next_left_over)
        if (left_over[next_left_over] >= first)
          at[(left_over[next_left_over] - first) / 8] &= static_cast<uint8_t>(~(1u << (left_over[next_left_over] % 8)));
      counter.AddChunk(at);
    }
    list[filled] = MapRank(s.data_clusters + c);
    if (++filled == batch || c + 1 == total) {
      d.WriteBlockList(list.data(), filled, buffer.Get());
      filled = 0;
    }
  }
  d.minimal_size_ = uint64_t{counter.Finish()} * d.sectors_per_block_;
}

}  // namespace resizer
