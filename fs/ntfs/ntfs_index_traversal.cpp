// NTFS index traversal: the root's entries, then the in-use index blocks in block order, read in batches of at most 256 KiB with adjacent sectors joined.
#include "fs/ntfs/ntfs_index_traversal.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_index_check.h"

#include <algorithm>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000A;
constexpr uint32_t kBatchBytes = 0x40000;

[[noreturn]] void Corrupt(unsigned site) { throw CorruptIndex(site, kSiteFile); }

// Hands every entry of a checked node to the traverser, the last one included.
void WalkNode(const uint8_t* header, uint32_t vcn, NtfsIndexVisitor& t) {
  const uint8_t* p = header + IndexNodeHeaderView(header).first_entry_offset();
  for (;;) {
    const IndexEntryView e(p);
    t.VisitEntry(vcn, p);
    if ((e.flags() & kEntryLast) != 0) return;
    p += e.length();
  }
}

}  // namespace

void ntfs::CheckFileNameKey(const uint8_t* entry, uint32_t record_count) {
  const IndexEntryView e(entry);
  const uint32_t key = e.key_length();
  if (key < 66 || e.length() < IndexEntryView::kHeader + key) throw CorruptIndex(20, kSiteFile);
  const uint8_t name_length = entry[IndexEntryView::kHeader + 64];
  if (key < 2u * (name_length + 33u)) throw CorruptIndex(21, kSiteFile);
  const FileReference r(e.reference());
  if (r.high() != 0 || r.low() >= record_count) throw CorruptIndex(22, kSiteFile);
}

void NtfsIndexWalk::Run(AttrListContext& view, const uint8_t* name, uint32_t name_length,
                        NtfsIndexVisitor& t) {
  const uint32_t sector_size = records_.sector_size(), spc = records_.sectors_per_cluster();
  const uint32_t block_count = records_.cluster_count();
  // 1-3. The root.
  const std::optional<MutableAttributeView> root_attr = view.FindAttr(kAttrIndexRoot, 0, name, name_length);
  if (!root_attr) Corrupt(1);
  const uint32_t subnodes = CheckIndexRoot(*root_attr, records_.sector_size(), records_.sectors_per_cluster());
  t.VisitAttribute(*root_attr);
  // 4-5. Block geometry and the root's entries.
  const AttributeView root = *root_attr;
  const IndexRootView value(root.value());
  const uint32_t bs = value.block_size(), s = bs / sector_size, u = value.vcns_per_block();
  WalkNode(value.node_header(), kIndexRootVcn, t);
  // 6. The root holds the whole index.
  if (subnodes == 0) {
    t.FinishBatch();
    return;
  }
  // 7. Further lookups may reload the record the root lives in.
  if (view.Length() != 0) t.FinishBatch();
  // 8. The allocation.
  const std::optional<MutableAttributeView> alloc = view.FindAttr(kAttrIndexAllocation, 0, name, name_length);
  if (!alloc || !alloc->non_resident() || alloc->flags() != 0) Corrupt(2);
  t.VisitAttribute(*alloc);
  // 9. Its runs.
  StoredRunlist runs;
  const uint64_t size = CollectRuns(records_, runs, view, kAttrIndexAllocation, name, name_length);
  const uint32_t cluster = spc * sector_size;
  // NOTE: an index larger than the volume is corrupt, which bounds the bitmap below.
  if (size == 0 || size % bs != 0 || (size - 1) / cluster >= runs.End() || size > uint64_t{block_count} * cluster)
    Corrupt(3);
  const uint32_t blocks = static_cast<uint32_t>(size / bs);
  // 10-11. The in-use bitmap.
  const std::optional<MutableAttributeView> bitmap_attr = view.FindAttr(kAttrBitmap, 0, name, name_length);
  if (!bitmap_attr) Corrupt(4);
  t.VisitAttribute(*bitmap_attr);
  Bitmap in_use;
  ReadAttributeBitmap(records_, in_use, blocks, true, view, kAttrBitmap, name, name_length, kCorruptIndexCode);
  uint32_t left = in_use.CountSet(0, blocks);
  if (left == 0) Corrupt(5);
  // 12. The batch buffer and the block numbers of its slots.
  uint32_t n = std::min(std::max<uint32_t>(kBatchBytes / bs, 1), left);
  AlignedBuffer batch(size_t{n} * bs, sector_size);
  std::vector<uint32_t> numbers(n);
  const uint32_t step = std::min(s, spc);
  // 13-14. Blocks in use, pending sectors joined while they follow on the volume.
  uint32_t filled = 0;  // blocks whose sectors are read or pending
  uint64_t pending_start = 0;
  uint32_t pending = 0, pending_at = 0;  // sectors pending, and the slot sector where they go
  auto flush = [&] {
    if (pending != 0) records_.ReadSectors(pending_start, pending, batch.At(size_t{pending_at} * sector_size));
    pending_at += pending;
    pending = 0;
  };
  auto process = [&] {
    for (uint32_t i = 0; i < filled; ++i) {
      uint8_t* p = batch.At(size_t{i} * bs);
      const IndxBlockView v(p);
      if (!v.has_magic() || v.vcn() != uint64_t{numbers[i]} * u || (v.vcn() >> 32) != 0 ||
          IndexNodeHeaderView(v.node_header()).first_entry_offset() + 24u < uint32_t{v.usa_offset()} + 2u * v.usa_count() ||
          !UnpatchRecord(p, kIndxArrayMinimum, bs))
        Corrupt(6);
      CheckIndexNode(v.node_header(), bs - IndxBlockView::kNodeHeaderOffset, u);
      WalkNode(v.node_header(), static_cast<uint32_t>(v.vcn()), t);
    }
    t.FinishBatch();
  };
  for (uint32_t b = in_use.FindNextSet(0, blocks); b != kBitNotFound; b = in_use.FindNextSet(b + 1, blocks)) {
    numbers[filled] = b;
    for (uint64_t p = uint64_t{b} * s, end = p + s; p < end; p += step) {
      const uint64_t vcn = p / spc;
      const uint32_t lcn = vcn >= runs.End() ? kNone : runs.VcnToLcn(static_cast<uint32_t>(vcn));
      if (lcn == kNone || lcn >= block_count) Corrupt(7);
      const uint64_t sector = uint64_t{lcn} * spc + p % spc;
      if (pending == 0 || sector != pending_start + pending) {
        flush();
        pending_start = sector;
      }
      pending += step;
    }
    ++filled;
    if (filled == n) {
      flush();
      process();
      left -= filled;
      if (left == 0) return;
      n = std::min(n, left);
      filled = 0;
      pending_at = 0;
    }
  }
  // The bitmap's set bits were counted above, so every batch was full.
  ThrowInternalError(8, kSiteFile, "Internal error: index blocks miscounted");
}

}  // namespace resizer
