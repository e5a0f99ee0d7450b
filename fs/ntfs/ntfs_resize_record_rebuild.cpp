// The record rebuild of an NTFS resize: the dry run over the pending records, and files whose rewritten attributes no longer fit rebuilt into new records.
//
// PrepareRecordUpdates runs before anything is written:
//   1. the free-cluster cursors for patch clusters (after the rebuilt system
//      streams, and the zone's free clusters);
//   2. every pending record is updated in memory (UpdateFileRecord without a
//      counter); a record that does not change leaves the pending set;
//   3. a record that overflows has its whole file rebuilt:
//      RebuildFileRecords collects every attribute of every record of the
//      file in attribute-list order, re-cuts each non-resident attribute into
//      extents that fit a record (SplitAttribute), and places the attributes
//      first-fit over the base record, the file's old extension records and,
//      when needed, free records from 24 on, under a new attribute list
//      (non-resident in patch clusters when too large for the base record).
//      $MFT is rebuilt too: its first extension record (record 15 when it had
//      none) must be reachable from the base record, so its first $DATA
//      extent is cut to cover every cluster up to that record, and each
//      further extent goes to an extension record its predecessors cover.
//      Extension records a rebuilt file no longer needs get a fresh volume's
//      content (reserved records 11-15, free records from 16 on).
//      The finished images wait in the patch lists and are written after the
//      data move (WritePatches).
// Nothing reaches the destination here: every refusal comes before the first write.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_formatter.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resizer.h"
#include "fs/ntfs/ntfs_runlist.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100058;
constexpr uint64_t kNoCut = ~uint64_t{0};

uint16_t NextSequence(uint16_t s) { return static_cast<uint16_t>(s + 1) == 0 ? 1 : static_cast<uint16_t>(s + 1); }

// Bytes of a signed mapping-pairs field.
uint32_t SignedBytes(int64_t v) {
  uint32_t n = 1;
  while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v >= (int64_t{1} << (8 * n - 1)))) ++n;
  return n;
}

AttributeView View(const NtfsAttributeNode& n) { return AttributeView(n.bytes.data()); }

// The kept copy of an old non-resident attribute list, none when empty.
std::optional<AttributeView> OldList(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  return AttributeView(bytes.data());
}

uint32_t ListEntryLength(uint32_t name_length) { return ((name_length + 13) * 2 + 7) / 8 * 8; }

// Attributes of a record in use other than the unnamed attribute list.
uint32_t CountAttributes(const FileRecord& record) {
  uint32_t n = 0;
  for (const AttributeView a : record.EachAttribute())
    if (!a.is_attribute_list()) ++n;
  return n;
}

NtfsAttributeNode CopyNode(const AttributeView a) {
  NtfsAttributeNode n;
  const uint32_t length = a.length();
  n.bytes.assign(a.data(), a.data() + length);
  n.bytes.resize((length + 7) / 8 * 8, 0);
  MutableAttributeView(n.bytes.data()).set_length(static_cast<uint32_t>(n.bytes.size()));
  return n;
}

struct Run {
  uint32_t lcn;
  uint32_t length;
};
}  // namespace

void NtfsResizer::PrepareRecordUpdates(const Bitmap& skip, Bitmap* pending_copy) {
  NtfsResizeState& s = state_;
  // 1. Patch clusters come from past the rebuilt system streams, then from
  //    the zone's clusters that stay free.
  const uint32_t system_clusters = dst_.geometry().logfile_clusters + dst_.records().ClustersForBits(out_.cluster_count) +
                                   dst_.records().ClustersForBits(src_.records().record_count());
  s.spare_next = MapRank(s.data_clusters + system_clusters - 1) + 1;
  s.spare_from = s.spare_to = 0;
  s.spare_bitmap_cursor = 0;
  if (s.zone_end != 0) {
    s.spare_from = s.zone_fill != 0 ? MapRank(s.dest_zone_start + s.zone_fill - 1) + 1 : s.dest_zone_start;
    s.spare_to = s.dest_zone_end;
    // NOTE: when the zone's holes take every moved cluster, the last one lies
    // inside the zone: the free clusters after it are those past the zone.
    s.spare_next = std::max(s.spare_next, s.spare_to);
  }
  // 2-3.
  s.rebuilt.Reset(src_.records().record_count());
  for (const uint32_t i : Records(s.pending)) {
    auto drop = [&]() {
      s.pending.Set(i, false);
      if (pending_copy != nullptr) pending_copy->Set(i, false);
    };
    if (skip.Test(i)) {
      if (pending_copy != nullptr) s.pending.Set(i, false);
      continue;
    }
    FileRecord record(src_.records(), false);
    record.Load(i, nullptr);
    if (!record.InUse()) {
      drop();
      continue;
    }
    const uint32_t b = record.BaseRecord();
    if (src_.selection().FilteredOut(b)) continue;  // freed in the destination, with or without allocations
    if (!state_.mft_bitmap.Test(b)) throw InvalidFileReference(1, kSiteFile);
    if (s.rebuilt.Test(b)) throw CorruptAttributeList(2, kSiteFile);
    if (!record.HasAllocation()) {
      drop();
      continue;
    }
    try {
      if (!UpdateFileRecord(record, nullptr)) s.pending.Set(i, false);
    } catch (const FullCopyingRequired&) {
      if (b == kRecordMftMirr || b == kRecordLogFile || b == kRecordVolume) throw;
      const uint64_t base = b == i ? record.Reference().value : FileRecordHeaderView(record.Header()).base_reference();
      s.rebuilt.Set(b);
      RebuildFileRecords(base);
      if (s.pending.Test(i)) throw CorruptAttributeList(3, kSiteFile);
    }
  }
}

void NtfsResizer::RebuildFileRecords(uint64_t base_reference) {
  const FileReference reference(base_reference);
  // NOTE: with larger destination clusters the placement owns the free
  // clusters and the records' runs are rewritten group by group; a file that
  // would need rebuilding there is refused before anything is written.
  if (state_.cluster_ratio > 1) throw FullCopyingRequired(26, kSiteFile);
  NtfsRebuild r;
  r.base = reference.RecordNumber();
  r.table.push_back(reference.value);
  // 1. The base record, expandable so that its update always succeeds.
  FileRecord base(src_.records(), true);
  base.Load(r.base, nullptr);
  if (!base.InUse() || FileRecordHeaderView(base.Header()).base_reference() != 0)
    throw InvalidFileReference(4, kSiteFile);
  base.CheckReference(reference);
  const uint32_t first = FileRecordHeaderView(base.Header()).first_attribute_offset();
  r.room = (src_.records().record_bytes() - first - 8) / 8 * 8;
  r.header.assign(base.Header(), base.Header() + first);
  // 2-3. Every attribute of every record of the file.
  CollectFileAttributes(base, r);
  // 4. Every non-resident attribute re-cut into extents that fit a record.
  RecutNonResidentAttributes(r);
  // 5. One record holds everything: no list.
  uint64_t total = 0;
  for (const NtfsAttributeNode& n : r.nodes) total += n.bytes.size();
  if (total <= r.room) {
    for (NtfsAttributeNode& n : r.nodes) n.record = 0;
  } else {
    // 6-9. $MFT's first extent, the new list, the placement, the new records.
    if (r.base == kRecordMft) CutMftData(r);
    BuildAttributeList(r);
    PlaceAttributes(r);
    TakeFreeRecords(r);
  }
  NumberAttributes(r);
  // 10. An old non-resident list no new one took over: its clusters go free.
  if (!r.old_list.empty() && (r.list_node == nullptr || !View(*r.list_node).non_resident()))
    MakeAttrlistPatch(nullptr, OldList(r.old_list));
  // 11.
  WriteRebuiltRecords(r.table, r.used, r.nodes, r.header);
}

// 2-3. The attributes of the base record in record order, or of every
// record of its list in list order (each record updated first; the list's
// start VCNs rescaled); the old non-resident list kept in `old_list`.
void NtfsResizer::CollectFileAttributes(FileRecord& base, NtfsRebuild& r) {
  NtfsResizeState& s = state_;
  const uint32_t b = r.base;
  std::vector<uint64_t>& table = r.table;
  std::vector<NtfsAttributeNode>& nodes = r.nodes;
  std::vector<uint8_t>& old_list = r.old_list;
  uint32_t removed = 0;
  const std::optional<MutableAttributeView> list_attr = base.FindAttr(kAttrAttributeList, 0, nullptr, 0);
  if (!list_attr) {
    // 2. One record: its attributes in record order.
    s.pending.Set(b, false);
    UpdateFileRecord(base, &removed);
    for (const AttributeView a : base.EachAttribute())
      nodes.push_back(CopyNode(a));
  } else {
    // 3. Every record of the list, its attributes in list order.
    std::vector<uint8_t> entries;
    if (!list_attr->non_resident()) {
      UpdateFileRecord(base, &removed);  // also rescales the list's start VCNs
      AttrListContext context(base);
      entries.assign(context.Entries(), context.Entries() + context.Length());
    } else {
      {
        AttrListContext context(base);
        entries.assign(context.Entries(), context.Entries() + context.Length());
      }
      UpdateFileRecord(base, &removed);
      const std::optional<MutableAttributeView> a = base.FindAttr(kAttrAttributeList, 0, nullptr, 0);
      if (!a || !a->non_resident())
        ThrowInternalError(5, kSiteFile, "Internal error: attribute list lost after update");
      old_list.assign(a->data(), a->data() + a->length());
      const uint32_t us = state_.unit_scale, ratio = state_.cluster_ratio;
      for (uint32_t at = 0; at < entries.size(); at += AttrListEntryView(entries.data() + at).length()) {
        const uint64_t v = AttrListEntryView(entries.data() + at).lowest_vcn();
        if (v > (~uint64_t{0} - ratio) / us) throw CorruptAttributeList(6, kSiteFile);
        MutableAttrListEntryView(entries.data() + at).set_lowest_vcn((v * us + ratio - 1) / ratio);
      }
    }
    std::vector<size_t> offsets;  // of each entry
    for (uint32_t at = 0; at < entries.size(); at += AttrListEntryView(entries.data() + at).length()) {
      offsets.push_back(at);
      const FileReference r(AttrListEntryView(entries.data() + at).reference());
      const uint32_t n = r.RecordNumber();
      auto known = std::find_if(table.begin(), table.end(),
                                [&](uint64_t t) { return FileReference(t).RecordNumber() == n; });
      if (known != table.end()) {
        if (FileReference(*known).sequence() != r.sequence()) throw InvalidFileReference(7, kSiteFile);
      } else {
        if (!state_.mft_bitmap.Test(n)) throw InvalidFileReference(8, kSiteFile);
        table.push_back(r.value);
      }
    }
    std::sort(table.begin() + 1, table.end(),
              [](uint64_t x, uint64_t y) { return FileReference(x).low() < FileReference(y).low(); });
    std::vector<NtfsAttributeNode> by_entry(offsets.size());
    std::vector<bool> found(offsets.size(), false);
    for (size_t k = 0; k < table.size(); ++k) {
      const uint32_t n = FileReference(table[k]).RecordNumber();
      s.pending.Set(n, false);
      FileRecord extension(src_.records(), true);
      FileRecord* record = &base;
      uint32_t record_removed = removed;
      if (k > 0) {
        record = &extension;
        extension.Load(n, nullptr);
        extension.CheckReference(FileReference(table[k]));
        if (FileReference(FileRecordHeaderView(extension.Header()).base_reference()).low() != b)
          throw InvalidFileReference(9, kSiteFile);
        UpdateFileRecord(extension, &record_removed);
        if (n >= kSystemRecords) table[k] = FileReference(n, NextSequence(FileReference(table[k]).sequence())).value;
      }
      uint32_t copies = 0, placeholders = 0;
      for (size_t e = 0; e < offsets.size(); ++e) {
        const uint8_t* entry = entries.data() + offsets[e];
        const AttrListEntryView view(entry);
        if (FileReference(view.reference()).low() != n) continue;
        if (view.type() == kAttrAttributeList && view.name_length() == 0) continue;
        const std::optional<MutableAttributeView> attr = record->FindAttrByEntry(entry);
        found[e] = true;
        if (attr) {
          by_entry[e] = CopyNode(*attr);
          ++copies;
        } else {
          ++placeholders;  // removed by the update: stays empty
        }
      }
      if (copies != CountAttributes(*record) || placeholders != record_removed)
        throw CorruptAttributeList(10, kSiteFile);
    }
    for (size_t e = 0; e < offsets.size(); ++e)
      if (found[e] && !by_entry[e].bytes.empty()) nodes.push_back(std::move(by_entry[e]));
  }
}

// 4. Every non-resident attribute re-cut into extents that fit a record.
void NtfsResizer::RecutNonResidentAttributes(NtfsRebuild& r) {
  std::vector<NtfsAttributeNode>& nodes = r.nodes;
  const uint32_t room = r.room;
  for (size_t i = 0; i < nodes.size();) {
    const AttributeView a = View(nodes[i]);
    if (!a.non_resident()) {
      ++i;
      continue;
    }
    if (a.lowest_vcn() != 0) throw CorruptRunList(11, kSiteFile);
    i = SplitAttribute(nodes, i, room, kNoCut);
  }
}

// 6. $MFT locates its extension records through its own $DATA: the first
//    extension (record 15 when the file had none) must lie in the first
//    extent, which is cut so that it covers every cluster up to it.
void NtfsResizer::CutMftData(NtfsRebuild& rebuild) {
  std::vector<uint64_t>& table = rebuild.table;
  std::vector<NtfsAttributeNode>& nodes = rebuild.nodes;
  size_t& mft_data_at = rebuild.mft_data_at;
  if (table.size() == 1) table.push_back(TakeMftExtensionRecord());
  const uint32_t r = std::max(FileReference(table[1]).RecordNumber(), kSystemRecords - 1);
  const uint64_t cut = ((uint64_t{r} + 1) * src_.geometry().sectors_per_record - 1) / dst_.sectors_per_block() + 1;
  mft_data_at = nodes.size();
  for (size_t k = 0; k < nodes.size() && mft_data_at == nodes.size(); ++k) {
    const AttributeView a = View(nodes[k]);
    if (a.type() == kAttrData && a.name_length() == 0) mft_data_at = k;
  }
  if (mft_data_at == nodes.size() || !View(nodes[mft_data_at]).non_resident() ||
      View(nodes[mft_data_at]).lowest_vcn() != 0)
    ThrowInternalError(27, kSiteFile, "Internal error: strange MFT data attribute");
  rebuild.mft_extents = static_cast<uint32_t>(SplitAttribute(nodes, mft_data_at, rebuild.room, cut) - mft_data_at);
  // NOTE: a first extent the mapping pairs cut short of the extension
  // record would leave that record unreachable.
  if (View(nodes[mft_data_at]).highest_vcn() + 1 < cut) throw FullCopyingRequired(28, kSiteFile);
}

// 7. A resident list before the first attribute of type 0x20 or higher.
void NtfsResizer::BuildAttributeList(NtfsRebuild& r) {
  std::vector<NtfsAttributeNode>& nodes = r.nodes;
  std::vector<uint8_t>& list_value = r.list_value;
  size_t& list_at = r.list_at;
  NtfsAttributeNode*& list_node = r.list_node;
  size_t& mft_data_at = r.mft_data_at;
  const uint32_t mft_extents = r.mft_extents;
  for (const NtfsAttributeNode& n : nodes) {
    const AttributeView a = View(n);
    const size_t at = list_value.size();
    list_value.resize(at + ListEntryLength(a.name_length()), 0);
    MutableAttrListEntryView e(list_value.data() + at);
    e.set_type(a.type());
    e.set_length(static_cast<uint16_t>(ListEntryLength(a.name_length())));
    e.set_name_length(a.name_length());
    e.set_name_offset(AttrListEntryView::kHeader);
    e.set_lowest_vcn(a.lowest_vcn());
    std::memcpy(e.data() + AttrListEntryView::kHeader, a.name(), 2u * a.name_length());
  }
  if (list_value.size() > kMaxAttributeListBytes) throw FullCopyingRequired(13, kSiteFile);
  NtfsAttributeNode list;
  list.bytes.assign((AttributeView::kResidentHeader + list_value.size() + 7) / 8 * 8, 0);
  MutableAttributeView w(list.bytes.data());
  w.set_type(kAttrAttributeList);
  w.set_length(static_cast<uint32_t>(list.bytes.size()));
  w.set_name_offset(AttributeView::kResidentHeader);
  w.set_value_length(static_cast<uint32_t>(list_value.size()));
  w.set_value_offset(AttributeView::kResidentHeader);
  std::memcpy(w.value(), list_value.data(), list_value.size());
  while (list_at < nodes.size() && View(nodes[list_at]).type() < kAttrAttributeList) ++list_at;
  nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(list_at), std::move(list));
  list_node = &nodes[list_at];
  if (mft_extents != 0) ++mft_data_at;  // the list went in before it
}

// 8. Placement: $STANDARD_INFORMATION, the list and the first $MFT $DATA
//    extent in the base record (pass 1), the k-th further $MFT $DATA
//    extent in record k (pass 2), every other attribute in the first
//    record with room (pass 3).
void NtfsResizer::PlaceAttributes(NtfsRebuild& r) {
  std::vector<NtfsAttributeNode>& nodes = r.nodes;
  const uint32_t room = r.room;
  const size_t mft_data_at = r.mft_data_at;
  const uint32_t mft_extents = r.mft_extents;
  NtfsAttributeNode* const list_node = r.list_node;
  const std::vector<uint8_t>& old_list = r.old_list;
  uint32_t& used = r.used;
  for (;;) {
    std::vector<uint32_t> free_room(1, room);
    bool restart = false;
    for (size_t k = 0; k < nodes.size(); ++k) {
      NtfsAttributeNode& n = nodes[k];
      n.record = kNone;
      const bool first_mft_extent = mft_extents != 0 && k == mft_data_at;
      if (View(n).type() >= kAttrAttributeList + 1 && !first_mft_extent) continue;
      if (n.bytes.size() > free_room[0]) {
        if (!View(*list_node).non_resident()) {
          MakeAttrlistPatch(list_node, OldList(old_list));
          restart = true;
          break;
        }
        // A first $MFT extent cut at a far extension record can take the
        // whole room: that $MFT cannot be rebuilt.
        if (first_mft_extent) throw FullCopyingRequired(31, kSiteFile);
        ThrowInternalError(14, kSiteFile, "Internal error: attribute list runlist overflowed");
      }
      n.record = 0;
      free_room[0] -= static_cast<uint32_t>(n.bytes.size());
    }
    if (restart) continue;
    for (uint32_t k = 1; k < mft_extents; ++k) {
      NtfsAttributeNode& n = nodes[mft_data_at + k];
      if (free_room.size() <= k) free_room.resize(k + 1, room);
      if (n.bytes.size() > free_room[k])
        ThrowInternalError(29, kSiteFile, "Internal error: failed to split mft data");
      n.record = k;
      free_room[k] -= static_cast<uint32_t>(n.bytes.size());
    }
    for (NtfsAttributeNode& n : nodes) {
      if (n.record != kNone) continue;
      uint32_t k = 0;
      while (k < free_room.size() && free_room[k] < n.bytes.size()) ++k;
      if (k == free_room.size()) free_room.push_back(room);
      n.record = k;
      free_room[k] -= static_cast<uint32_t>(n.bytes.size());
    }
    used = static_cast<uint32_t>(free_room.size());
    break;
  }
}

// 9. Free records from 24 on for the records the old file did not have;
//    the table sorted; each further $MFT extent's record inside the
//    clusters the extents before it cover.
void NtfsResizer::TakeFreeRecords(NtfsRebuild& r) {
  std::vector<uint64_t>& table = r.table;
  const std::vector<NtfsAttributeNode>& nodes = r.nodes;
  const size_t mft_data_at = r.mft_data_at;
  const uint32_t mft_extents = r.mft_extents;
  const uint32_t used = r.used;
  uint32_t next = 24;
  while (table.size() < used) {
    while (next < src_.records().record_count() && state_.mft_bitmap.Test(next)) ++next;
    if (next >= src_.records().record_count()) throw FullCopyingRequired(15, kSiteFile);
    AlignedBuffer raw(src_.records().record_bytes(), src_.sector_size());
    source_.ReadRecord(raw.Get(), next);
    const FileRecordHeaderView h(raw.Get());
    if (!h.has_magic() || h.in_use()) {
      ++next;  // never formatted: not a record to take
      continue;
    }
    state_.mft_bitmap.Set(next, true);
    table.push_back(FileReference(next, NextSequence(h.sequence_number())).value);
    ++next;
  }
  std::sort(table.begin() + 1, table.end(),
            [](uint64_t x, uint64_t y) { return FileReference(x).low() < FileReference(y).low(); });
  // NOTE: a reader of $MFT loads its $DATA extents in VCN order, each from
  // its record through the extents before it: extent k's record must lie
  // in the clusters those cover.
  for (uint32_t k = 1; k < mft_extents; ++k) {
    const uint64_t last_cluster =
        ((uint64_t{FileReference(table[k]).RecordNumber()} + 1) * src_.geometry().sectors_per_record - 1) /
        dst_.sectors_per_block();
    if (last_cluster >= View(nodes[mft_data_at + k]).lowest_vcn()) throw FullCopyingRequired(30, kSiteFile);
  }
}

// Attribute ids per record in node order; the list entries name them, and
// the list value goes into its attribute or its patch clusters.
void NtfsResizer::NumberAttributes(NtfsRebuild& r) {
  NtfsResizeState& s = state_;
  const std::vector<uint64_t>& table = r.table;
  std::vector<NtfsAttributeNode>& nodes = r.nodes;
  NtfsAttributeNode* const list_node = r.list_node;
  std::vector<uint8_t>& list_value = r.list_value;
  std::vector<uint16_t> ids(table.size(), 0);
  size_t entry_at = 0;
  for (NtfsAttributeNode& n : nodes) {
    const uint16_t id = ids[n.record]++;
    MutableAttributeView(n.bytes.data()).set_attribute_id(id);
    if (list_node == nullptr || &n == list_node) continue;
    MutableAttrListEntryView e(list_value.data() + entry_at);
    e.set_reference(table[n.record]);
    e.set_attribute_id(id);
    entry_at += e.length();
  }
  if (list_node != nullptr) {
    uint8_t* target = nullptr;
    if (View(*list_node).non_resident())
      target = s.pending_clusters.back().data.data();
    else
      target = list_node->bytes.data() + AttributeView::kResidentHeader;
    std::memcpy(target, list_value.data(), list_value.size());
  }
}

uint64_t NtfsResizer::TakeMftExtensionRecord() {
  constexpr uint32_t kNumber = kSystemRecords - 1;
  FileRecord record(src_.records(), false);
  record.Load(kNumber, nullptr);
  if (!record.InUse() || !state_.mft_bitmap.Test(kNumber))
    ThrowInternalError(32, kSiteFile, "Internal error: record 15 is free");
  // A reserved record holds no file: no base record, no name, nothing the
  // resize rewrites. Anything else there would be lost when $MFT takes it.
  bool reserved = FileRecordHeaderView(record.Header()).base_reference() == 0 && !record.HasAllocation();
  if (reserved)
    for (const AttributeView a : record.EachAttribute())
      if (a.type() == kAttrFileName) {
        reserved = false;
        break;
      }
  if (!reserved) throw FullCopyingRequired(33, kSiteFile);
  state_.pending.Set(kNumber, false);
  return record.Reference().value;
}

size_t NtfsResizer::SplitAttribute(std::vector<NtfsAttributeNode>& nodes, size_t at, uint32_t max_length,
                                     uint64_t cut) {
  const AttributeView a0 = View(nodes[at]);
  if (!a0.non_resident() || a0.lowest_vcn() != 0) ThrowInternalError(16, kSiteFile, "Internal error: nothing to split");
  const uint32_t offset = a0.mapping_pairs_offset();
  if (offset >= max_length) throw FullCopyingRequired(17, kSiteFile);
  const std::vector<uint8_t> templ(nodes[at].bytes.begin(), nodes[at].bytes.begin() + offset);
  const uint32_t type = a0.type();
  const std::vector<uint8_t> name(a0.name(), a0.name() + 2u * a0.name_length());
  const uint32_t name_length = a0.name_length();
  const bool compressed = (a0.flags() & kAttrCompressionMask) != 0;
  const uint32_t header_end = name_length != 0 ? Le16(templ.data() + 10) : offset;

  // The runs of every extent in VCN order; consumed extents leave the list.
  std::vector<Run> runs;
  uint64_t vcn = 0;
  for (;;) {
    size_t j = at;
    bool named = false;
    for (; j < nodes.size() && View(nodes[j]).type() == type; ++j) {
      const AttributeView a = View(nodes[j]);
      if (!a.non_resident() || !CompareNames(a.name(), a.name_length(), name.data(), name_length)) continue;
      named = true;
      if (a.lowest_vcn() == vcn) break;
    }
    if (j == nodes.size() || View(nodes[j]).type() != type) {
      if (named) throw CorruptRunList(18, kSiteFile);
      break;
    }
    const AttributeView a = View(nodes[j]);
    if (a.highest_vcn() + 1 == 0 && vcn == 0) {
      // An empty attribute: no runs, nothing to re-cut.
      return at + 1;
    }
    Runlist r(out_.cluster_count, a);
    uint32_t lcn = 0, length = 0;
    uint64_t covered = 0;
    while (r.Next(lcn, length)) {
      covered += length;
      Run* last = runs.empty() ? nullptr : &runs.back();
      const bool continues = last != nullptr && (last->lcn == kNone ? lcn == kNone
                                                                    : lcn != kNone && last->lcn + last->length == lcn);
      if (continues && uint64_t{last->length} + length <= 0xFFFFFFFFull)
        last->length += length;
      else
        runs.push_back({lcn, length});
    }
    if (a.highest_vcn() < a.lowest_vcn() || a.highest_vcn() - a.lowest_vcn() + 1 != covered)
      throw CorruptRunList(19, kSiteFile);
    vcn = a.highest_vcn() + 1;
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(j));
  }

  // Greedy cut: each extent takes runs while its mapping pairs fit.
  const uint32_t limit = max_length - offset;
  std::vector<NtfsAttributeNode> out;
  std::vector<Run> current;
  uint64_t extent_start = 0, position = 0;
  uint32_t size = 1;  // the terminator
  uint32_t previous = 0;
  auto emit = [&]() {
    RunlistEncoder encoder;
    encoder.Init(limit);
    for (const Run& run : current) encoder.AddRun(run.lcn, run.length);
    const uint32_t encoded = encoder.Flush();
    NtfsAttributeNode n;
    n.bytes.assign((offset + encoded + 7) / 8 * 8, 0);
    std::memcpy(n.bytes.data(), templ.data(), offset);
    std::memcpy(n.bytes.data() + offset, encoder.Data(), encoded);
    MutableAttributeView w(n.bytes.data());
    w.set_length(static_cast<uint32_t>(n.bytes.size()));
    w.set_lowest_vcn(extent_start);
    w.set_highest_vcn(position - 1);
    if (extent_start != 0) {
      // Sizes live in the first extent only.
      w.set_allocated_size(0);
      w.set_data_size(0);
      w.set_initialized_size(0);
      // The total (compressed) size at 64 exists only in a 72-byte header:
      // a name there starts at 64 and must stay.
      if (header_end >= AttributeView::kCompressedHeader) w.set_compressed_size(0);
    }
    out.push_back(std::move(n));
    current.clear();
    extent_start = position;
    size = 1;
    previous = 0;
  };
  auto cost = [&](const Run& run) {
    return 1 + SignedBytes(run.length) + (run.lcn == kNone ? 0 : SignedBytes(int64_t{run.lcn} - previous));
  };
  for (size_t k = 0; k < runs.size(); ++k) {
    Run run = runs[k];
    bool forced = false;
    if (cut != kNoCut && position < cut && position + run.length > cut) {
      // The run crosses the forced cut: its rest starts the next extent.
      const uint32_t head = static_cast<uint32_t>(cut - position);
      runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                  Run{run.lcn == kNone ? kNone : run.lcn + head, run.length - head});
      run.length = head;
      forced = true;
    } else if (cut != kNoCut && position + run.length == cut) {
      forced = true;
    }
    if (!current.empty() && size + cost(run) > limit) {
      if (compressed) throw FullCopyingRequired(20, kSiteFile);  // cuts would split compression units
      emit();
    }
    if (size + cost(run) > limit) throw FullCopyingRequired(21, kSiteFile);
    size += cost(run);
    if (run.lcn != kNone) previous = run.lcn;
    current.push_back(run);
    position += run.length;
    if (forced) {
      emit();
      cut = kNoCut;
    }
  }
  if (!current.empty()) emit();
  if (position != vcn) throw CorruptRunList(22, kSiteFile);
  const size_t produced = out.size();
  nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(out.begin()),
               std::make_move_iterator(out.end()));
  return at + produced;
}

void NtfsResizer::WriteRebuiltRecords(const std::vector<uint64_t>& records, uint32_t used,
                                        const std::vector<NtfsAttributeNode>& nodes,
                                        const std::vector<uint8_t>& header) {
  for (uint32_t k = 0; k < records.size(); ++k) {
    const FileReference reference(records[k]);
    const uint32_t number = reference.RecordNumber();
    FileRecord record(src_.records(), false);
    uint8_t* position = record.Create(number, header.data());
    MutableFileRecordHeaderView h(record.Header());
    h.set_sequence_number(reference.sequence());
    if (k >= used) {
      // An extension record the rebuilt file no longer needs gets a fresh
      // volume's content: records 11 to 15 stay reserved records in use,
      // records from 16 on become free records.
      if (number < kRecordExtend)
        ThrowInternalError(23, kSiteFile, "Internal error: standard record is extension record");
      h.set_flags(kRecordInUse);
      h.set_base_reference(0);
      h.set_link_count(0);
      source_.InitSystemRecord(record);
      if (number >= kSystemRecords) state_.mft_bitmap.Set(number, false);
      QueueRecordImage(record);
      continue;
    }
    if (k > 0) {
      h.set_flags(kRecordInUse);
      h.set_base_reference(records[0]);
      h.set_link_count(0);
    }
    uint32_t next_id = 0;
    for (const NtfsAttributeNode& n : nodes) {
      if (n.record != k) continue;
      position = record.InsertAttr(position, static_cast<uint32_t>(n.bytes.size()));
      std::memcpy(position, n.bytes.data(), n.bytes.size());
      next_id = std::max<uint32_t>(next_id, uint32_t{AttributeView(position).attribute_id()} + 1);
      position += n.bytes.size();
    }
    MutableFileRecordHeaderView(record.Header()).set_next_attribute_id(static_cast<uint16_t>(next_id));
    QueueRecordImage(record);
  }
}

void NtfsResizer::MarkOrdinaryRecords(Bitmap& skip) {
  skip.Reset(src_.records().record_count());
  skip.MarkRange(0, src_.records().record_count(), true);
  for (uint32_t n : {kRecordMft, kRecordLogFile, kRecordBitmap, kRecordBadClus}) {
    skip.Set(n, false);
    FileRecord record(src_.records(), false);
    record.Load(n, nullptr);
    if (!record.InUse()) continue;
    AttrListContext context(record);
    for (uint32_t at = 0; at < context.Length(); at += AttrListEntryView(context.Entries() + at).length()) {
      const uint32_t r = FileReference(AttrListEntryView(context.Entries() + at).reference()).RecordNumber();
      if (!state_.mft_bitmap.Test(r)) throw InvalidFileReference(25, kSiteFile);
      skip.Set(r, false);
    }
  }
}

}  // namespace resizer
