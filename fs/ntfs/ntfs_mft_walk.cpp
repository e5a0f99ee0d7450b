// The NTFS MFT walk: one reader of every record in batches along the MFT's runs, and its two visitors of the full check (record checks and counts; the cluster map with ReqBlocks).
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
#include "fs/ntfs/ntfs_processor.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100008;
constexpr uint32_t kBatchBytes = 0x40000;
constexpr uint32_t kFlagLeakedClusters = 0x8;
constexpr uint32_t kFlagUnsupportedCompression = 0x20;

}  // namespace

// Visitors of the MFT walk: a record that loaded, or one whose magic or
// fix-up failed (the visitor decides whether that is an error).
class MftVisitor {
 public:
  virtual ~MftVisitor() = default;
  virtual void Visit(uint32_t number, FileRecord& record) = 0;
  virtual void NoMagic(uint32_t number, const NoFileRecordMagic& error) = 0;
};

// Reads every record 0 .. record count - 1 in batches and hands each to the visitors in order.
class MftWalk {
 public:
  explicit MftWalk(NTFSProcessor& p) : p_(p) {}

  void Run(MftVisitor** visitors, size_t count) {
    const uint32_t rb = p_.record_bytes(), spr = p_.sectors_per_record(), spc = p_.sectors_per_block();
    const uint32_t per_batch = std::max<uint32_t>(kBatchBytes / rb, 1);
    AlignedBuffer batch(size_t{per_batch} * rb, p_.sector_size());
    FileRecord record(p_, false);
    for (uint32_t n = 0; n < p_.record_count();) {
      // The records that follow n on consecutive clusters.
      uint32_t contiguous = 0;
      uint64_t first_sector = 0;
      uint32_t left = 0;
      if (spc >= spr) {
        const uint32_t k = spc / spr;
        const uint32_t lcn = p_.mft_runlist().VcnToLcn(n / k, left);
        if (lcn < p_.block_count() && uint64_t{lcn} + left <= p_.block_count()) {
          contiguous = static_cast<uint32_t>(
              std::min<uint64_t>(uint64_t{left} * k - n % k, std::numeric_limits<uint32_t>::max()));
          first_sector = uint64_t{lcn} * spc + uint64_t{n % k} * spr;
        }
      } else {
        const uint32_t m = spr / spc;
        const uint64_t vcn = uint64_t{n} * m;
        const uint32_t lcn = vcn > 0xFFFFFFFFull ? kNone : p_.mft_runlist().VcnToLcn(static_cast<uint32_t>(vcn), left);
        if (lcn < p_.block_count() && uint64_t{lcn} + left <= p_.block_count()) {
          contiguous = left / m;
          first_sector = uint64_t{lcn} * spc;
        }
      }
      const uint32_t take = std::min({contiguous, per_batch, p_.record_count() - n});
      if (take == 0) {
        // A record split over runs (or unmapped): read it alone.
        p_.ReadRecord(batch.Get(), n);
        Hand(n, batch.Get(), record, visitors, count);
        ++n;
        continue;
      }
      p_.ReadSectors(first_sector, take * spr, batch.Get());
      for (uint32_t i = 0; i < take; ++i) Hand(n + i, batch.At(size_t{i} * rb), record, visitors, count);
      n += take;
    }
  }

 private:
  void Hand(uint32_t n, const uint8_t* image, FileRecord& record, MftVisitor** visitors, size_t count) {
    try {
      record.Load(n, image);
    } catch (const NoFileRecordMagic& e) {
      for (size_t v = 0; v < count; ++v) visitors[v]->NoMagic(n, e);
      return;
    }
    for (size_t v = 0; v < count; ++v) visitors[v]->Visit(n, record);
  }

  NTFSProcessor& p_;
};

namespace {

// Steps of the record check: MFT bitmap agreement, counts, index checks.
class RecordChecker final : public MftVisitor {
 public:
  RecordChecker(NTFSProcessor& p, Bitmap& mft_bitmap, uint32_t& free_records, uint32_t& directories,
                uint32_t& files, uint32_t& names)
      : p_(p), mft_bitmap_(mft_bitmap), free_(free_records), directories_(directories), files_(files), names_(names) {}

  void NoMagic(uint32_t n, const NoFileRecordMagic& e) override {
    if (mft_bitmap_.Test(n)) throw e;
    ++free_;
  }

  void Visit(uint32_t n, FileRecord& record) override {
    const FileRecordHeaderView h(record.Header());
    if (!h.in_use()) {
      if (mft_bitmap_.Test(n)) throw CorruptMFTBitmap(1, kSiteFile);
      ++free_;
      return;
    }
    if (!mft_bitmap_.Test(n)) throw CorruptMFTBitmap(2, kSiteFile);
    // With the file filter, the records of files left out are skipped and
    // leave the MFT bitmap.
    if (p_.FilteredOut(h.base_reference() != 0 ? record.BaseRecord() : n)) {
      mft_bitmap_.Set(n, false);
      return;
    }
    if (h.base_reference() != 0) {
      const uint32_t base = record.BaseRecord();
      if (base >= p_.record_count() || !mft_bitmap_.Test(base) || base == n) throw InvalidFileReference(3, kSiteFile);
      return;
    }
    AttrListContext context(record);
    attr_list_sectors_ += context.NonResidentSectors();
    const uint32_t names_before = names_;
    context.EnumAttrs(kAttrFileName, [&](const uint8_t* attr, AttrListContext&) { count_name_(attr, n); });
    if (h.is_directory() && (n == kRecordRoot || n >= kSystemRecords)) ++directories_;
    if (n >= kSystemRecords && names_ > names_before) {
      ++files_;
      --names_;
      context.EnumAttrs(kAttrData, [&](const uint8_t* attr, AttrListContext&) { add_data_(attr); });
    } else {
      names_ = names_before;
    }
    context.EnumAttrs(kAttrIndexRoot,
                      [&](const uint8_t* attr, AttrListContext& c) { p_.CheckIndexAllocation(attr, c); });
    // The index work the removal of the files left out will do.
    if (p_.file_filter()) p_.EstimateRecordCleanup(context);
  }

  template <class F, class G>
  void Bind(F count_name, G add_data) {
    count_name_ = count_name;
    add_data_ = add_data;
  }
  uint32_t attr_list_sectors_ = 0;

 private:
  NTFSProcessor& p_;
  Bitmap& mft_bitmap_;
  uint32_t& free_;
  uint32_t& directories_;
  uint32_t& files_;
  uint32_t& names_;
  std::function<void(const uint8_t*, uint32_t)> count_name_;
  std::function<void(const uint8_t*)> add_data_;
};

// The cluster map of every record with allocations, and ReqBlocks.
class ClusterMapper final : public MftVisitor {
 public:
  ClusterMapper(NTFSProcessor& p, Bitmap& local, Bitmap& hashed, uint32_t* req_blocks, uint32_t& flags)
      : p_(p), local_(local), hashed_(hashed), req_(req_blocks), flags_(flags) {}

  void NoMagic(uint32_t, const NoFileRecordMagic&) override {}

  void Visit(uint32_t n, FileRecord& record) override {
    const FileRecordHeaderView h(record.Header());
    if (!h.in_use() || p_.FilteredOut(h.base_reference() != 0 ? record.BaseRecord() : n)) return;
    if (!record.HasAllocation()) {
      hashed_.Set(n, false);
      return;
    }
    for (const uint8_t* attr : record.EachAttribute()) {
      const AttributeView a(attr);
      if (!a.non_resident()) continue;
      if (a.lowest_vcn() == 0 && p_.GetCompressionUnit(attr) == 0) flags_ |= kFlagUnsupportedCompression;
      CountingRunlist runs(p_, attr);
      MarkRuns(runs, attr, local_, VcnSumFault::kRunList);
      for (uint32_t i = 0; i < 8; ++i) req_[i] += runs.ReqBlocks(i);
    }
  }

 private:
  NTFSProcessor& p_;
  Bitmap& local_;
  Bitmap& hashed_;
  uint32_t* req_;
  uint32_t& flags_;
};

}  // namespace

void NTFSProcessor::FullWalk(bool info_given) {
  info_given_ = info_given;
  indx_list_.clear();
  indx_list_.reserve(1024);
  directory_count_ = 0;
  file_count_ = 0;
  file_bytes_ = 0;
  free_records_ = 0;
  additional_names_ = 0;
  for (uint32_t& r : req_blocks_) r = 0;
  for (uint64_t& w : removal_work_) w = 0;
  Bitmap local(block_count_);

  RecordChecker checker(*this, mft_bitmap_, free_records_, directory_count_, file_count_, additional_names_);
  checker.Bind([this](const uint8_t* attr, uint32_t n) { CountFileName(attr, n); },
               [this](const uint8_t* attr) { AddDataSize(attr); });
  ClusterMapper mapper(*this, local, hashed_records_, req_blocks_, flags_);
  MftVisitor* visitors[] = {&checker, &mapper};
  MftWalk(*this).Run(visitors, 2);
  index_block_sectors_[6] += checker.attr_list_sectors_;

  // 4. The walk's clusters against $Bitmap.
  const uint32_t middle = block_count_ / 2;
  for (uint32_t c = 0; c < block_count_; ++c) {
    const bool marked = used_clusters_.Test(c), owned = local.Test(c);
    if (marked == owned) continue;
    if (owned) throw CorruptBlockBitmap(6, kSiteFile);
    used_clusters_.Set(c, false);
    if (file_filter_) continue;
    if (c == middle)
      middle_backup_ = true;
    else
      flags_ |= kFlagLeakedClusters;
  }
  // 5. The queued index blocks.
  CheckIndxList();
  indx_list_.clear();
  indx_list_.shrink_to_fit();
}

}  // namespace resizer
