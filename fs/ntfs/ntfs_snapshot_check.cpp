// NTFS snapshot-order check: the MFT and both bitmaps copied into the snapshot, then every MFT record, MFT bitmap cluster and $Bitmap cluster checked exactly once, in the order the snapshot reports its blocks.
//
// After Copy the used-cluster bitmap holds the clusters owned by records,
// without $LogFile, the bad-cluster stream, the MFT bitmap, $Bitmap and the
// middle backup boot sector (as after ReadControlStructures); clusters that
// $Bitmap marks free are counted but never handed out, so a caller that
// takes GetBitmap afterwards copies only owned clusters.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_mft_walk.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_record_check.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000F;
constexpr uint32_t kBatchBytes = 0x40000;
constexpr uint32_t kFlagLeakedClusters = 0x8;
const uint8_t kBadName[] = {'$', 0, 'B', 0, 'a', 0, 'd', 0};

}  // namespace

// The state of one Copy (processed items: records, MFT bitmap clusters,
// $Bitmap clusters; record states; the free clusters of $Bitmap) and its
// visitor of the MFT walk: each record checked once, an extension record's
// base record before it.
struct NTFSProcessor::SnapshotCheck final : public MftVisitor {
  // `start`: the figures the check adds to.
  SnapshotCheck(const NtfsRecordStore& records, const NtfsCheckTally& start)
      : check(records, start), records_(records), base_record_(records, false) {}

  NtfsRecordCheck check;  // the record checks and the counts, names, data bytes and compression they tally

  Bitmap processed;
  Bitmap used;                 // the clusters records own, and those $Bitmap marks free
  std::vector<uint8_t> state;  // 0 free/unknown, 1 file without a counted name, 2 counted, 3 other in use
  Bitmap free;
  uint32_t bits_per_cluster = 0;
  uint32_t mft_bitmap_clusters = 0;
  const MftWalk* walk = nullptr;  // the walk handing out records, for a base record in its batch

  void NoMagic(uint32_t r, const NoFileRecordMagic& e) override {
    if (processed.Test(r)) return;
    processed.Set(r, true);
    if (state[r] != 0) throw e;
    ++check.tally().free_records;
  }
  void Visit(uint32_t r, FileRecord& record) override {
    // A base record an earlier extension brought in is not checked twice.
    if (processed.Test(r)) return;
    processed.Set(r, true);
    Check(r, record, nullptr);
  }

 private:
  // 2.2-2.7 of record `r`, loaded in `record`; `reference` is set for a
  // base record an extension record names (checked against it).
  void Check(uint32_t r, FileRecord& record, const FileReference* reference);
  // 2.5 The base record an extension record names, checked before the
  // extension (from the walk's batch when it holds it).
  void CheckBase(FileReference reference);

  const NtfsRecordStore& records_;
  FileRecord base_record_;
};

void NTFSProcessor::SnapshotCheck::CheckBase(FileReference reference) {
  const uint32_t base = reference.low();
  if (base >= records_.record_count() || processed.Test(base)) throw InvalidFileReference(1, kSiteFile);
  processed.Set(base, true);
  base_record_.Load(base, walk != nullptr ? walk->Image(base) : nullptr);
  Check(base, base_record_, &reference);
}

void NTFSProcessor::SnapshotCheck::Check(uint32_t r, FileRecord& record, const FileReference* reference) {
  const NtfsRecordStore& p = records_;
  const FileRecordHeaderView h(record.Header());
  // 2.2-2.3
  if (reference != nullptr) {
    record.CheckReference(*reference);
    if (h.base_reference() != 0) throw InvalidFileReference(5, kSiteFile);
  } else if (!h.in_use()) {
    if (state[r] != 0) throw CorruptMFTBitmap(6, kSiteFile);
    ++check.tally().free_records;
    return;
  }
  // 2.4 Against the MFT bitmap when its cluster was seen.
  if (processed.Test(p.record_count() + r / bits_per_cluster)) {
    if (state[r] == 0) throw CorruptMFTBitmap(7, kSiteFile);
  } else {
    state[r] = 3;
  }
  // 2.5 Extension records bring their base first.
  uint32_t base = r;
  if (h.base_reference() != 0) {
    base = check.ExtensionBase(r, h.base_reference());
    if (!processed.Test(base)) CheckBase(FileReference(h.base_reference()));
  } else {
    if (h.is_directory() && (r == kRecordRoot || r >= kSystemRecords)) ++check.tally().directories;
    // Directories count as files too, as in the full walk, so that both
    // checks give one file count.
    if (r >= kSystemRecords) state[r] = 1;
  }
  // 2.6 Counts, index roots, names and runs.
  const uint8_t s = state[base];
  uint32_t& names = check.tally().names;
  const uint32_t names_before = names;
  for (const AttributeView a : record.EachAttribute()) {
    if (a.type() == kAttrData && s != 3) check.AddDataSize(a);
    if (a.type() == kAttrIndexRoot) CheckIndexRoot(a, p.sector_size(), p.sectors_per_cluster());
    if (a.type() == kAttrFileName) check.CountFileName(a, base);
    if (!a.non_resident()) continue;
    CountingRunlist runs(p.cluster_count(), a);
    check.MarkExtent(a, runs, used);
    const bool unnamed = a.name_length() == 0;
    if (base == kRecordLogFile && a.type() == kAttrData && unnamed) {
      check.tally().logfile_clusters += runs.ReqBlocks(0);
    } else if (base == kRecordBadClus && a.type() == kAttrData && CompareNames(a.name(), a.name_length(), kBadName, 4)) {
      check.tally().bad_clusters += runs.ReqBlocks(0);
    } else if (!(base == kRecordMft && a.type() == kAttrBitmap && unnamed) &&
               !(base == kRecordBitmap && a.type() == kAttrData && unnamed)) {
      for (uint32_t k = 0; k < 8; ++k) check.tally().req_blocks[k] += runs.ReqBlocks(k);
    }
  }
  // 2.7 One file per base record with a counted name.
  if (s == 3) {
    names = names_before;
  } else if (s == 1 && names != names_before) {
    state[base] = 2;
    --names;
    ++check.tally().files;
  }
}

void NTFSProcessor::Copy() {
  // 1-2. The metadata areas, in units of records within a cluster.
  if (records().runlist().Count() == 0) LoadMFT();
  const uint32_t spr = geometry().sectors_per_record, spc = sectors_per_block_;
  const uint32_t k = std::max<uint32_t>(spc / spr, 1);
  if (uint64_t{block_count_} * k > 0xFFFFFFFFull) ThrowInternalError(20, kSiteFile, "Internal error: volume too large");
  StoredRunlist mft_bitmap_runs, bitmap_runs;
  {
    FileRecord mft(records_, false);
    mft.Load(kRecordMft, nullptr);
    AttrListContext context(mft);
    LoadBitmapRunlist(records_, mft_bitmap_runs, context, kAttrBitmap, records().record_count(), kCorruptMFTBitmapCode);
  }
  {
    FileRecord bitmap(records_, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    LoadBitmapRunlist(records_, bitmap_runs, context, kAttrData, block_count_, kCorruptBlockBitmapCode);
  }
  {
    Bitmap areas(block_count_ * k);
    records().runlist().MarkClusters(areas, k);
    mft_bitmap_runs.MarkClusters(areas, k);
    bitmap_runs.MarkClusters(areas, k);
    // 3. Into the snapshot.
    CopyBitmap(true, 0, std::max<uint32_t>(spc / k, 1), areas);
  }
  // 4. Fresh state: every counter from zero but the index-block sectors,
  //    the removal's work and the extension index files.
  NtfsCheckTally start;
  std::copy(tally_.index_block_sectors, tally_.index_block_sectors + 7, start.index_block_sectors);
  std::copy(tally_.removal_work, tally_.removal_work + 8, start.removal_work);
  start.objid_record = tally_.objid_record;
  start.reparse_record = tally_.reparse_record;
  SnapshotCheck sc(records_, start);
  MftWalk walk(records_);
  sc.walk = &walk;
  MftVisitor* visitors[] = {&sc};
  const uint32_t cluster = spc * sector_size_;
  sc.bits_per_cluster = cluster * 8;
  const uint32_t m =
      static_cast<uint32_t>((uint64_t{records().record_count()} + sc.bits_per_cluster - 1) / sc.bits_per_cluster);
  const uint32_t b = static_cast<uint32_t>((uint64_t{block_count_} + sc.bits_per_cluster - 1) / sc.bits_per_cluster);
  sc.mft_bitmap_clusters = m;
  sc.processed.Reset(records().record_count() + m + b);
  sc.state.assign(records().record_count(), 0);
  sc.free.Reset(block_count_);
  sc.used.Reset(block_count_);
  records_.SortRunlist();
  const uint32_t per_batch = std::max<uint32_t>(kBatchBytes / records().record_bytes(), 1);
  AlignedBuffer buffer(cluster, sector_size_);

  auto check_mft_bitmap = [&](uint32_t j) {
    sc.processed.Set(records().record_count() + j, true);
    ReadSectors(uint64_t{mft_bitmap_runs.VcnToLcn(j)} * spc, spc, buffer.Get());
    for (uint32_t i = 0; i < sc.bits_per_cluster; ++i) {
      const uint64_t r = uint64_t{j} * sc.bits_per_cluster + i;
      if (r >= records().record_count()) break;
      const bool bit = ((buffer.Get()[i / 8] >> (i % 8)) & 1) != 0;
      const uint32_t n = static_cast<uint32_t>(r);
      if (sc.processed.Test(n)) {
        if ((sc.state[n] != 0) != bit) throw CorruptMFTBitmap(21, kSiteFile);
      } else {
        sc.state[n] = bit ? 3 : 0;
      }
    }
  };
  auto check_bitmap = [&](uint32_t j) {
    sc.processed.Set(records().record_count() + m + j, true);
    ReadSectors(uint64_t{bitmap_runs.VcnToLcn(j)} * spc, spc, buffer.Get());
    for (uint32_t i = 0; i < sc.bits_per_cluster; ++i) {
      const uint64_t c = uint64_t{j} * sc.bits_per_cluster + i;
      if (c >= block_count_) break;
      if (((buffer.Get()[i / 8] >> (i % 8)) & 1) != 0) continue;
      const uint32_t n = static_cast<uint32_t>(c);
      if (sc.used.Test(n)) throw CorruptBlockBitmap(22, kSiteFile);
      sc.used.Set(n, true);
      sc.free.Set(n, true);
    }
  };
  // 5. Items in snapshot order, then the rest.
  uint32_t cursor = 0;
  for (;;) {
    const uint64_t position = GetSnapshotPosition();
    if (position != UINT64_MAX) {
      const uint64_t c = position / spc;
      if (c >= block_count_) continue;
      const uint32_t lcn = static_cast<uint32_t>(c);
      uint32_t v = records().runlist().LcnToVcn(lcn);
      if (v != kNone) {
        const uint32_t r = spr <= spc ? static_cast<uint32_t>(uint64_t{v} * k + (position / spr) % k) : v / (spr / spc);
        if (r < records().record_count()) {
          if (sc.processed.Test(r)) ThrowInternalError(3, kSiteFile, "Internal error: file record already processed");
          walk.RunBatch(r, 1, visitors, 1);
        }
        continue;
      }
      if ((v = mft_bitmap_runs.LcnToVcn(lcn)) != kNone) {
        if (v >= m) continue;
        if (sc.processed.Test(records().record_count() + v))
          ThrowInternalError(23, kSiteFile, "Internal error: MFT bitmap block already processed");
        check_mft_bitmap(v);
        continue;
      }
      if ((v = bitmap_runs.LcnToVcn(lcn)) != kNone) {
        if (v >= b) continue;
        if (sc.processed.Test(records().record_count() + m + v))
          ThrowInternalError(24, kSiteFile, "Internal error: block bitmap block already processed");
        check_bitmap(v);
      }
      continue;
    }
    const uint32_t item = sc.processed.FindNthClear(cursor, 0, sc.processed.End());
    if (item == kBitNotFound) break;
    cursor = item;
    if (item < records().record_count()) {
      // Records from `item` on, up to the next one already processed.
      const uint32_t window = std::min(per_batch, records().record_count() - item);
      const uint32_t next = sc.processed.FindNextSet(item, item + window);
      walk.RunBatch(item, next == kBitNotFound ? window : next - item, visitors, 1);
    } else if (item < records().record_count() + m) {
      check_mft_bitmap(item - records().record_count());
    } else {
      check_bitmap(item - records().record_count() - m);
    }
  }
  // The walk passed: its figures and clusters become the volume's.
  AdoptCheckTally(sc.check.tally());
  used_clusters_.Swap(sc.used);
  // 6. The middle backup boot sector and leaked clusters.
  const uint32_t middle = block_count_ / 2;
  if (block_count_ != 0 && !used_clusters_.Test(middle)) {
    used_clusters_.Set(middle, true);
    geometry_.middle_backup = true;
  }
  if (used_clusters_.CountSet(0, block_count_) != block_count_) flags_ |= kFlagLeakedClusters;
  free_blocks_ = sc.free.CountSet(0, block_count_);
  // Hand out owned clusters only: free ones, the middle backup and the
  // system areas leave the bitmap.
  for (uint32_t c = sc.free.FindNextSet(0, block_count_); c != kBitNotFound; c = sc.free.FindNextSet(c + 1, block_count_))
    used_clusters_.Set(c, false);
  if (geometry_.middle_backup) used_clusters_.Set(middle, false);
  auto clear_runs = [&](uint32_t number, uint32_t type, const uint8_t* name, uint32_t name_length) {
    FileRecord record(records_, false);
    record.Load(number, nullptr);
    AttrListContext context(record);
    context.EnumAttrs(type, [&](const AttributeView a, AttrListContext&) {
      if (!a.non_resident() || !CompareNames(a.name(), a.name_length(), name, name_length)) return;
      Runlist runs(block_count_, a);
      uint32_t lcn = 0, length = 0;
      while (runs.Next(lcn, length))
        if (lcn != kNone) used_clusters_.MarkRange(lcn, lcn + length, false);
    });
  };
  clear_runs(kRecordMft, kAttrBitmap, nullptr, 0);
  clear_runs(kRecordLogFile, kAttrData, nullptr, 0);
  clear_runs(kRecordBitmap, kAttrData, nullptr, 0);
  clear_runs(kRecordBadClus, kAttrData, kBadName, 4);
}

}  // namespace resizer
