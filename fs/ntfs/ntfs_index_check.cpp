// NTFS index structure checks: the index root, and NtfsIndexCheck: every in-use index block reachable exactly once, and the queued 4096-byte leaf blocks read in disk order.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_index_check.h"

#include <algorithm>
#include <string>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

// Proves an index tree sound by counting references: the root's subnodes are subtracted from the
// number of blocks marked in use, and each block read subtracts its own. Once nothing is left to
// account for, the remaining blocks can only be leaves, so 4 KiB ones may be put off.
// CheckAllocation handles one index at a time and leaves such leaves in a queue shared by later
// calls; CheckQueued drains it in disk order. A caller therefore has to finish with CheckQueued,
// or the last queued leaves stay unchecked.
constexpr unsigned kSiteFile = 0x60100009;
// Queue length at which CheckAllocation drains it early, which bounds its memory.
constexpr size_t kIndxListLimit = 32768;

[[noreturn]] void Corrupt(unsigned site) { throw CorruptIndex(site, kSiteFile); }

// Calls f(subnode VCN) for each entry of a node that CheckIndexNode accepted.
template <class F>
void ForEachSubnode(const uint8_t* header, F&& f) {
  const IndexNodeHeaderView h(header);
  if ((h.flags() & kNodeHasSubnodes) == 0) return;
  const uint8_t* p = header + h.first_entry_offset();
  for (;;) {
    const IndexEntryView e(p);
    // The end entry holds no key but does have a subnode, so the call comes before the test for
    // the last entry.
    f(e.subnode_vcn());
    if ((e.flags() & kEntryLast) != 0) return;
    p += e.length();
  }
}

// Rounds up to the next power: 8 gives 3, and 1 gives 0.
uint32_t Log2(uint32_t v) {
  uint32_t k = 0;
  while ((1u << k) < v) ++k;
  return k;
}

}  // namespace

uint32_t CheckIndexRoot(AttributeView a, uint32_t sector_size, uint32_t sectors_per_cluster) {
  if (a.type() != kAttrIndexRoot) ThrowInternalError(1, kSiteFile, "Internal error: not index root");
  // 32 bytes are the 16-byte root header plus the 16-byte node header, both read below.
  if (a.non_resident() || a.value_length() < 32) Corrupt(2);
  const IndexRootView root(a.value());
  const uint32_t bs = root.block_size();
  // With 512-byte sectors a 4096-byte block passes (8 sectors) and a 3072-byte one fails (6
  // sectors). The zero test is needed because 0 would pass the remainder test.
  if (bs == 0 || bs % sector_size != 0 || !IsPowerOfTwo(bs / sector_size) ||
      root.vcns_per_block() != IndexVcnUnit(bs, sectors_per_cluster * sector_size))
    Corrupt(3);
  return CheckIndexNode(root.node_header(), a.value_length() - IndexRootView::kNodeHeaderOffset,
                        IndexVcnUnit(bs, sectors_per_cluster * sector_size));
}

void NtfsIndexCheck::NoteFreeTargets(const uint8_t* header, uint32_t directory) {
  if (selection_.active()) return;  // the filter's records leave the MFT bitmap as the walk goes
  const IndexNodeHeaderView h(header);
  const uint8_t* p = header + h.first_entry_offset();
  for (;;) {
    const IndexEntryView e(p);
    // The end entry names no file, so it is left before its reference is read.
    if ((e.flags() & kEntryLast) != 0) return;
    // The low 48 bits are the record number, the high 16 the sequence number: 0x0005000000000020
    // names record 32. The sequence number is not compared here.
    const uint64_t target = e.reference() & 0xFFFFFFFFFFFFull;
    // The range test runs on the 64-bit value first, so a huge number cannot be cut down by the
    // cast to one that is in use.
    if (target >= records_.record_count() || !mft_bitmap_.Test(static_cast<uint32_t>(target)))
      findings_.Add(kInvalidFileReferenceCode, "FILE record " + std::to_string(directory) + ", index entry of FILE record " + std::to_string(target),
                    "directory entry names a FILE record not in use", false);
    p += e.length();
  }
}

// Rounds up, so the result is at least 1: 512-byte sectors give 8, 4096-byte sectors give 1.
uint32_t NtfsIndexCheck::SectorsPer4k() const { return 4095 / records_.sector_size() + 1; }

void NtfsIndexCheck::ReadBlocks(const StoredRunlist& runs, uint32_t block, uint32_t blocks, uint32_t s, uint8_t* out) {
  // Sector by sector through the runlist; adjacent disk sectors in one transfer.
  const uint64_t first = uint64_t{block} * s, end = first + uint64_t{blocks} * s;
  uint64_t run_start = 0;
  uint32_t run_count = 0;
  uint8_t* at = out;
  // Mapping each sector by itself lets a block span several runs when clusters are smaller than
  // blocks. With 2-sector clusters and 8-sector blocks, block 1 covers VCNs 4 to 7, which may lie
  // apart on disk.
  for (uint64_t fs = first; fs < end; ++fs) {
    const uint64_t vcn = fs / records_.sectors_per_cluster();
    const uint32_t lcn = vcn > 0xFFFFFFFFull ? kNone : runs.VcnToLcn(static_cast<uint32_t>(vcn));
    // Catches holes as well as clusters beyond the volume, since a VCN without a cluster yields
    // kNone.
    if (lcn >= records_.cluster_count()) Corrupt(4);
    const uint64_t sector = uint64_t{lcn} * records_.sectors_per_cluster() + fs % records_.sectors_per_cluster();
    if (run_count != 0 && sector == run_start + run_count && run_count < 0x10000) {
      ++run_count;
      continue;
    }
    if (run_count != 0) {
      records_.ReadSectors(run_start, run_count, at);
      // The output moves on by the transfer just made, keeping blocks in index order however
      // scattered they are on disk.
      at += size_t{run_count} * records_.sector_size();
    }
    run_start = sector;
    run_count = 1;
  }
  // The loop reads a run only when the next one starts, so the last is still outstanding here.
  if (run_count != 0) records_.ReadSectors(run_start, run_count, at);
}

NtfsIndexCheck::NtfsIndexCheck(const NtfsRecordStore& records, const NtfsFileSelection& selection,
                               const Bitmap& mft_bitmap, uint64_t* block_sectors, CheckFindings& findings,
                               bool info_given)
    : records_(records),
      selection_(selection),
      mft_bitmap_(mft_bitmap),
      block_sectors_(block_sectors),
      findings_(findings),
      info_given_(info_given) {
  queued_.reserve(1024);
}

void NtfsIndexCheck::CheckAllocation(AttributeView root, AttrListContext& context) {
  // 1. The root.
  const uint32_t c = CheckIndexRoot(root, records_.sector_size(), records_.sectors_per_cluster());
  const IndexRootView value(root.value());
  const bool file_names = value.indexed_type() == kAttrFileName;
  const uint32_t directory = context.BaseNumber();
  if (file_names) NoteFreeTargets(value.node_header(), directory);
  // Without subnodes in the root no block can be reached, so the allocation is not looked at.
  if (c == 0 || info_given_) return;
  const uint32_t bs = value.block_size(), s = bs / records_.sector_size(), u = value.vcns_per_block();
  const uint32_t cluster = records_.sectors_per_cluster() * records_.sector_size();
  // Copy the name and the root's subnodes: the context may reload records below.
  std::vector<uint8_t> name(root.name(), root.name() + 2 * root.name_length());
  const uint32_t name_length = root.name_length();
  std::vector<uint64_t> root_children;
  ForEachSubnode(value.node_header(), [&](uint64_t vcn) { root_children.push_back(vcn); });

  // 3. The blocks' runs.
  StoredRunlist runs;
  const uint64_t size = CollectRuns(records_, runs, context, kAttrIndexAllocation, name.data(), name_length);
  // NOTE: an index larger than the volume is corrupt, which bounds the bitmaps below.
  if (size == 0 || size % bs != 0 || uint64_t{runs.End()} * cluster < size ||
      size > uint64_t{records_.cluster_count()} * cluster)
    Corrupt(5);
  const uint32_t blocks = static_cast<uint32_t>(size / bs);
  // 4. The in-use bitmap.
  Bitmap in_use, visited(blocks);
  ReadAttributeBitmap(records_, in_use, blocks, true, context, kAttrBitmap, name.data(), name_length, kCorruptIndexCode);
  // Marks the block a subnode VCN points to. With 4 VCNs per block, VCN 8 is block 2. A target
  // outside the index, not in use or already marked is corrupt, so two parents cannot share a
  // child.
  auto visit = [&](uint64_t vcn) {
    const uint64_t b = vcn / u;
    if (b >= blocks || !in_use.Test(static_cast<uint32_t>(b)) || visited.Test(static_cast<uint32_t>(b))) Corrupt(6);
    visited.Set(static_cast<uint32_t>(b), true);
  };
  // 5. The root's children.
  for (uint64_t vcn : root_children) visit(vcn);
  const uint32_t used = in_use.CountSet(0, blocks);
  if (used < c) Corrupt(7);
  // In-use blocks whose parent entry has not been seen yet. With 5 in use and 2 named by the root,
  // 3 are pending; a block with 3 subnodes brings that to 0.
  uint32_t pending = used - c;
  const uint32_t counter = Log2(s);
  // Blocks read now come in batches of at most 256 KiB of consecutive
  // in-use blocks (adjacent sectors in one transfer).
  const uint32_t batch = std::min(std::max<uint32_t>(0x40000 / (bs + 4), 1), std::max<uint32_t>(used, 1));
  AlignedBuffer buffer(size_t{batch} * bs, records_.sector_size());
  uint32_t batch_first = 0, batch_count = 0;
  // 6-8. The blocks in use in VCN order.
  for (uint32_t b = in_use.FindNextSet(0, blocks); b != kBitNotFound; b = in_use.FindNextSet(b + 1, blocks)) {
    if (pending == 0 && s == SectorsPer4k()) {
      const uint64_t first = uint64_t{b} * s;
      const uint32_t lcn = runs.VcnToLcn(static_cast<uint32_t>(first / records_.sectors_per_cluster()));
      uint32_t left = 0;
      runs.VcnToLcn(static_cast<uint32_t>(first / records_.sectors_per_cluster()), left);
      const uint64_t within = first % records_.sectors_per_cluster();
      // Only a block lying wholly in one run can be queued, because the queue keeps a single start
      // sector and no runlist. Others are read at once through ReadBlocks.
      if (lcn < records_.cluster_count() && uint64_t{left} * records_.sectors_per_cluster() - within >= s) {
        // Matches the count for blocks read at once: block 0 is left out when it is a leaf, and
        // one-sector blocks have no counter.
        if (b != 0 && counter != 0) block_sectors_[counter - 1] += s;
        const uint64_t sector = uint64_t{lcn} * records_.sectors_per_cluster() + within;
        queued_.push_back({uint64_t{b} * u, sector, directory, file_names});
        if (queued_.size() >= kIndxListLimit) CheckQueued();
        continue;
      }
    }
    if (b < batch_first || b >= batch_first + batch_count) {
      batch_first = b;
      batch_count = 1;
      while (batch_count < batch && b + batch_count < blocks && in_use.Test(b + batch_count)) ++batch_count;
      ReadBlocks(runs, b, batch_count, s, buffer.Get());
    }
    uint8_t* block = buffer.At(size_t{b - batch_first} * bs);
    const IndxBlockView v(block);
    // The entries must start after the update sequence array: in a 4096-byte block with 9 words at
    // offset 40 the array ends at 58, and entries at 24 + 40 = 64 pass. UnpatchRecord comes last
    // and must precede CheckIndexNode, as it restores the bytes at each sector's end that entries
    // may cover.
    if (!v.has_magic() || v.vcn() != uint64_t{b} * u ||
        IndexNodeHeaderView(v.node_header()).first_entry_offset() + 24u < uint32_t{v.usa_offset()} + 2u * v.usa_count() ||
        !UnpatchRecord(block, kIndxArrayMinimum, bs))
      Corrupt(8);
    const uint32_t n = CheckIndexNode(v.node_header(), bs - IndxBlockView::kNodeHeaderOffset, u);
    if (file_names) NoteFreeTargets(v.node_header(), directory);
    // More subnodes than unaccounted blocks means some block is named twice; stopping here also
    // keeps the subtraction from wrapping.
    if (n > pending) Corrupt(9);
    pending -= n;
    if (!(n == 0 && v.vcn() == 0) && counter != 0) block_sectors_[counter - 1] += s;
    ForEachSubnode(v.node_header(), visit);
  }
  // 9. Every block in use was referenced exactly once.
  if (pending != 0) Corrupt(10);
}

// Entries from different indexes are mixed by the sort, so each carries the VCN and directory its
// check needs.
void NtfsIndexCheck::CheckQueued() {
  if (queued_.empty()) return;
  std::sort(queued_.begin(), queued_.end(),
            [](const Queued& a, const Queued& b) { return a.first_sector < b.first_sector; });
  const uint32_t s = SectorsPer4k(), bs = s * records_.sector_size();
  // 256 KiB per transfer: 512 sectors of 512 bytes, or 64 blocks of 8 sectors.
  const uint32_t per_read = std::max<uint32_t>(std::max<uint32_t>(0x40000 / records_.sector_size(), 1) / s, 1);
  AlignedBuffer buffer(size_t{per_read} * bs, records_.sector_size());
  const uint32_t unit = IndexVcnUnit(4096, records_.sectors_per_cluster() * records_.sector_size());
  for (size_t i = 0; i < queued_.size();) {
    size_t j = i + 1;
    // Extends the transfer while each block starts exactly where the one before ends, up to the
    // buffer's size.
    while (j < queued_.size() && j - i < per_read && queued_[j].first_sector == queued_[j - 1].first_sector + s)
      ++j;
    records_.ReadSectors(queued_[i].first_sector, static_cast<uint32_t>((j - i) * s), buffer.Get());
    for (size_t k = i; k < j; ++k) {
      uint8_t* p = buffer.At((k - i) * bs);
      const IndxBlockView v(p);
      const IndexNodeHeaderView h(v.node_header());
      if (!v.has_magic() || v.vcn() != queued_[k].vcn ||
          h.first_entry_offset() + 24u < uint32_t{v.usa_offset()} + 2u * v.usa_count() ||
          (h.flags() & kNodeHasSubnodes) != 0 || !UnpatchRecord(p, kIndxArrayMinimum, bs))
        Corrupt(11);
      CheckIndexNode(v.node_header(), bs - IndxBlockView::kNodeHeaderOffset, unit);
      if (queued_[k].file_names) NoteFreeTargets(v.node_header(), queued_[k].directory);
    }
    i = j;
  }
  queued_.clear();
}

}  // namespace resizer
