// NTFS snapshot-order check: the MFT and both bitmaps copied into the snapshot, then every MFT record, MFT bitmap cluster and $Bitmap cluster checked exactly once, in the order the snapshot reports its blocks.
//
// After Copy the used-cluster bitmap holds the clusters owned by records,
// without $LogFile, the bad-cluster stream, the MFT bitmap, $Bitmap and the
// middle backup boot sector (as after ReadControlStructures); clusters that
// $Bitmap marks free are counted but never handed out, so a caller that
// takes GetBitmap afterwards copies only owned clusters.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_processor.h"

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
constexpr uint32_t kFlagUnsupportedCompression = 0x20;
const uint8_t kBadName[] = {'$', 0, 'B', 0, 'a', 0, 'd', 0};

}  // namespace

// The state of one Copy: processed items (records, MFT bitmap clusters,
// $Bitmap clusters), record states, the free clusters of $Bitmap.
struct NTFSProcessor::SnapshotCheck {
  Bitmap processed;
  std::vector<uint8_t> state;  // 0 free/unknown, 1 file without a counted name, 2 counted, 3 other in use
  Bitmap free;
  uint32_t bits_per_cluster = 0;
  uint32_t mft_bitmap_clusters = 0;
};

void NTFSProcessor::CheckRecords(SnapshotCheck& sc, FileReference reference, bool recursive, const uint8_t* buffer,
                                 uint32_t count) {
  const uint32_t first = reference.low();
  const uint32_t rb = record_bytes();
  // 1. A fresh range.
  if (uint64_t{first} + count > record_count_ || sc.processed.CountSet(first, first + count) != 0) {
    if (recursive) throw InvalidFileReference(1, kSiteFile);
    if (uint64_t{first} + count > record_count_)
      ThrowInternalError(2, kSiteFile, "Internal error: invalid record number for snapshot check");
    ThrowInternalError(3, kSiteFile, "Internal error: file record already processed");
  }
  if (recursive && count != 1) ThrowInternalError(4, kSiteFile, "Internal error: inconsistent check parameters");
  FileRecord record(*this, false);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = first + i;
    if (sc.processed.Test(r)) continue;
    sc.processed.Set(r, true);
    // 2.1 The record.
    try {
      record.Load(r, buffer != nullptr ? buffer + size_t{i} * rb : nullptr);
    } catch (const NoFileRecordMagic&) {
      if (recursive || sc.state[r] != 0) throw;
      ++free_records_;
      continue;
    }
    const FileRecordHeaderView h(record.Header());
    // 2.2-2.3
    if (recursive) {
      record.CheckReference(reference);
      if (h.base_reference() != 0) throw InvalidFileReference(5, kSiteFile);
    } else if (!h.in_use()) {
      if (sc.state[r] != 0) throw CorruptMFTBitmap(6, kSiteFile);
      ++free_records_;
      continue;
    }
    // 2.4 Against the MFT bitmap when its cluster was seen.
    if (sc.processed.Test(record_count_ + r / sc.bits_per_cluster)) {
      if (sc.state[r] == 0) throw CorruptMFTBitmap(7, kSiteFile);
    } else {
      sc.state[r] = 3;
    }
    // 2.5 Extension records bring their base first.
    uint32_t base = r;
    if (h.base_reference() != 0) {
      base = FileReference(h.base_reference()).low();
      if (FileReference(h.base_reference()).high() != 0 || base >= record_count_)
        throw InvalidFileReference(8, kSiteFile);
      if (!sc.processed.Test(base)) {
        const bool in_batch = buffer != nullptr && base >= first && base < first + count;
        CheckRecords(sc, FileReference(h.base_reference()), true, in_batch ? buffer + size_t{base - first} * rb : nullptr,
                     1);
      }
    } else {
      if (h.is_directory() && (r == kRecordRoot || r >= kSystemRecords)) ++directory_count_;
      // Directories count as files too, as in the full walk, so that both
      // checks give one file count.
      if (r >= kSystemRecords) sc.state[r] = 1;
    }
    // 2.6 Counts, index roots, names and runs.
    const uint8_t s = sc.state[base];
    const uint32_t names_before = additional_names_;
    for (const AttributeView a : record.EachAttribute()) {
      if (a.type() == kAttrData && s != 3) AddDataSize(a);
      if (a.type() == kAttrIndexRoot) CheckIndexRoot(a);
      if (a.type() == kAttrFileName) CountFileName(a, base);
      if (!a.non_resident()) continue;
      if (a.lowest_vcn() == 0 && GetCompressionUnit(a) == 0) flags_ |= kFlagUnsupportedCompression;
      CountingRunlist runs(*this, a);
      MarkRuns(runs, a, used_clusters_, VcnSumFault::kFileRecord);
      const bool unnamed = a.name_length() == 0;
      if (base == kRecordLogFile && a.type() == kAttrData && unnamed) {
        logfile_clusters_ += runs.ReqBlocks(0);
      } else if (base == kRecordBadClus && a.type() == kAttrData && CompareNames(a.name(), a.name_length(), kBadName, 4)) {
        bad_blocks_ += runs.ReqBlocks(0);
      } else if (!(base == kRecordMft && a.type() == kAttrBitmap && unnamed) &&
                 !(base == kRecordBitmap && a.type() == kAttrData && unnamed)) {
        for (uint32_t k = 0; k < 8; ++k) req_blocks_[k] += runs.ReqBlocks(k);
      }
    }
    // 2.7 One file per base record with a counted name.
    if (s == 3) {
      additional_names_ = names_before;
    } else if (s == 1 && additional_names_ != names_before) {
      sc.state[base] = 2;
      --additional_names_;
      ++file_count_;
    }
  }
}

void NTFSProcessor::Copy() {
  // 1-2. The metadata areas, in units of records within a cluster.
  if (mft_runlist_.Count() == 0) LoadMFT();
  const uint32_t spr = sectors_per_record_, spc = sectors_per_block_;
  const uint32_t k = std::max<uint32_t>(spc / spr, 1);
  if (uint64_t{block_count_} * k > 0xFFFFFFFFull) ThrowInternalError(20, kSiteFile, "Internal error: volume too large");
  StoredRunlist mft_bitmap_runs, bitmap_runs;
  {
    FileRecord mft(*this, false);
    mft.Load(kRecordMft, nullptr);
    AttrListContext context(mft);
    LoadBitmapRunlist(mft_bitmap_runs, context, kAttrBitmap, record_count_, kCorruptMFTBitmapCode);
  }
  {
    FileRecord bitmap(*this, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    LoadBitmapRunlist(bitmap_runs, context, kAttrData, block_count_, kCorruptBlockBitmapCode);
  }
  {
    Bitmap areas(block_count_ * k);
    mft_runlist_.MarkClusters(areas, k);
    mft_bitmap_runs.MarkClusters(areas, k);
    bitmap_runs.MarkClusters(areas, k);
    // 3. Into the snapshot.
    CopyBitmap(true, 0, std::max<uint32_t>(spc / k, 1), areas);
  }
  // 4. Fresh state.
  SnapshotCheck sc;
  const uint32_t cluster = spc * sector_size_;
  sc.bits_per_cluster = cluster * 8;
  const uint32_t m = static_cast<uint32_t>((uint64_t{record_count_} + sc.bits_per_cluster - 1) / sc.bits_per_cluster);
  const uint32_t b = static_cast<uint32_t>((uint64_t{block_count_} + sc.bits_per_cluster - 1) / sc.bits_per_cluster);
  sc.mft_bitmap_clusters = m;
  sc.processed.Reset(record_count_ + m + b);
  sc.state.assign(record_count_, 0);
  sc.free.Reset(block_count_);
  if (!mft_runlist_.Sorted()) mft_runlist_.Sort();
  used_clusters_.Reset(block_count_);
  directory_count_ = file_count_ = free_records_ = additional_names_ = 0;
  file_bytes_ = 0;
  logfile_clusters_ = 0;
  bad_blocks_ = 0;
  for (uint32_t& r : req_blocks_) r = 0;
  const uint32_t batch_clusters = std::max<uint32_t>(kBatchBytes / cluster, 1);
  const uint32_t rb = record_bytes();
  AlignedBuffer buffer(std::max<size_t>(size_t{batch_clusters} * cluster, rb), sector_size_);

  auto check_mft_bitmap = [&](uint32_t j) {
    sc.processed.Set(record_count_ + j, true);
    ReadSectors(uint64_t{mft_bitmap_runs.VcnToLcn(j)} * spc, spc, buffer.Get());
    for (uint32_t i = 0; i < sc.bits_per_cluster; ++i) {
      const uint64_t r = uint64_t{j} * sc.bits_per_cluster + i;
      if (r >= record_count_) break;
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
    sc.processed.Set(record_count_ + m + j, true);
    ReadSectors(uint64_t{bitmap_runs.VcnToLcn(j)} * spc, spc, buffer.Get());
    for (uint32_t i = 0; i < sc.bits_per_cluster; ++i) {
      const uint64_t c = uint64_t{j} * sc.bits_per_cluster + i;
      if (c >= block_count_) break;
      if (((buffer.Get()[i / 8] >> (i % 8)) & 1) != 0) continue;
      const uint32_t n = static_cast<uint32_t>(c);
      if (used_clusters_.Test(n)) throw CorruptBlockBitmap(22, kSiteFile);
      used_clusters_.Set(n, true);
      sc.free.Set(n, true);
    }
  };
  // Records r .. on one contiguous stretch of the MFT, at most one batch, none processed.
  auto record_batch = [&](uint32_t r, uint64_t& first_sector) -> uint32_t {
    uint32_t left = 0, contiguous = 0;
    if (spc >= spr) {
      const uint32_t lcn = mft_runlist_.VcnToLcn(r / k, left);
      if (lcn >= block_count_) return 0;
      contiguous =
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left} * k - r % k, std::numeric_limits<uint32_t>::max()));
      first_sector = uint64_t{lcn} * spc + uint64_t{r % k} * spr;
    } else {
      const uint32_t per = spr / spc;
      const uint64_t vcn = uint64_t{r} * per;
      const uint32_t lcn = vcn > 0xFFFFFFFFull ? kNone : mft_runlist_.VcnToLcn(static_cast<uint32_t>(vcn), left);
      if (lcn >= block_count_) return 0;
      contiguous = left / per;
      first_sector = uint64_t{lcn} * spc;
    }
    uint32_t take = std::min({contiguous, std::max<uint32_t>(kBatchBytes / rb, 1), record_count_ - r});
    const uint32_t next = sc.processed.FindNextSet(r, r + take);
    if (next != kBitNotFound) take = next - r;
    return take;
  };
  // 5. Items in snapshot order, then the rest.
  uint32_t cursor = 0;
  for (;;) {
    const uint64_t position = GetSnapshotPosition();
    if (position != UINT64_MAX) {
      const uint64_t c = position / spc;
      if (c >= block_count_) continue;
      const uint32_t lcn = static_cast<uint32_t>(c);
      uint32_t v = mft_runlist_.LcnToVcn(lcn);
      if (v != kNone) {
        const uint32_t r = spr <= spc ? static_cast<uint32_t>(uint64_t{v} * k + (position / spr) % k) : v / (spr / spc);
        if (r < record_count_) CheckRecords(sc, FileReference(r, 0), false, nullptr, 1);
        continue;
      }
      if ((v = mft_bitmap_runs.LcnToVcn(lcn)) != kNone) {
        if (v >= m) continue;
        if (sc.processed.Test(record_count_ + v))
          ThrowInternalError(23, kSiteFile, "Internal error: MFT bitmap block already processed");
        check_mft_bitmap(v);
        continue;
      }
      if ((v = bitmap_runs.LcnToVcn(lcn)) != kNone) {
        if (v >= b) continue;
        if (sc.processed.Test(record_count_ + m + v))
          ThrowInternalError(24, kSiteFile, "Internal error: block bitmap block already processed");
        check_bitmap(v);
      }
      continue;
    }
    const uint32_t item = sc.processed.FindNthClear(cursor, 0, sc.processed.End());
    if (item == kBitNotFound) break;
    cursor = item;
    if (item < record_count_) {
      uint64_t first_sector = 0;
      const uint32_t take = record_batch(item, first_sector);
      if (take == 0) {
        CheckRecords(sc, FileReference(item, 0), false, nullptr, 1);
      } else {
        ReadSectors(first_sector, take * spr, buffer.Get());
        CheckRecords(sc, FileReference(item, 0), false, buffer.Get(), take);
      }
    } else if (item < record_count_ + m) {
      check_mft_bitmap(item - record_count_);
    } else {
      check_bitmap(item - record_count_ - m);
    }
  }
  // 6. The middle backup boot sector and leaked clusters.
  const uint32_t middle = block_count_ / 2;
  if (block_count_ != 0 && !used_clusters_.Test(middle)) {
    used_clusters_.Set(middle, true);
    middle_backup_ = true;
  }
  if (used_clusters_.CountSet(0, block_count_) != block_count_) flags_ |= kFlagLeakedClusters;
  free_blocks_ = sc.free.CountSet(0, block_count_);
  // Hand out owned clusters only: free ones, the middle backup and the
  // system areas leave the bitmap.
  for (uint32_t c = sc.free.FindNextSet(0, block_count_); c != kBitNotFound; c = sc.free.FindNextSet(c + 1, block_count_))
    used_clusters_.Set(c, false);
  if (middle_backup_) used_clusters_.Set(middle, false);
  auto clear_runs = [&](uint32_t number, uint32_t type, const uint8_t* name, uint32_t name_length) {
    FileRecord record(*this, false);
    record.Load(number, nullptr);
    AttrListContext context(record);
    context.EnumAttrs(type, [&](const AttributeView a, AttrListContext&) {
      if (!a.non_resident() || !CompareNames(a.name(), a.name_length(), name, name_length)) return;
      Runlist runs(*this, a);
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
