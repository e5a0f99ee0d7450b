// NTFS incremental hashes: an MD5 digest over the FILE records of every user file (volatile times cleared), compared with the previous backup's, and the clusters every incremental backup carries.
#include "engine/engine_errors.h"
#include "foundation/common/md5_digest.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_index_traversal.h"
#include "fs/ntfs/ntfs_processor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000C;
constexpr uint32_t kBatchBytes = 0x40000;
constexpr uint32_t kDigestBytes = 16;

// $LogFile's data and the bad-cluster stream hold no file data.
bool UsedClustersFilter(const uint8_t* attr, uint32_t base) {
  const AttributeView a(attr);
  if (a.type() != kAttrData) return true;
  if (base == kRecordLogFile && a.name_length() == 0) return false;
  if (base == kRecordBadClus && NameEquals(a.name(), a.name_length(), "$Bad")) return false;
  return true;
}

// The clusters every incremental backup carries: attribute lists, the data of
// $MFT, $AttrDef and $UpCase, and directory index blocks.
bool IncrementalFilter(const uint8_t* attr, uint32_t base) {
  const AttributeView a(attr);
  if (a.type() == kAttrAttributeList) return a.name_length() == 0;
  if (a.type() == kAttrData)
    return a.name_length() == 0 && (base == kRecordMft || base == 4 || base == 10);
  if (a.type() == kAttrIndexAllocation) return NameEquals(a.name(), a.name_length(), "$I30");
  return false;
}

class Md5 {
 public:
  Md5() {
    if (!digest_.ok()) ThrowNotEnoughMemory();
  }
  void Init() {
    if (!digest_.Start()) ThrowInternalError(1, kSiteFile, "Internal error: MD5 digest unavailable");
  }
  void Update(const uint8_t* p, size_t n) { digest_.Update(p, n); }
  void Final(uint8_t* out) {
    if (!digest_.Finish(out)) ThrowInternalError(9, kSiteFile, "Internal error: MD5 digest failed");
  }

 private:
  Common::Md5Digest digest_;
};

// The walk of one call: batches of consecutive in-use records, the digest
// state of the file being hashed.
class HashWalk {
 public:
  HashWalk(NTFSProcessor& p, Bitmap& mft_bitmap) : p_(p), mft_bitmap_(mft_bitmap) {
    per_batch_ = std::max<uint32_t>(kBatchBytes / p.record_bytes(), 1);
    batch_.Allocate(size_t{per_batch_} * p.record_bytes(), p.sector_size());
  }

  // Reads records n .. n + k - 1 (consecutive, in use, contiguous on disk) into the batch.
  uint32_t ReadBatch(uint32_t n) {
    const uint32_t spr = p_.sectors_per_record(), spc = p_.sectors_per_block();
    uint32_t contiguous = 0, left = 0;
    uint64_t first_sector = 0;
    if (spc >= spr) {
      const uint32_t k = spc / spr;
      const uint32_t lcn = p_.mft_runlist().VcnToLcn(n / k, left);
      if (lcn < p_.block_count() && uint64_t{lcn} + left <= p_.block_count()) {
        contiguous =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left} * k - n % k, std::numeric_limits<uint32_t>::max()));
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
    uint32_t take = std::min({contiguous, per_batch_, p_.record_count() - n});
    uint32_t in_use = 0;
    while (in_use < take && mft_bitmap_.Test(n + in_use)) ++in_use;
    first_ = n;
    if (in_use == 0) {
      p_.ReadRecord(batch_.Get(), n);
      end_ = n + 1;
      return 1;
    }
    p_.ReadSectors(first_sector, in_use * spr, batch_.Get());
    end_ = n + in_use;
    return in_use;
  }
  const uint8_t* Image(uint32_t n) const { return batch_.At(size_t{n - first_} * p_.record_bytes()); }
  bool InBatch(uint32_t n) const { return n >= first_ && n < end_; }

  // Hashes one file: its base record and the extension records its
  // attribute list names; false when it has nothing to hash.
  bool HashFile(FileRecord& base, Md5& md5, StoredRunlist& runs) {
    bool list = false, non_resident = false, resident_unnamed = false;
    for (const AttributeView a : base.EachAttribute()) {
      if (a.is_attribute_list()) list = true;
      if (a.type() == kAttrData && a.non_resident()) non_resident = true;
      if (a.type() == kAttrData && !a.non_resident() && a.name_length() == 0) resident_unnamed = true;
    }
    if (!non_resident && (resident_unnamed || !list)) return false;
    // The extension records of the list, checked before the base's image changes.
    std::vector<FileReference> extensions;
    if (list) {
      AttrListContext context(base);
      std::vector<FileReference> seen{base.Reference()};
      for (uint32_t at = 0; at < context.Length();) {
        const AttrListEntryView e(context.Entries() + at);
        at += e.length();
        const FileReference r(e.reference());
        auto same = std::find_if(seen.begin(), seen.end(), [&](FileReference s) { return s.low() == r.low(); });
        if (same != seen.end()) {
          if (same->value != r.value) throw InvalidFileReference(2, kSiteFile);
          continue;
        }
        const uint32_t number = r.RecordNumber();
        if (!mft_bitmap_.Test(number)) throw InvalidFileReference(3, kSiteFile);
        if (!p_.file_filter()) mft_bitmap_.Set(number, false);
        seen.push_back(r);
      }
      for (uint32_t at = 0; at < context.Length();) {
        const AttrListEntryView e(context.Entries() + at);
        at += e.length();
        const bool wanted = (e.type() == kAttrStandardInformation && e.name_length() == 0) ||
                            e.type() == kAttrFileName || e.type() == kAttrData;
        const FileReference r(e.reference());
        if (!wanted || r.low() == base.Number()) continue;
        if (std::none_of(extensions.begin(), extensions.end(), [&](FileReference s) { return s.low() == r.low(); }))
          extensions.push_back(r);
      }
      std::sort(extensions.begin(), extensions.end(),
                [](FileReference a, FileReference b) { return a.low() < b.low(); });
    }
    const FileReference base_reference = base.Reference();
    HashRecord(base.Header(), md5, runs);
    for (const FileReference r : extensions) {
      FileRecord extension(p_, false);
      extension.Load(r.low(), InBatch(r.low()) ? Image(r.low()) : nullptr);
      extension.CheckReference(r);
      if (FileRecordHeaderView(extension.Header()).base_reference() != base_reference.value)
        throw InvalidFileReference(4, kSiteFile);
      HashRecord(extension.Header(), md5, runs);
    }
    return true;
  }

 private:
  // Clears the volatile fields, collects the $DATA runs and feeds the image.
  void HashRecord(uint8_t* header, Md5& md5, StoredRunlist& runs) {
    const FileRecordHeaderView h(header);
    std::memset(header + h.usa_offset(), 0, 2u * h.usa_count());
    for (const MutableAttributeView a : AttributeRange(header + h.first_attribute_offset())) {
      const uint8_t* attr = a.data();
      if (!a.non_resident()) {
        uint8_t* value = a.value();
        if (a.type() == kAttrStandardInformation && a.name_length() == 0 && a.value_length() > 47)
          std::memset(value + 24, 0, 8);
        if (a.type() == kAttrFileName && a.value_length() > 65) std::memset(value + 32, 0, 8);
        continue;
      }
      if (a.type() != kAttrData) continue;
      Runlist decoder(p_, attr);
      uint32_t lcn = 0, length = 0;
      while (decoder.Next(lcn, length))
        if (lcn != kNone) runs.Add(runs.End(), lcn, length);
    }
    md5.Update(header, h.bytes_allocated());
  }

  NTFSProcessor& p_;
  Bitmap& mft_bitmap_;
  AlignedBuffer batch_;
  uint32_t per_batch_ = 1;
  uint32_t first_ = 0, end_ = 0;
};

}  // namespace

void NTFSProcessor::CalculateIncrementalHashes(Bitmap& previous, AlignedBuffer& digests, Bitmap& changed) {
  // 1. The snapshot's excluded files.
  std::vector<uint64_t> snapshot_excluded = GetSnapshotData();
  std::sort(snapshot_excluded.begin(), snapshot_excluded.end());
  // 2-3. The MFT and its bitmap.
  if (!file_filter_ || mft_runlist_.Count() == 0) LoadMFT();
  LoadMFTBitmap();
  if (file_filter_) {
    for (uint32_t r = selected_records_.FindNextSet(kSystemRecords, record_count_); r != kBitNotFound;
         r = selected_records_.FindNextSet(r + 1, record_count_))
      if (!mft_bitmap_.Test(r)) throw CorruptMFTBitmap(5, kSiteFile);
    used_clusters_.Reset(block_count_);
  }
  // 4. This run's bitmaps; cluster 0 (the boot sector) is always carried.
  hashed_records_.Reset(record_count_);
  incremental_.Reset(block_count_);
  if (block_count_ != 0) incremental_.Set(0, true);
  unchanged_.Reset(block_count_);
  changed.Reset(block_count_);
  std::vector<uint8_t> new_digests;
  // 5. The excluded-file list.
  const std::unique_ptr<FileList> excluded = file_filter_ ? nullptr : BuildExcludedFileList();
  // 6-8. The records in use, in ascending order.
  // The walk's copy of the MFT bitmap loses the extension records hashed with their base.
  Bitmap pending(mft_bitmap_);
  HashWalk walk(*this, pending);
  Md5 md5;
  FileRecord record(*this, false);
  const uint8_t* old = digests.Get();
  const uint64_t old_count = digests.Size() / kDigestBytes;
  uint64_t old_index = 0;  // set bits of `previous` below the record
  uint32_t counted_to = 0;
  for (uint32_t n = pending.FindNextSet(0, record_count_); n != kBitNotFound;) {
    const uint32_t k = walk.ReadBatch(n);
    for (uint32_t i = n; i < n + k; ++i) {
      if (!pending.Test(i)) continue;  // an extension record hashed with its base
      record.Load(i, walk.Image(i));
      if (!record.InUse()) throw CorruptMFTBitmap(6, kSiteFile);
      const FileRecordHeaderView h(record.Header());
      const bool extension = h.base_reference() != 0;
      if (extension) {
        const uint32_t base = record.BaseRecord();
        if (base >= record_count_ || !mft_bitmap_.Test(base)) throw InvalidFileReference(7, kSiteFile);
        if (file_filter_) {
          if (i >= kSystemRecords && selected_records_.Test(i)) throw InvalidFileReference(8, kSiteFile);
          if (FilteredOut(base)) continue;
          MarkAttributeRuns(*this, record, used_clusters_, UsedClustersFilter);
        }
        MarkAttributeRuns(*this, record, incremental_, IncrementalFilter);
        continue;
      }
      if (file_filter_) {
        if (FilteredOut(i)) continue;
        MarkAttributeRuns(*this, record, used_clusters_, UsedClustersFilter);
      }
      MarkAttributeRuns(*this, record, incremental_, IncrementalFilter);
      if (i < kSystemRecords || h.is_directory()) continue;
      const FileReference reference = record.Reference();
      if ((excluded != nullptr && excluded->Contains(reference)) ||
          std::binary_search(snapshot_excluded.begin(), snapshot_excluded.end(), reference.value))
        continue;
      StoredRunlist runs;
      md5.Init();
      if (!walk.HashFile(record, md5, runs) || runs.Count() == 0) continue;
      uint8_t digest[kDigestBytes];
      md5.Final(digest);
      new_digests.insert(new_digests.end(), digest, digest + kDigestBytes);
      hashed_records_.Set(i, true);
      // The previous digest of this record: the running count of set bits gives its place.
      if (counted_to < i) {
        old_index += previous.CountSet(counted_to, std::min(i, previous.End()));
        counted_to = i;
      }
      const bool unchanged = previous.Test(i) && old_index < old_count &&
                             std::memcmp(old + old_index * kDigestBytes, digest, kDigestBytes) == 0;
      runs.MarkClusters(unchanged ? unchanged_ : changed, 1);
    }
    n = pending.FindNextSet(n + k, record_count_);
  }
  // 9. This run's records and digests replace the previous ones.
  previous.Swap(hashed_records_);
  AlignedBuffer fresh(new_digests.size(), kDigestBytes);
  if (!new_digests.empty()) std::memcpy(fresh.Get(), new_digests.data(), new_digests.size());
  digests.Swap(fresh);
}

void NTFSProcessor::GetIncrementalBitmap(Bitmap& bitmap) { incremental_.Swap(bitmap); }

}  // namespace resizer
