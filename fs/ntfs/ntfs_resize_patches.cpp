// The patches of an NTFS resize: rebuilt attribute lists moved into patch clusters, the spare-cluster allocator, and the queued record images written after the data move.
//
// A rebuilt file's attribute list that does not fit its base record goes
// non-resident (MakeAttrlistPatch): its data is held in a patch cluster block
// whose cluster numbers are the old list's clusters (already remapped to the
// destination) plus spare clusters (AllocatePatchCluster), sorted so that the
// data takes the lowest ones. The numbers the data does not take are left
// over: the destination's free cluster count already counts them and the
// $Bitmap writer clears their bits.
//
// Spare clusters come, in this order, from spare_next (past the rebuilt
// system streams) to the end of the destination, then from the in-place
// zone's clusters that stay free, [spare_from, spare_to). The $Bitmap writer
// reads the cursors after they moved, so every cluster handed out is marked
// used there.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resizer.h"
#include "fs/ntfs/ntfs_runlist.h"

#include <algorithm>
#include <cstring>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100059;
}  // namespace

uint8_t* NtfsResizer::MakeAttrlistPatch(NtfsAttributeNode* list_node, std::optional<AttributeView> old_list) {
  NtfsResizeState& s = state_;
  // 1.
  if ((list_node != nullptr && AttributeView(list_node->bytes.data()).non_resident()) ||
      (old_list && !old_list->non_resident()))
    ThrowInternalError(1, kSiteFile, "Internal error: invalid parameters in MakeAttrlistPatch");
  const uint32_t cb = dst_.sectors_per_block() * src_.sector_size();
  // 2. The new list's clusters.
  uint32_t length = 0, n = 0;
  if (list_node != nullptr) {
    length = AttributeView(list_node->bytes.data()).value_length();
    const uint32_t sectors = (length + src_.sector_size() - 1) / src_.sector_size();
    n = (sectors + dst_.sectors_per_block() - 1) / dst_.sectors_per_block();
  }
  // 3. The old list's clusters.
  uint32_t o = 0;
  if (old_list) {
    const uint64_t last = old_list->highest_vcn();
    if (last >= 0x20000000) ThrowInternalError(2, kSiteFile, "Internal error: huge attribute list found");
    o = static_cast<uint32_t>(last + 1);
  }
  // 4-5. The block: the old clusters in run order, then spare ones, ascending.
  NtfsPatchClusters block;
  block.used = n;
  const uint32_t capacity = std::max(o, n);
  block.clusters.reserve(capacity);
  if (old_list) {
    Runlist runs(out_.cluster_count, *old_list);
    uint32_t lcn = 0, count = 0;
    while (runs.Next(lcn, count)) {
      if (lcn == kNone || uint64_t{block.clusters.size()} + count > o) throw CorruptRunList(3, kSiteFile);
      for (uint32_t i = 0; i < count; ++i) block.clusters.push_back(lcn + i);
    }
    if (block.clusters.size() != o) throw CorruptRunList(4, kSiteFile);
  }
  while (block.clusters.size() < capacity) block.clusters.push_back(AllocatePatchCluster());
  std::sort(block.clusters.begin(), block.clusters.end());
  block.data.assign(size_t{n} * cb, 0);
  if (list_node != nullptr) {
    const uint8_t* attr = list_node->bytes.data();
    std::memcpy(block.data.data(), attr + AttributeView(attr).value_offset(), length);
  }
  // Every reserved cluster beyond the data ends up free.
  out_.free_clusters = static_cast<uint32_t>(int64_t{out_.free_clusters} + o - n);
  s.pending_clusters.push_back(std::move(block));
  NtfsPatchClusters& stored = s.pending_clusters.back();
  if (list_node == nullptr) return nullptr;

  // 6. The non-resident list over the first n clusters.
  RunlistEncoder encoder;
  encoder.Init(src_.records().record_bytes());
  for (uint32_t i = 0; i < n; ++i) encoder.AddRun(stored.clusters[i], 1);
  const uint32_t encoded = encoder.Flush();
  const uint16_t id = AttributeView(list_node->bytes.data()).attribute_id();
  std::vector<uint8_t> attr((AttributeView::kNonResidentHeader + encoded + 7) / 8 * 8, 0);
  MutableAttributeView w(attr.data());
  w.set_type(kAttrAttributeList);
  w.set_length(static_cast<uint32_t>(attr.size()));
  w.set_non_resident(true);
  w.set_name_offset(AttributeView::kNonResidentHeader);
  w.set_attribute_id(id);
  w.set_lowest_vcn(0);
  w.set_highest_vcn(uint64_t{n} - 1);
  w.set_mapping_pairs_offset(AttributeView::kNonResidentHeader);
  w.set_allocated_size(uint64_t{n} * cb);
  w.set_data_size(length);
  w.set_initialized_size(length);
  std::memcpy(attr.data() + AttributeView::kNonResidentHeader, encoder.Data(), encoded);
  list_node->bytes = std::move(attr);
  return stored.data.data();
}

uint32_t NtfsResizer::AllocatePatchCluster() {
  NtfsResizeState& s = state_;
  // 1. Past the rebuilt system streams.
  while (s.spare_next < out_.cluster_count) {
    if (s.spare_next >= s.spare_from && s.spare_next < s.spare_to) {
      s.spare_next = s.spare_to;
      continue;
    }
    return s.spare_next++;
  }
  // 2. The zone's clusters that stay free: free source units at the same place.
  if (s.spare_from < s.spare_to && s.cluster_ratio == 1) {
    const uint32_t unit = s.spare_from - s.dest_zone_start + s.zone_start;
    const uint32_t free_unit = s.unit_view->FindNthClear(unit, 0);
    if (free_unit != kBitNotFound) {
      const uint64_t cluster = uint64_t{free_unit} - s.zone_start + s.dest_zone_start;
      if (cluster < s.spare_to) {
        s.spare_from = static_cast<uint32_t>(cluster) + 1;
        return static_cast<uint32_t>(cluster);
      }
    }
    s.spare_from = s.spare_to;
  }
  // 3.
  throw FullCopyingRequired(5, kSiteFile);
}

void NtfsResizer::QueueRecordImage(FileRecord& record) {
  NtfsPatchRecord patch;
  patch.number = record.Number();
  patch.image.assign(src_.records().record_bytes(), 0);
  record.Save(patch.image.data());
  state_.pending_records.push_back(std::move(patch));
}

void NtfsResizer::WritePatches() {
  NtfsResizeState& s = state_;
  const uint32_t cb = dst_.sectors_per_block() * src_.sector_size();
  AlignedBuffer cluster(cb, src_.sector_size());
  for (const NtfsPatchClusters& block : s.pending_clusters)
    for (uint32_t i = 0; i < block.used; ++i) {
      std::memcpy(cluster.Get(), block.data.data() + size_t{i} * cb, cb);
      dst_.WriteSectors(uint64_t{block.clusters[i]} * dst_.sectors_per_block(), dst_.sectors_per_block(),
                        cluster.Get());
    }
  AlignedBuffer record(src_.records().record_bytes(), src_.sector_size());
  for (const NtfsPatchRecord& patch : s.pending_records) {
    std::memcpy(record.Get(), patch.image.data(), patch.image.size());
    source_.WriteRecord(record.Get(), patch.number);
  }
  dst_.UpdateProgress();
}

void NtfsResizer::FreePatches() {
  NtfsResizeState& s = state_;
  s.pending_records.clear();
  s.pending_clusters.clear();
}

uint64_t NtfsResizer::PatchWorkSectors() const {
  const NtfsResizeState& s = state_;
  uint64_t clusters = 0;
  for (const NtfsPatchClusters& block : s.pending_clusters) clusters += block.used;
  return clusters * dst_.sectors_per_block() + uint64_t{s.pending_records.size()} * src_.geometry().sectors_per_record;
}

}  // namespace resizer
