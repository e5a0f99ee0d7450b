// The gathering pass of an NTFS resize to larger clusters: records walked in order, each moving attribute appended extent by extent.
#include "fs/ntfs/ntfs_relocation.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"

#include <limits>
#include <vector>

namespace resizer {

namespace {
// Walks the pending FILE records in ascending order and feeds the runs of each non-resident
// attribute that has to move into the shared cluster groups. An attribute is entered once, at its
// extent with lowest VCN 0; a cursor then carries the position from extent to extent, and a
// callback looks up the one that continues there. Records with an attribute list are walked
// through the list, the others through their own attributes. The groups are finished only after
// the last record.
constexpr unsigned kSiteFile = 0x60100044;

using ntfs::AttributeView;
using ntfs::AttrListEntryView;

// Names are part of the rule: a named $DATA stream of record 2 or 6 is not matched and is gathered
// like other attributes, while in record 8 only the stream named "$Bad" matches.
bool IsRebuilt(uint32_t record, uint32_t type, const uint8_t* name, uint32_t name_length) {
  switch (record) {
    case 0:
      return type == ntfs::kAttrBitmap && name_length == 0;
    case 2:
    case 6:
      return type == ntfs::kAttrData && name_length == 0;
    case 8:
      return type == ntfs::kAttrData && ntfs::NameEquals(name, name_length, "$Bad");
    default:
      return false;
  }
}

std::vector<RelocationRun> Runs(const NtfsRecordStore& source, AttributeView attr) {
  std::vector<RelocationRun> runs;
  Runlist list(source.cluster_count(), attr);
  uint32_t lcn = 0, length = 0;
  while (list.Next(lcn, length)) runs.push_back({lcn, length});
  return runs;
}

// One attribute's extents, the first given, the next ones found by `next`
// (type, name and VCN; none after the last); compressed-size bookkeeping
// when `note` is set.
template <class Next>
void AddAttribute(const NtfsRecordStore& source, ClusterGroups& groups, AttributeView view, Next&& next, bool note,
                  uint32_t note_record, uint16_t note_id) {
  // The header fields are read before the loop, because a lookup of a later extent may load
  // another record.
  const uint16_t flags = view.flags();
  const uint32_t unit = groups.GetRelocationUnit(flags, view.compression_unit());
  const uint32_t type = view.type();
  // The name is copied: finding the next extent may load another record.
  std::vector<uint8_t> name(view.name(), view.name() + 2 * size_t{view.name_length()});
  const uint32_t name_length = view.name_length();
  // The mask takes the compression bits and the sparse bit 0x8000 but not the encryption bit
  // 0x4000; only then is the compressed size read from the header.
  const bool sized = note && (flags & 0x80FF) != 0;
  const uint64_t bytes_per_cluster = uint64_t{source.sector_size()} * source.sectors_per_cluster();
  // Whole source clusters: with 512-byte sectors and 8 sectors per cluster, a compressed size of
  // 65536 bytes gives 16.
  const uint64_t compressed_clusters = sized ? view.compressed_size() / bytes_per_cluster : 0;

  ClusterGroups::AttributeCursor cursor = groups.BeginAttribute(unit);
  std::optional<AttributeView> extent = view;
  uint64_t estimate = 0;
  bool first_extent = true;
  while (extent) {
    const AttributeView e = *extent;
    if (!e.non_resident()) ThrowInternalError(1, kSiteFile, "Internal error: non-resident attribute expected #1");
    const uint64_t before = cursor.vcn;
    groups.AddExtentToSlots(cursor, e.lowest_vcn(), e.highest_vcn(), Runs(source, e));
    // The estimate is taken once, when the cursor has only the first extent behind it.
    if (first_extent && sized) estimate = groups.EstimateCompressedGroups(cursor, compressed_clusters);
    first_extent = false;
    // An extent that does not advance the cursor would be looked up again without end, and a VCN
    // above 32 bits would be truncated in the cast below.
    if (cursor.vcn == before || cursor.vcn > std::numeric_limits<uint32_t>::max()) break;
    extent = next(type, static_cast<uint32_t>(cursor.vcn), name.empty() ? nullptr : name.data(), name_length);
  }
  groups.CloseAttributeSlots(cursor);
  if (sized) groups.NoteCompressedSize(cursor, estimate, note_record, note_id);
}

}  // namespace

bool IsRebuiltAttribute(uint32_t record, AttributeView v) {
  return IsRebuilt(record, v.type(), v.name(), v.name_length());
}

bool IsRebuiltListEntry(uint32_t record, const uint8_t* entry) {
  const AttrListEntryView v(entry);
  return IsRebuilt(record, v.type(), v.name(), v.name_length());
}

uint32_t CollectClusterGroups(const NtfsRecordStore& source, Bitmap& pending, ClusterGroups& groups) {
  const uint32_t records = std::min(source.record_count(), pending.End());
  // Clearing bit i inside the loop is harmless, since the search resumes at i + 1.
  for (uint32_t i = pending.FindNextSet(0, records); i != kBitNotFound && i < records;
       i = pending.FindNextSet(i + 1, records)) {
    FileRecord record(source, false);
    record.Load(i, nullptr);
    if (!record.InUse()) ThrowInternalError(2, kSiteFile, "Internal error: unused file record");
    if (!record.HasAllocation()) {
      pending.Set(i, false);
      continue;
    }
    // An extension record keeps its pending bit although it is skipped here.
    if (record.BaseRecord() != i) continue;  // reached through its base record
    const std::optional<ntfs::MutableAttributeView> list = record.FindAttr(ntfs::kAttrAttributeList, 0, nullptr, 0);
    if (list) {
      // A non-resident list occupies clusters of its own, which move too; its callback returns
      // nothing, so just this one extent is added.
      if (list->non_resident()) {
        AddAttribute(source, groups, *list, [](uint32_t, uint32_t, const uint8_t*, uint32_t) {
          return std::optional<AttributeView>();
        }, false, 0, 0);
      }
      AttrListContext context(record);
      for (uint32_t at = 0; at < context.Length();) {
        const uint8_t* entry = context.Entries() + at;
        const AttrListEntryView e(entry);
        at += e.length();
        // Entries for later extents are passed over, as AddAttribute reaches them by VCN; taking
        // them here would add their clusters twice.
        if (e.lowest_vcn() != 0) continue;
        if (e.type() == ntfs::kAttrAttributeList && e.name_length() == 0) continue;
        // Tested on the entry itself, before GetAttribute has to fetch the attribute.
        if (IsRebuiltListEntry(i, entry)) continue;
        const AttributeView attr = context.GetAttribute(entry, nullptr);
        if (!attr.non_resident()) continue;
        // The record that holds the attribute, which may be an extension record rather than i; the
        // compressed size is noted under it and the entry's attribute id.
        const uint32_t owner = static_cast<uint32_t>(ntfs::FileReference(e.reference()).RecordNumber());
        AddAttribute(source, groups, attr,
                     [&](uint32_t type, uint32_t vcn, const uint8_t* name, uint32_t name_length) {
                       return std::optional<AttributeView>(context.FindAttr(type, vcn, name, name_length));
                     },
                     true, owner, e.attribute_id());
      }
      continue;
    }
    for (const AttributeView v : record.EachAttribute()) {
      if (!v.non_resident() || v.lowest_vcn() != 0 || IsRebuiltAttribute(i, v)) continue;
      AddAttribute(source, groups, v,
                   [&](uint32_t type, uint32_t vcn, const uint8_t* name, uint32_t name_length) {
                     return std::optional<AttributeView>(record.FindAttr(type, vcn, name, name_length));
                   },
                   false, 0, 0);
    }
  }
  return groups.Finish();
}

}  // namespace resizer
