// The NTFS MFT walk: the one reader of records in batches along the MFT's runs, and its two visitors of the full check (record checks and counts; the cluster map with ReqBlocks).
//
// The full check:
//   1. every record is loaded from a batch of at most 256 KiB read along a
//      contiguous stretch of the MFT;
//   2. the record checker compares each record with the MFT bitmap, counts
//      files, directories, names and data bytes, and checks the indexes;
//   3. the cluster mapper marks every real cluster of every non-resident
//      attribute in a local bitmap (CorruptRunList for a cluster claimed
//      twice) and adds the extent's ReqBlocks counters;
//   4. the local bitmap is compared with $Bitmap: a used cluster free there is
//      CorruptBlockBitmap, a marked cluster owned by nothing is cleared from
//      the used-cluster bitmap and reported through flag 8 (or the middle
//      backup boot sector);
//   5. the queued index blocks are read and checked in disk order.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file_removal.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_mft_walk.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_record_check.h"

#include <algorithm>
#include <limits>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100008;
constexpr uint32_t kBatchBytes = 0x40000;
constexpr uint32_t kFlagLeakedClusters = 0x8;
constexpr uint32_t kFlagUnsupportedCompression = 0x20;

}  // namespace

MftWalk::MftWalk(const NtfsRecordStore& records, Reads reads)
    : records_(records),
      writable_(nullptr),
      reads_(reads),
      per_batch_(reads == Reads::kBatches ? std::max<uint32_t>(kBatchBytes / records.record_bytes(), 1) : 1),
      batch_(size_t{per_batch_} * records.record_bytes(), records.sector_size()) {}

MftWalk::MftWalk(NtfsRecordStore& records, Reads reads) : MftWalk(static_cast<const NtfsRecordStore&>(records), reads) {
  writable_ = &records;
}

FileRecord& MftWalk::Cursor(std::optional<FileRecord>& slot) const {
  if (writable_ != nullptr)
    slot.emplace(*writable_, false);
  else
    slot.emplace(records_, false);
  return *slot;
}

void MftWalk::Run(MftVisitor** visitors, size_t count) { Walk(nullptr, visitors, count); }

void MftWalk::Run(const Bitmap& selection, MftVisitor** visitors, size_t count) {
  Walk(&selection, visitors, count);
}

const uint8_t* MftWalk::Image(uint32_t n) const {
  return n >= first_ && n < end_ ? batch_.At(size_t{n - first_} * records_.record_bytes()) : nullptr;
}

void MftWalk::Walk(const Bitmap* selection, MftVisitor** visitors, size_t count) {
  const uint32_t records = records_.record_count();
  auto next = [&](uint32_t from) {
    if (selection == nullptr) return from;
    const uint32_t n = from < records ? selection->FindNextSet(from, records) : kBitNotFound;
    return n == kBitNotFound ? records : n;
  };
  std::optional<FileRecord> slot;
  FileRecord& record = Cursor(slot);
  for (uint32_t n = next(0); n < records;) {
    if (reads_ == Reads::kOneAtATime) {
      Hand(n, nullptr, record, visitors, count);
      n = next(n + 1);
      continue;
    }
    const uint32_t k = ReadBatch(n, records - n, selection);
    for (uint32_t i = n; i < n + k; ++i)
      if (selection == nullptr || selection->Test(i)) Hand(i, Image(i), record, visitors, count);
    n = next(n + k);
  }
  first_ = end_ = 0;
}

uint32_t MftWalk::RunBatch(uint32_t first, uint32_t most, MftVisitor** visitors, size_t count) {
  if (first >= records_.record_count() || most == 0)
    ThrowInternalError(1, kSiteFile, "Internal error: invalid record range for the MFT walk");
  std::optional<FileRecord> slot;
  FileRecord& record = Cursor(slot);
  const uint32_t k = ReadBatch(first, std::min(most, records_.record_count() - first), nullptr);
  for (uint32_t i = first; i < first + k; ++i) Hand(i, Image(i), record, visitors, count);
  first_ = end_ = 0;
  return k;
}

// Reads records n .. n + k - 1 (consecutive, at most `most`, selected,
// contiguous on disk) into the batch and returns k; a record split over runs
// (or unmapped) alone.
uint32_t MftWalk::ReadBatch(uint32_t n, uint32_t most, const Bitmap* selection) {
  const uint32_t spr = records_.geometry().sectors_per_record, spc = records_.sectors_per_cluster();
  const uint32_t clusters = records_.cluster_count();
  uint32_t contiguous = 0, left = 0;
  uint64_t first_sector = 0;
  if (spc >= spr) {
    const uint32_t k = spc / spr;
    const uint32_t lcn = records_.runlist().VcnToLcn(n / k, left);
    if (lcn < clusters && uint64_t{lcn} + left <= clusters) {
      contiguous =
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left} * k - n % k, std::numeric_limits<uint32_t>::max()));
      first_sector = uint64_t{lcn} * spc + uint64_t{n % k} * spr;
    }
  } else {
    const uint32_t m = spr / spc;
    const uint64_t vcn = uint64_t{n} * m;
    const uint32_t lcn =
        vcn > 0xFFFFFFFFull ? kNone : records_.runlist().VcnToLcn(static_cast<uint32_t>(vcn), left);
    if (lcn < clusters && uint64_t{lcn} + left <= clusters) {
      contiguous = left / m;
      first_sector = uint64_t{lcn} * spc;
    }
  }
  uint32_t take = std::min({contiguous, per_batch_, most});
  if (selection != nullptr) {
    uint32_t selected = 0;
    while (selected < take && selection->Test(n + selected)) ++selected;
    take = selected;
  }
  first_ = n;
  if (take == 0) {
    records_.Read(batch_.Get(), n);
    end_ = n + 1;
    return 1;
  }
  records_.ReadSectors(first_sector, take * spr, batch_.Get());
  end_ = n + take;
  return take;
}

void MftWalk::Hand(uint32_t n, const uint8_t* image, FileRecord& record, MftVisitor** visitors, size_t count) {
  try {
    record.Load(n, image);
  } catch (const NoFileRecordMagic& e) {
    for (size_t v = 0; v < count; ++v) visitors[v]->NoMagic(n, e);
    return;
  }
  for (size_t v = 0; v < count; ++v) visitors[v]->Visit(n, record);
}

namespace {

// Steps of the record check: MFT bitmap agreement, counts (into the record
// checks' tally), index checks.
class RecordChecker final : public MftVisitor {
 public:
  RecordChecker(const NtfsRecordStore& records, const NtfsFileSelection& selection, NtfsRecordCheck& check,
                NtfsIndexCheck& indexes, Bitmap& mft_bitmap)
      : records_(records), selection_(selection), check_(check), indexes_(indexes), mft_bitmap_(mft_bitmap) {}

  void NoMagic(uint32_t n, const NoFileRecordMagic& e) override {
    if (mft_bitmap_.Test(n)) throw e;
    ++check_.tally().free_records;
  }

  void Visit(uint32_t n, FileRecord& record) override {
    const FileRecordHeaderView h(record.Header());
    if (!h.in_use()) {
      if (mft_bitmap_.Test(n)) throw CorruptMFTBitmap(1, kSiteFile);
      ++check_.tally().free_records;
      return;
    }
    if (!mft_bitmap_.Test(n)) throw CorruptMFTBitmap(2, kSiteFile);
    // With the file filter, the records of files left out are skipped and
    // leave the MFT bitmap.
    if (selection_.FilteredOut(h.base_reference() != 0 ? record.BaseRecord() : n)) {
      mft_bitmap_.Set(n, false);
      return;
    }
    if (h.base_reference() != 0) {
      if (!mft_bitmap_.Test(check_.ExtensionBase(n, h.base_reference()))) throw InvalidFileReference(3, kSiteFile);
      return;
    }
    AttrListContext context(record);
    NtfsCheckTally& t = check_.tally();
    attr_list_sectors_ += context.NonResidentSectors();
    uint32_t& names = t.names;
    const uint32_t names_before = names;
    context.EnumAttrs(kAttrFileName, [&](const AttributeView a, AttrListContext&) { check_.CountFileName(a, n); });
    if (h.is_directory() && (n == kRecordRoot || n >= kSystemRecords)) ++t.directories;
    if (n >= kSystemRecords && names > names_before) {
      ++t.files;
      --names;
      context.EnumAttrs(kAttrData, [&](const AttributeView a, AttrListContext&) { check_.AddDataSize(a); });
    } else {
      names = names_before;
    }
    context.EnumAttrs(kAttrIndexRoot,
                      [&](const AttributeView a, AttrListContext& c) { indexes_.CheckAllocation(a, c); });
    // The index work the removal of the files left out will do.
    if (selection_.active())
      NtfsFileRemoval::EstimateRecordCleanup(records_, context, t.objid_record, t.reparse_record, t.removal_work);
  }

  uint32_t attr_list_sectors_ = 0;

 private:
  const NtfsRecordStore& records_;
  const NtfsFileSelection& selection_;
  NtfsRecordCheck& check_;
  NtfsIndexCheck& indexes_;
  Bitmap& mft_bitmap_;
};

// The cluster map of every record with allocations, and ReqBlocks (into the
// record checks' tally).
class ClusterMapper final : public MftVisitor {
 public:
  ClusterMapper(const NtfsFileSelection& selection, uint32_t cluster_count, NtfsRecordCheck& check, Bitmap& local,
                Bitmap& hashed)
      : selection_(selection), cluster_count_(cluster_count), check_(check), local_(local), hashed_(hashed) {}

  void NoMagic(uint32_t, const NoFileRecordMagic&) override {}

  void Visit(uint32_t n, FileRecord& record) override {
    const FileRecordHeaderView h(record.Header());
    if (!h.in_use() || selection_.FilteredOut(h.base_reference() != 0 ? record.BaseRecord() : n)) return;
    if (!record.HasAllocation()) {
      hashed_.Set(n, false);
      return;
    }
    for (const AttributeView a : record.EachAttribute()) {
      if (!a.non_resident()) continue;
      CountingRunlist runs(cluster_count_, a);
      check_.MarkExtent(a, runs, local_);
      for (uint32_t i = 0; i < 8; ++i) check_.tally().req_blocks[i] += runs.ReqBlocks(i);
    }
  }

 private:
  const NtfsFileSelection& selection_;
  uint32_t cluster_count_;
  NtfsRecordCheck& check_;
  Bitmap& local_;
  Bitmap& hashed_;
};

}  // namespace

void NTFSProcessor::FullWalk(bool info_given) {
  Bitmap local(block_count_);
  // A fresh tally: every counter of this walk from zero, so a second walk
  // gives the figures of the first; the extension index files from the last.
  NtfsCheckTally start;
  start.objid_record = tally_.objid_record;
  start.reparse_record = tally_.reparse_record;
  NtfsRecordCheck check(records_, start);
  NtfsIndexCheck indexes(records_, selection_, mft_bitmap_, check.tally().index_block_sectors, findings_, info_given);
  RecordChecker checker(records_, selection_, check, indexes, mft_bitmap_);
  ClusterMapper mapper(selection_, block_count_, check, local, hashed_records_);
  MftVisitor* visitors[] = {&checker, &mapper};
  MftWalk(records_).Run(visitors, 2);
  check.tally().index_block_sectors[6] += checker.attr_list_sectors_;
  AdoptCheckTally(check.tally());

  // 4. The walk's clusters against $Bitmap.
  const uint32_t middle = block_count_ / 2;
  for (uint32_t c = 0; c < block_count_; ++c) {
    const bool marked = used_clusters_.Test(c), owned = local.Test(c);
    if (marked == owned) continue;
    if (owned) throw CorruptBlockBitmap(6, kSiteFile);
    used_clusters_.Set(c, false);
    if (selection_.active()) continue;
    if (c == middle)
      geometry_.middle_backup = true;
    else
      flags_ |= kFlagLeakedClusters;
  }
  // 5. The queued index blocks.
  indexes.CheckQueued();
}

void NTFSProcessor::AdoptCheckTally(const NtfsCheckTally& tally) {
  tally_ = tally;
  geometry_.logfile_clusters = tally.logfile_clusters;
  bad_blocks_ = tally.bad_clusters;
  file_count_ = tally.files;
  directory_count_ = tally.directories;
  file_bytes_ = tally.file_bytes;
  if (tally.unsupported_compression) flags_ |= kFlagUnsupportedCompression;
}

}  // namespace resizer
