// The FILE record update of an NTFS resize: runlists through the cluster remap, VCNs at the new cluster size, and the rebuilt system streams.
//
// UpdateFileRecord rewrites one record in memory (a record of a file the
// file filter leaves out is freed instead), in record order:
//   1. non-resident attributes: the $MFT bitmap, the $LogFile data and the
//      $Bitmap data get their new sizes and one run of their new clusters;
//      $BadClus:$Bad becomes one sparse run over the destination; every other
//      extent keeps its runs, each unit at its remapped cluster, with start
//      and last VCN and the compression-unit exponent scaled to the smaller
//      destination cluster (a compressed extent cannot shrink its cluster);
//   2. resident attributes: the $FILE_NAME sizes of $LogFile and $Bitmap, the
//      start VCNs of a resident attribute list and the child VCNs of an
//      $INDEX_ROOT at the new cluster size.
// Nothing is written here; the caller saves the record when it changed.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_rewrite.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resizer.h"
#include "fs/ntfs/ntfs_runlist.h"

#include <cstring>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100032;

uint32_t Log2(uint32_t v) {
  uint32_t s = 0;
  while ((v >> s) > 1) ++s;
  return s;
}

bool IsUnnamed(const AttributeView& a, uint32_t type) { return a.type() == type && a.name_length() == 0; }

// Cuts `attr` out of the record; the following attributes move down into its place.
void RemoveAttribute(FileRecord& record, MutableAttributeView a) {
  uint8_t* p = record.Header();
  MutableFileRecordHeaderView h(p);
  uint8_t* attr = a.data();
  const uint32_t length = a.length(), in_use = h.bytes_in_use();
  const size_t tail = in_use - static_cast<size_t>(attr - p) - length;
  std::memmove(attr, attr + length, tail);
  std::memset(p + in_use - length, 0, length);
  h.set_bytes_in_use(in_use - length);
}
}  // namespace

// The sizes and first rank of the rebuilt stream of system record `base`
// ($MFT bitmap, $LogFile data, $Bitmap data; zeros for any other record).
NtfsStreamSizes NtfsResizer::RebuiltStreamSizes(uint32_t base) const {
  const NtfsResizeState& s = state_;
  const uint32_t b = base;
  const uint32_t cb = dst_.sectors_per_block() * dst_.sector_size();
  NtfsStreamSizes stream;
  const uint32_t mft_bitmap_clusters =
      ClustersForBitmap(src_.records().record_count(), dst_.sectors_per_block(), src_.sector_size());
  if (b == kRecordMft) {
    stream.size = BitmapStreamBytes(src_.records().record_count());
    stream.last_vcn = stream.size == 0 ? 0 : (stream.size - 1) / cb;
    stream.allocated = (stream.last_vcn + 1) * cb;
    stream.first_rank = s.data_clusters;
  } else if (b == kRecordLogFile) {
    stream.size = stream.allocated = uint64_t{dst_.geometry().logfile_clusters} * cb;
    stream.last_vcn = dst_.geometry().logfile_clusters - 1;
    stream.first_rank = s.data_clusters + mft_bitmap_clusters;
  } else if (b == kRecordBitmap) {
    stream.size = BitmapStreamBytes(out_.cluster_count);
    stream.last_vcn = (stream.size - 1) / cb;
    stream.allocated = (stream.last_vcn + 1) * cb;
    stream.first_rank = s.data_clusters + dst_.geometry().logfile_clusters + mft_bitmap_clusters;
  }
  return stream;
}

// A resident attribute of a record of base record `base`: the $FILE_NAME
// sizes of $LogFile and $Bitmap, the start VCNs of a resident attribute
// list and the child VCNs of an $INDEX_ROOT at the new cluster size.
void NtfsResizer::UpdateResidentAttribute(uint32_t base, MutableAttributeView a, const NtfsStreamSizes& stream,
                                          bool& changed) {
  NtfsResizeState& s = state_;
  const uint32_t b = base;
  const uint32_t cb = dst_.sectors_per_block() * dst_.sector_size();
  const uint32_t us = s.unit_scale;
  const uint32_t cr = s.cluster_ratio;
  if (a.type() == kAttrFileName && a.name_length() == 0 && (b == kRecordLogFile || b == kRecordBitmap)) {
    if (a.value_length() < 66) throw CorruptFileRecord(2, kSiteFile);
    MutableFileNameView name(a.value());
    name.set_allocated_size(stream.allocated);
    name.set_data_size(stream.size);
    changed = true;
  } else if (a.is_attribute_list() && (us > 1 || cr > 1)) {
    // Entry start VCNs at the smaller cluster; every entry checked first.
    uint8_t* v = a.value();
    const uint32_t n = a.value_length();
    for (uint32_t at = 0; at < n;) {
      if (n - at < AttrListEntryView::kHeader) throw CorruptAttributeList(3, kSiteFile);
      const AttrListEntryView e(v + at);
      if (e.length() < AttrListEntryView::kHeader || e.length() > n - at) throw CorruptAttributeList(4, kSiteFile);
      const uint64_t vcn = e.lowest_vcn();
      if (vcn > (~uint64_t{0}) / us) throw CorruptAttributeList(5, kSiteFile);
      MutableAttrListEntryView(v + at).set_lowest_vcn(cr > 1 ? vcn / cr + (vcn % cr != 0 ? 1 : 0) : vcn * us);
      at += e.length();
    }
    changed = true;
  } else if (a.type() == kAttrIndexRoot && (us > 1 || cr > 1)) {
    const uint32_t children = CheckIndexRoot(a, src_.sector_size(), src_.sectors_per_block());
    uint8_t* v = a.value();
    const IndexRootView root(v);
    const uint32_t old_unit = root.vcns_per_block();
    const uint32_t new_unit = IndexVcnUnit(root.block_size(), cb);
    if (children != 0 && old_unit != new_unit) {
      // Child VCNs of the root's entries (checked by CheckIndexRoot).
      uint8_t* node = v + IndexRootView::kNodeHeaderOffset;
      const IndexNodeHeaderView h(node);
      for (uint8_t* e = node + h.first_entry_offset();; e += IndexEntryView(e).length()) {
        const IndexEntryView entry(e);
        if ((entry.flags() & kEntrySubnode) != 0) {
          uint8_t* child = e + entry.length() - 8;
          PutLe64(child, Le64(child) / old_unit * new_unit);
        }
        if ((entry.flags() & kEntryLast) != 0) break;
      }
      s.records_to_fix.Set(b);
    }
    v[12] = static_cast<uint8_t>(new_unit);
    changed = true;
  }
}

// The runs of a non-resident extent with equal or smaller clusters, each
// unit at its remapped cluster, into `encoder`; `changed` when one moved.
void NtfsResizer::EncodeRemappedRuns(AttributeView attr, RunlistEncoder& encoder, bool& changed) {
  NtfsResizeState& s = state_;
  const uint32_t us = s.unit_scale;
  Runlist runs(src_.block_count(), attr);
  uint32_t lcn = 0, length = 0;
  while (runs.Next(lcn, length)) {
    const uint64_t units = uint64_t{length} * us;
    if (units > 0xFFFFFFFFull) throw FullCopyingRequired(7, kSiteFile);
    if (lcn == kNone) {
      encoder.AddRun(kNone, static_cast<uint32_t>(units));
      continue;
    }
    // The run's units are consecutive used units, so their ranks are too.
    const uint64_t first_unit = uint64_t{lcn} * us;
    if (first_unit + units > 0xFFFFFFFFull ||
        s.unit_view->CountSet(static_cast<uint32_t>(first_unit), static_cast<uint32_t>(first_unit + units)) !=
            units)
      ThrowInternalError(8, kSiteFile, "Internal error: free block in NTFSProcessor::RemapBlock");
    if (s.zone_end == 0) {
      // Without a zone consecutive used units stay consecutive.
      const uint32_t target = RemapBlock(static_cast<uint32_t>(first_unit));
      if (uint64_t{target} + units > out_.cluster_count)
        ThrowInternalError(9, kSiteFile, "Internal error: invalid block after remap #2");
      if (target != first_unit) changed = true;
      encoder.AddRun(target, static_cast<uint32_t>(units));
      continue;
    }
    for (uint64_t u = first_unit; u < first_unit + units; ++u) {
      const uint32_t target = RemapBlock(static_cast<uint32_t>(u));
      if (target != u) changed = true;
      encoder.AddRun(target, 1);
    }
  }
}

bool NtfsResizer::UpdateFileRecord(FileRecord& record, uint32_t* removed) {
  NtfsResizeState& s = state_;
  if (!record.InUse()) ThrowInternalError(1, kSiteFile, "Internal error: attempt to update unused FILE record");
  if (removed != nullptr) *removed = 0;
  const uint32_t b = record.BaseRecord();
  if (src_.selection().FilteredOut(b)) {
    // A record of a file the filter leaves out is freed in the destination:
    // in-use flag cleared, a new sequence number (0 is skipped).
    MutableFileRecordHeaderView h(record.Header());
    h.set_flags(static_cast<uint16_t>(h.flags() & ~kRecordInUse));
    const uint16_t sequence = static_cast<uint16_t>(h.sequence_number() + 1);
    h.set_sequence_number(sequence == 0 ? 1 : sequence);
    return true;
  }
  const uint32_t cb = dst_.sectors_per_block() * dst_.sector_size();
  const uint32_t us = s.unit_scale;
  const uint32_t cr = s.cluster_ratio;

  // The rebuilt system streams follow the moved data: $MFT bitmap, $LogFile, $Bitmap.
  const NtfsStreamSizes stream = RebuiltStreamSizes(b);

  bool changed = false;
  RunlistEncoder encoder;
  const uint32_t record_bytes = src_.geometry().sectors_per_record * src_.sector_size();
  bool removed_here = false;
  // NOTE: not the record's attribute range: an attribute may be cut out
  // (the next one then takes its place) or resized (the record may move).
  for (uint8_t* attr = record.Atributes(); AttributeView(attr).type() != kAttrEnd;
       attr += removed_here ? 0 : AttributeView(attr).length()) {
    removed_here = false;
    MutableAttributeView a(attr);
    if (!a.non_resident()) {
      UpdateResidentAttribute(b, a, stream, changed);
      continue;
    }

    // Non-resident extents.
    encoder.Init(record_bytes);
    const bool rebuilt = (b == kRecordMft && IsUnnamed(a, kAttrBitmap)) ||
                         ((b == kRecordLogFile || b == kRecordBitmap) && IsUnnamed(a, kAttrData));
    const bool bad = b == kRecordBadClus && a.type() == kAttrData && NameEquals(a.name(), a.name_length(), "$Bad");
    // An extent of a rebuilt stream past its start cannot be rewritten: a
    // rebuild (with a counter) drops it, the first extent holds the new runs.
    if ((rebuilt || bad) && a.lowest_vcn() != 0) {
      if (removed == nullptr) throw FullCopyingRequired(6, kSiteFile);
      RemoveAttribute(record, a);
      ++*removed;
      removed_here = true;
      changed = true;
      continue;
    }
    if (rebuilt) {
      for (uint64_t vcn = 0; vcn <= stream.last_vcn; ++vcn)
        encoder.AddRun(MapRank(static_cast<uint32_t>(stream.first_rank + vcn)), 1);
      a.set_highest_vcn(stream.last_vcn);
      a.set_allocated_size(stream.allocated);
      a.set_data_size(stream.size);
      a.set_initialized_size(stream.size);
      changed = true;
    } else if (bad) {
      encoder.AddRun(kNone, out_.cluster_count);
      a.set_highest_vcn(uint64_t{out_.cluster_count} - 1);
      a.set_allocated_size(uint64_t{out_.cluster_count} * cb);
      a.set_data_size(uint64_t{out_.cluster_count} * cb);
      a.set_initialized_size(0);
      changed = true;
    } else if (cr > 1) {
      // Larger clusters: r VCNs a destination cluster, led by their first real cluster.
      // NOTE: an attribute that stays compressed would get a compression
      // unit of fewer than 16 clusters, which readers refuse ("unsupported
      // compression unit"): such a volume is copied in full. Units of at
      // most r clusters are decompressed on the way and the attribute is
      // no longer compressed.
      if ((a.flags() & kAttrCompressionMask) != 0 && a.compression_unit() > Log2(cr))
        throw FullCopyingRequired(12, kSiteFile);
      AttributeRewriteContext context;
      context.source = &src_.records();
      context.ratio = cr;
      context.destination_cluster_bytes = cb;
      context.remap_block = [this](uint32_t cluster) { return RemapBlock(cluster); };
      context.groups = s.groups.get();
      context.records_to_fix = &s.records_to_fix;
      const std::optional<AttributeView> next = NextExtentForLargerClusters(record, a);
      if (!RemapNonResidentAttribute(context, record, attr, encoder, next ? next->data() : nullptr))
        throw FullCopyingRequired(11, kSiteFile);
      changed = true;
    } else {
      if (us > 1) {
        // A non-resident list's entries carry start VCNs: rewritten after the move.
        if (a.is_attribute_list() && record.BaseRecord() == record.Number()) s.records_to_fix.Set(b);
        const uint64_t first = a.lowest_vcn(), last = a.highest_vcn();
        a.set_lowest_vcn(first * us);
        a.set_highest_vcn((last + 1) * us - 1);
        // NOTE: a compressed attribute keeps its data in units of 16 clusters
        // (exponent 4), the only size readers accept: at a smaller cluster
        // it would have to be recompressed, so such a volume is copied in full.
        if ((a.flags() & kAttrCompressionMask) != 0) throw FullCopyingRequired(10, kSiteFile);
        if (a.compression_unit() != 0) a.set_compression_unit(static_cast<uint8_t>(a.compression_unit() + Log2(us)));
        changed = true;
      }
      EncodeRemappedRuns(a, encoder, changed);
    }
    const uint32_t encoded = encoder.Flush();
    const uint32_t offset = a.mapping_pairs_offset();
    const uint32_t old_length = a.length();
    if (!changed && offset + encoded <= old_length && std::memcmp(attr + offset, encoder.Data(), encoded) == 0)
      continue;
    const MutableAttributeView resized = record.ResizeAttr(a, offset + encoded);
    attr = resized.data();
    std::memset(attr + offset, 0, resized.length() - offset);
    std::memcpy(attr + offset, encoder.Data(), encoded);
    (void)old_length;
    changed = true;
  }
  return changed;
}

// Every record still pending after the move, read, updated and saved
// through the destination (one that did not change still counts its sectors).
// With equal or smaller clusters (an update reads no other record) pending
// records close together are read with one request, up to kBatchRecords at
// a time, gaps of at most kBatchGap records read along and left alone, and
// each stretch of changed records is written with one request: the same
// bytes as record by record, in far fewer calls.
void NtfsResizer::UpdateRecords() {
  NtfsResizeState& s = state_;
  constexpr uint32_t kBatchRecords = 256;
  constexpr uint32_t kBatchGap = 4;
  uint32_t done = 0;
  auto count_one = [&]() {
    if (++done % 1024 == 0) dst_.UpdateProgress();
  };
  if (s.cluster_ratio > 1) {
    for (const uint32_t i : Records(s.pending)) {
      FileRecord record(source_.RoutedRecords(), false);  // saved through the destination
      record.Load(i, nullptr);
      if (UpdateFileRecord(record, nullptr))
        record.Save(nullptr);
      else
        out_.sectors_written += src_.geometry().sectors_per_record;
      count_one();
    }
    dst_.UpdateProgress();
    return;
  }
  const size_t record_bytes = size_t{src_.geometry().sectors_per_record} * src_.sector_size();
  AlignedBuffer buffer(kBatchRecords * record_bytes, src_.sector_size());
  std::vector<uint32_t> batch;  // the pending records of one read, ascending
  std::vector<bool> changed;
  auto flush = [&]() {
    if (batch.empty()) return;
    const uint32_t first = batch.front(), span = batch.back() - first + 1;
    uint8_t* base = buffer.Get();
    source_.ReadRecords(base, first, span);
    changed.assign(span, false);
    for (const uint32_t i : batch) {
      uint8_t* at = base + (i - first) * record_bytes;
      FileRecord record(src_.records(), false);
      record.Load(i, at);
      if (UpdateFileRecord(record, nullptr)) {
        record.Save(at);
        changed[i - first] = true;
      } else {
        out_.sectors_written += src_.geometry().sectors_per_record;
      }
    }
    for (uint32_t k = 0; k < span;) {
      if (!changed[k]) {
        ++k;
        continue;
      }
      uint32_t e = k + 1;
      while (e < span && changed[e]) ++e;
      source_.WriteRecords(base + k * record_bytes, first + k, e - k);
      k = e;
    }
    for (size_t j = 0; j < batch.size(); ++j) count_one();
    batch.clear();
  };
  for (const uint32_t i : Records(s.pending)) {
    if (!batch.empty() && (i - batch.front() >= kBatchRecords || i - batch.back() > kBatchGap + 1)) flush();
    batch.push_back(i);
  }
  flush();
  dst_.UpdateProgress();
}

}  // namespace resizer
