// The rewrites a smaller destination cluster needs after the data move: the start VCNs of non-resident attribute lists and the VCNs of INDX blocks.
//
// Directory indexes address their INDX blocks by VCN: in clusters when a block
// is at least one cluster, else in 512-byte units. When the cluster shrinks,
// UpdateFileRecord rewrites each $INDEX_ROOT's child VCNs and VCNs-per-block
// byte and marks the base record; this file then, through the destination:
//   1. rewrites the start VCNs of the base record's non-resident attribute list;
//   2. for every index root with children whose VCN unit changed, every INDX
//      block in use (its own VCN and each child VCN).
// CountRescaleSectors gives the sectors these writes take, before anything is
// written, so that the progress total is exact.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resizer.h"
#include "fs/ntfs/ntfs_runlist.h"

#include <cstring>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {
constexpr unsigned kSiteFile = 0x60100034;

[[noreturn]] void IndexCorrupted(int site, const char* text) { ThrowInternalError(site, kSiteFile, text); }

// The runs of every extent of the non-resident attribute `type`/`name` in
// VCN order, decoded with `processor`'s bounds.
StoredRunlist CollectExtents(const NTFSProcessor& processor, AttrListContext& context, uint32_t type,
                             const uint8_t* name, uint32_t name_length, uint64_t& data_size) {
  StoredRunlist runs;
  data_size = 0;
  context.EnumAttrs(type, [&](const AttributeView a, AttrListContext&) {
    if (!CompareNames(a.name(), a.name_length(), name, name_length)) return;
    if (!a.non_resident() || a.flags() != 0) IndexCorrupted(1, "Internal error: index corrupted #1");
    if (a.lowest_vcn() != runs.End()) IndexCorrupted(2, "Internal error: index corrupted #3");
    if (a.lowest_vcn() == 0) data_size = a.data_size();
    Runlist r(processor.block_count(), a);
    uint32_t lcn = 0, length = 0;
    while (r.Next(lcn, length)) runs.Add(runs.End(), lcn, length);
  });
  return runs;
}

// Reads or writes `count` sectors from sector `first` of a stream mapped by `runs`.
void TransferStream(NTFSProcessor& processor, bool write, const StoredRunlist& runs, uint64_t first, uint32_t count,
                    uint8_t* buffer) {
  const uint32_t spc = processor.sectors_per_block();
  uint64_t run_start = 0;
  uint32_t run_count = 0;
  uint8_t* at = buffer;
  auto flush = [&]() {
    if (run_count == 0) return;
    if (write)
      processor.WriteSectors(run_start, run_count, at);
    else
      processor.ReadSectors(run_start, run_count, at);
    at += size_t{run_count} * processor.sector_size();
    run_count = 0;
  };
  for (uint64_t s = first; s < first + count; ++s) {
    const uint64_t vcn = s / spc;
    const uint32_t lcn = vcn > 0xFFFFFFFFull ? kNone : runs.VcnToLcn(static_cast<uint32_t>(vcn));
    if (lcn >= processor.block_count()) IndexCorrupted(3, "Internal error: index corrupted #3");
    const uint64_t sector = uint64_t{lcn} * spc + s % spc;
    if (run_count != 0 && sector == run_start + run_count && run_count < 0x10000) {
      ++run_count;
      continue;
    }
    flush();
    run_start = sector;
    run_count = 1;
  }
  flush();
}

// The roots of a base record whose INDX blocks change: name, block size, old and new unit.
struct RescaledIndex {
  std::vector<uint8_t> name;
  uint32_t block_size;
  uint32_t old_unit;
  uint32_t new_unit;
};

std::vector<RescaledIndex> RescaledIndexes(AttrListContext& context, uint32_t old_cluster, uint32_t new_cluster) {
  std::vector<RescaledIndex> out;
  context.EnumAttrs(kAttrIndexRoot, [&](const AttributeView a, AttrListContext&) {
    if (a.non_resident() || a.value_length() < 32) return;
    const IndexRootView root(a.value());
    if ((IndexNodeHeaderView(root.node_header()).flags() & kNodeHasSubnodes) == 0) return;
    const uint32_t o = IndexVcnUnit(root.block_size(), old_cluster), n = IndexVcnUnit(root.block_size(), new_cluster);
    if (o == n) return;
    out.push_back({std::vector<uint8_t>(a.name(), a.name() + 2 * a.name_length()), root.block_size(), o, n});
  });
  return out;
}

bool ListHasExtentVcns(const AttrListContext& context) {
  for (uint32_t at = 0; at < context.Length();) {
    const AttrListEntryView e(context.Entries() + at);
    if (e.lowest_vcn() != 0) return true;
    at += e.length();
  }
  return false;
}
}  // namespace

uint64_t NtfsResizer::CountRescaleSectors() {
  NtfsResizeState& s = state_;
  uint64_t sectors = 0;
  for (const uint32_t b : Records(s.records_to_fix)) {
    FileRecord record(src_.records(), false);
    record.Load(b, nullptr);
    AttrListContext context(record);
    // A rebuilt file's new list already carries the new VCNs.
    if (context.NonResidentSectors() != 0 && ListHasExtentVcns(context) && !s.rebuilt.Test(b)) {
      s.lists_to_fix.Set(b);
      sectors += (context.Length() + src_.sector_size() - 1) / src_.sector_size();
    }
    for (const RescaledIndex& index : RescaledIndexes(context, src_.sectors_per_block() * src_.sector_size(),
                                                      dst_.sectors_per_block() * src_.sector_size())) {
      uint64_t size = 0;
      const uint32_t name_length = static_cast<uint32_t>(index.name.size() / 2);
      CollectExtents(src_, context, kAttrIndexAllocation, index.name.data(), name_length, size);
      if (size == 0 || size % index.block_size != 0 || size / index.block_size > 0xFFFFFFFFull)
        IndexCorrupted(4, "Internal error: index corrupted #2");
      const uint32_t blocks = static_cast<uint32_t>(size / index.block_size);
      Bitmap used;
      ReadAttributeBitmap(src_.records(), used, blocks, true, context, kAttrBitmap, index.name.data(), name_length,
                          kCorruptIndexCode);
      sectors += uint64_t{used.CountSet(0, blocks)} * (index.block_size / src_.sector_size());
    }
  }
  return sectors;
}

void NtfsResizer::RescaleIndexes() {
  NtfsResizeState& s = state_;
  const uint32_t us = s.unit_scale;
  for (const uint32_t b : Records(s.records_to_fix)) {
    FileRecord record(src_.records(), false);  // read through the destination
    record.Load(b, nullptr);
    // 1. The non-resident attribute list's start VCNs.
    if (s.lists_to_fix.Test(b)) {
      const std::optional<MutableAttributeView> attr = record.FindAttr(kAttrAttributeList, 0, nullptr, 0);
      if (!attr || !attr->non_resident())
        ThrowInternalError(5, kSiteFile, "Internal error: attribute list runlist corrupted");
      const uint64_t list_bytes = attr->data_size();
      if (list_bytes > kMaxAttributeListBytes)
        ThrowInternalError(6, kSiteFile, "Internal error: attribute list runlist corrupted");
      const uint32_t length = static_cast<uint32_t>(list_bytes);
      StoredRunlist runs;
      {
        Runlist r(out_.cluster_count, *attr);
        uint32_t lcn = 0, n = 0;
        while (r.Next(lcn, n)) {
          if (lcn == kNone) ThrowInternalError(12, kSiteFile, "Internal error: attribute list runlist corrupted");
          runs.Add(runs.End(), lcn, n);
        }
      }
      const uint32_t sectors = (length + src_.sector_size() - 1) / src_.sector_size();
      if (uint64_t{runs.End()} * dst_.sectors_per_block() < sectors)
        ThrowInternalError(7, kSiteFile, "Internal error: attribute list runlist corrupted");
      AlignedBuffer data(size_t{sectors} * src_.sector_size(), src_.sector_size());
      TransferStream(dst_, false, runs, 0, sectors, data.Get());
      for (uint32_t at = 0; at < length;) {
        uint8_t* e = data.Get() + at;
        if (length - at < AttrListEntryView::kHeader || AttrListEntryView(e).length() < AttrListEntryView::kHeader ||
            AttrListEntryView(e).length() > length - at)
          throw CorruptAttributeList(13, kSiteFile);
        const uint64_t vcn = AttrListEntryView(e).lowest_vcn();
        const uint32_t cr = s.cluster_ratio;  // larger clusters: ceil(vcn / r)
        PutLe64(e + 8, cr > 1 ? vcn / cr + (vcn % cr != 0 ? 1 : 0) : vcn * us);
        at += AttrListEntryView(e).length();
      }
      TransferStream(dst_, true, runs, 0, sectors, data.Get());
    }
    // 2. The INDX blocks of every rescaled index.
    AttrListContext context(record);
    for (const RescaledIndex& index : RescaledIndexes(context, src_.sectors_per_block() * src_.sector_size(),
                                                      dst_.sectors_per_block() * src_.sector_size())) {
      const uint32_t name_length = static_cast<uint32_t>(index.name.size() / 2);
      uint64_t size = 0;
      const StoredRunlist runs =
          CollectExtents(dst_, context, kAttrIndexAllocation, index.name.data(), name_length, size);
      if (size == 0 || size % index.block_size != 0 || size / index.block_size > 0xFFFFFFFFull)
        IndexCorrupted(8, "Internal error: index corrupted #2");
      if (uint64_t{runs.End()} * dst_.sectors_per_block() * src_.sector_size() < size)
        IndexCorrupted(9, "Internal error: index corrupted #3");
      const uint32_t blocks = static_cast<uint32_t>(size / index.block_size);
      Bitmap used;
      ReadAttributeBitmap(dst_.records(), used, blocks, true, context, kAttrBitmap, index.name.data(), name_length,
                            kCorruptIndexCode);
      const uint32_t block_sectors = index.block_size / src_.sector_size();
      AlignedBuffer block(index.block_size, src_.sector_size());
      for (uint32_t i = used.FindNextSet(0, blocks); i != kBitNotFound && i < blocks;
           i = used.FindNextSet(i + 1, blocks)) {
        uint8_t* p = block.Get();
        TransferStream(dst_, false, runs, uint64_t{i} * block_sectors, block_sectors, p);
        if (!IndxBlockView(p).has_magic() || !UnpatchRecord(p, kIndxArrayMinimum, index.block_size) ||
            IndxBlockView(p).vcn() != uint64_t{i} * index.old_unit)
          IndexCorrupted(10, "Internal error: index corrupted #4");
        uint8_t* node = p + IndxBlockView::kNodeHeaderOffset;
        CheckIndexNode(node, index.block_size - IndxBlockView::kNodeHeaderOffset, index.old_unit);
        PutLe64(p + 16, uint64_t{i} * index.new_unit);
        if ((IndexNodeHeaderView(node).flags() & kNodeHasSubnodes) != 0) {
          for (uint8_t* e = node + IndexNodeHeaderView(node).first_entry_offset();; e += IndexEntryView(e).length()) {
            const IndexEntryView entry(e);
            uint8_t* child = e + entry.length() - 8;
            const uint64_t c = Le64(child) / index.old_unit;
            if (c >= blocks || !used.Test(static_cast<uint32_t>(c)))
              IndexCorrupted(11, "Internal error: index corrupted #5");
            PutLe64(child, c * index.new_unit);
            if ((entry.flags() & kEntryLast) != 0) break;
          }
        }
        PatchRecord(p);
        TransferStream(dst_, true, runs, uint64_t{i} * block_sectors, block_sectors, p);
      }
    }
  }
  dst_.UpdateProgress();
}

}  // namespace resizer
