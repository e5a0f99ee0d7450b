// NTFS incremental hashes: an MD5 digest over the FILE records of every user file (volatile times cleared), compared with the previous backup's, and the clusters every incremental backup carries.
#include "engine/engine_errors.h"
#include "foundation/common/md5_digest.h"
#include "fs/ntfs/ntfs_hashes.h"

#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file_list.h"
#include "fs/ntfs/ntfs_index_traversal.h"
#include "fs/ntfs/ntfs_mft_walk.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_record_check.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000C;
constexpr uint32_t kDigestBytes = 16;

// $LogFile's data and the bad-cluster stream hold no file data.
bool UsedClustersFilter(AttributeView a, uint32_t base) {
  if (a.type() != kAttrData) return true;
  if (base == kRecordLogFile && a.name_length() == 0) return false;
  if (base == kRecordBadClus && NameEquals(a.name(), a.name_length(), "$Bad")) return false;
  return true;
}

// The clusters every incremental backup carries: attribute lists, the data of
// $MFT, $AttrDef and $UpCase, and directory index blocks.
bool IncrementalFilter(AttributeView a, uint32_t base) {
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

// The hashing visitor of the MFT walk. It owns what it collects: the
// records hashed, their digests, the clusters every incremental backup
// carries and the data clusters of unchanged files; the clusters of changed
// files go to the caller's bitmap and, with a file filter, the used clusters
// to the volume's. `pending` is the walk's selection: the records in use,
// less the extension records hashed with their base.
class FileHasher final : public MftVisitor {
 public:
  struct Inputs {
    const Bitmap& previous;         // the records the previous digests belong to
    const uint8_t* old_digests;
    uint64_t old_count;
    const NtfsFileList* excluded;        // null with a file filter
    const std::vector<uint64_t>& snapshot_excluded;  // sorted
  };

  FileHasher(const NtfsHashedVolume& v, const MftWalk& walk, Bitmap& pending, const Inputs& in, Bitmap& changed)
      : v_(v),
        clusters_(v.records.cluster_count()),
        check_(v.records),
        walk_(walk),
        mft_bitmap_(pending),
        in_(in),
        changed_(changed),
        used_(v.used_clusters) {
    hashed_.Reset(v.records.record_count());
    incremental_.Reset(clusters_);
    if (clusters_ != 0) incremental_.Set(0, true);
    unchanged_.Reset(clusters_);
  }

  void NoMagic(uint32_t, const NoFileRecordMagic& e) override { throw e; }

  void Visit(uint32_t i, FileRecord& record) override {
    if (!record.InUse()) throw CorruptMFTBitmap(6, kSiteFile);
    const FileRecordHeaderView h(record.Header());
    const NtfsFileSelection& selection = v_.selection;
    const bool filter = selection.active();
    if (h.base_reference() != 0) {
      const uint32_t base = check_.ExtensionBase(i, h.base_reference());
      if (!v_.mft_bitmap.Test(base)) throw InvalidFileReference(7, kSiteFile);
      if (filter) {
        if (i >= kSystemRecords && selection.selected().Test(i)) throw InvalidFileReference(8, kSiteFile);
        if (selection.FilteredOut(base)) return;
        MarkAttributeRuns(clusters_, record, used_, UsedClustersFilter);
      }
      MarkAttributeRuns(clusters_, record, incremental_, IncrementalFilter);
      return;
    }
    if (filter) {
      if (selection.FilteredOut(i)) return;
      MarkAttributeRuns(clusters_, record, used_, UsedClustersFilter);
    }
    MarkAttributeRuns(clusters_, record, incremental_, IncrementalFilter);
    if (i < kSystemRecords || h.is_directory()) return;
    const FileReference reference = record.Reference();
    if ((in_.excluded != nullptr && in_.excluded->Contains(reference)) ||
        std::binary_search(in_.snapshot_excluded.begin(), in_.snapshot_excluded.end(), reference.value))
      return;
    StoredRunlist runs;
    md5_.Init();
    if (!HashFile(record, md5_, runs) || runs.Count() == 0) return;
    uint8_t digest[kDigestBytes];
    md5_.Final(digest);
    digests_.insert(digests_.end(), digest, digest + kDigestBytes);
    hashed_.Set(i, true);
    // The previous digest of this record: the running count of set bits gives its place.
    if (counted_to_ < i) {
      old_index_ += in_.previous.CountSet(counted_to_, std::min(i, in_.previous.End()));
      counted_to_ = i;
    }
    const bool unchanged = in_.previous.Test(i) && old_index_ < in_.old_count &&
                           std::memcmp(in_.old_digests + old_index_ * kDigestBytes, digest, kDigestBytes) == 0;
    runs.MarkClusters(unchanged ? unchanged_ : changed_, 1);
  }

  Bitmap& hashed() { return hashed_; }
  Bitmap& incremental() { return incremental_; }
  const std::vector<uint8_t>& digests() const { return digests_; }

 private:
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
        if (!v_.selection.active()) mft_bitmap_.Set(number, false);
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
      FileRecord extension(v_.records, false);
      extension.Load(r.low(), walk_.Image(r.low()));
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
      if (!a.non_resident()) {
        uint8_t* value = a.value();
        if (a.type() == kAttrStandardInformation && a.name_length() == 0 && a.value_length() > 47)
          std::memset(value + 24, 0, 8);
        if (a.type() == kAttrFileName && a.value_length() > 65) std::memset(value + 32, 0, 8);
        continue;
      }
      if (a.type() != kAttrData) continue;
      Runlist decoder(clusters_, a);
      uint32_t lcn = 0, length = 0;
      while (decoder.Next(lcn, length))
        if (lcn != kNone) runs.Add(runs.End(), lcn, length);
    }
    md5.Update(header, h.bytes_allocated());
  }

  const NtfsHashedVolume& v_;
  uint32_t clusters_;
  NtfsRecordCheck check_;  // the extension records' base references
  const MftWalk& walk_;
  Bitmap& mft_bitmap_;
  const Inputs& in_;
  Bitmap& changed_;
  Bitmap& used_;
  Md5 md5_;
  Bitmap hashed_, incremental_, unchanged_;
  std::vector<uint8_t> digests_;
  uint64_t old_index_ = 0;  // set bits of `previous` below the record
  uint32_t counted_to_ = 0;
};

}  // namespace

void NtfsIncrementalHashes::Run(Bitmap& previous, AlignedBuffer& digests, Bitmap& changed,
                                std::vector<uint64_t> snapshot_excluded) {
  const NtfsHashedVolume& v = volume_;
  const NtfsRecordStore& records = v.records;
  const bool filter = v.selection.active();
  // 1. The snapshot's excluded files.
  std::sort(snapshot_excluded.begin(), snapshot_excluded.end());
  // 2-3. The MFT (loaded by the caller) and its bitmap.
  records.LoadMftBitmap(v.mft_bitmap);
  const Bitmap& selected = v.selection.selected();
  if (filter) {
    for (uint32_t r = selected.FindNextSet(kSystemRecords, records.record_count()); r != kBitNotFound;
         r = selected.FindNextSet(r + 1, records.record_count()))
      if (!v.mft_bitmap.Test(r)) throw CorruptMFTBitmap(5, kSiteFile);
    v.used_clusters.Reset(records.cluster_count());
  }
  // 4. The caller's bitmap of changed clusters.
  changed.Reset(records.cluster_count());
  // 5. The excluded-file list.
  const std::unique_ptr<NtfsFileList> excluded = filter ? nullptr : BuildExcludedFileList(records, v.selection);
  // 6-8. The records in use, in ascending order, to the hashing visitor;
  // cluster 0 (the boot sector) is always carried.
  // The walk's copy of the MFT bitmap loses the extension records hashed with their base.
  Bitmap pending(v.mft_bitmap);
  const FileHasher::Inputs inputs{previous, digests.Get(), digests.Size() / kDigestBytes, excluded.get(),
                                  snapshot_excluded};
  MftWalk walk(records);
  FileHasher hasher(v, walk, pending, inputs, changed);
  MftVisitor* visitors[] = {&hasher};
  walk.Run(pending, visitors, 1);
  // 9. This run's records and digests replace the previous ones.
  v.hashed_records.Swap(hasher.hashed());
  incremental_.Swap(hasher.incremental());
  previous.Swap(v.hashed_records);
  const std::vector<uint8_t>& new_digests = hasher.digests();
  AlignedBuffer fresh(new_digests.size(), kDigestBytes);
  if (!new_digests.empty()) std::memcpy(fresh.Get(), new_digests.data(), new_digests.size());
  digests.Swap(fresh);
}

void NTFSProcessor::CalculateIncrementalHashes(Bitmap& previous, AlignedBuffer& digests, Bitmap& changed) {
  // The snapshot's excluded files, then the records (unless the filter's
  // listing loaded them).
  std::vector<uint64_t> snapshot_excluded = GetSnapshotData();
  if (!selection_.active() || records_.runlist().Count() == 0) LoadMFT();
  hashes_.Run(previous, digests, changed, std::move(snapshot_excluded));
}

void NTFSProcessor::GetIncrementalBitmap(Bitmap& bitmap) { hashes_.TakeIncremental(bitmap); }

}  // namespace resizer
