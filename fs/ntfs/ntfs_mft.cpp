// NTFS MFT loading ($Boot, the label; $MFT itself through the record store), attribute bitmaps and runs (ntfs_attribute_stream.h) and system-area subtraction.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_index_traversal.h"

#include <algorithm>
#include <cstring>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100007;

// The system record whose field a check of LoadMFT found wrong.
[[noreturn]] void Corrupt(unsigned site) {
  const char* where = site < 19 ? "FILE record 7 ($Boot)" : "a resident attribute where the clusters are counted";
  ThrowAt<CorruptFileRecord>(site, kSiteFile, where);
}
[[noreturn]] void CodeError(unsigned site, int code) {
  throw Common::Error(site, kSiteFile, code, EngineErrorText(code));
}

const uint8_t kBadName[] = {'$', 0, 'B', 0, 'a', 0, 'd', 0};

}  // namespace

void NTFSProcessor::LoadMFT() {
  // 1-6. $MFT's runs and record count, $MFTMirr (NtfsRecordStore::Load).
  records_.Load();
  // 7. $Boot.
  {
    FileRecord boot(*this, false);
    boot.Load(kRecordBoot, nullptr);
    if (!boot.InUse()) Corrupt(16);
    const std::optional<MutableAttributeView> b = boot.FindAttr(kAttrData, 0, nullptr, 0);
    if (!b || !b->non_resident() || b->flags() != 0 || b->data_size() < sector_size_) Corrupt(17);
    Runlist runs(*this, *b);
    uint32_t lcn = 0, length = 0;
    if (!runs.Next(lcn, length) || lcn != 0) Corrupt(18);
    const uint64_t cluster = uint64_t{sectors_per_block_} * sector_size_;
    boot_clusters_ =
        static_cast<uint32_t>(std::min<uint64_t>((b->data_size() + cluster - 1) / cluster, length));
  }
  // 8. The label from $Volume.
  {
    FileRecord volume(*this, false);
    volume.Load(kRecordVolume, nullptr);
    if (volume.InUse()) {
      const std::optional<MutableAttributeView> v = volume.FindAttr(kAttrVolumeName, 0, nullptr, 0);
      if (v && !v->non_resident()) {
        const uint32_t units = std::min<uint32_t>(v->value_length() / 2, 32);
        std::memset(label_, 0, sizeof(label_));
        for (uint32_t i = 0; i < units; ++i) label_[i] = Le16(v->value() + 2 * i);
      }
    }
  }
}

void ReadAttributeBitmap(NTFSProcessor& volume, Bitmap& bitmap, uint32_t bits, bool resident_allowed,
                         AttrListContext& context, uint32_t type, const uint8_t* name, uint32_t name_length, int code) {
  const uint32_t sector_size = volume.sector_size(), spc = volume.sectors_per_block();
  const uint32_t bytes = static_cast<uint32_t>((uint64_t{bits} + 7) / 8);
  const uint32_t sectors = (bytes + sector_size - 1) / sector_size;
  AlignedBuffer data;
  uint32_t done = 0;
  bool seen = false, finished = false;
  ForEachExtent(context, type, name, name_length, [&](const AttributeView a) {
    if (!seen) {
      seen = true;
      if (!a.non_resident()) {
        if (!resident_allowed || a.value_length() < bytes) CodeError(20, code);
        bitmap.Reset(bits);
        if (bytes != 0) std::memcpy(bitmap.Data(), a.value(), bytes);
        finished = true;
        return false;
      }
      if (a.flags() != 0 || a.data_size() < bytes) CodeError(21, code);
      if (bits == 0) {
        bitmap.Reset(0);
        finished = true;
        return false;
      }
      data.Allocate(size_t{sectors} * sector_size, sector_size);
    }
    if (!a.non_resident()) CodeError(22, code);
    Runlist runs(volume, a);
    uint32_t lcn = 0, length = 0;
    const uint32_t before = done;
    while (done < sectors && runs.Next(lcn, length)) {
      if (lcn == kNone) CodeError(23, code);
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{length} * spc,
                                                                     sectors - done));
      volume.ReadSectors(uint64_t{lcn} * spc, take, data.At(size_t{done} * sector_size));
      done += take;
    }
    if (done == sectors) {
      bitmap.Reset(bits);
      std::memcpy(bitmap.Data(), data.Get(), bytes);
      finished = true;
      return false;
    }
    if (done == before) CodeError(24, code);
    return true;
  });
  if (!finished) CodeError(25, code);
  // Bits at or beyond the count stay clear.
  if (bits % 8 != 0) bitmap.Data()[bits / 8] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
}

void NTFSProcessor::LoadMFTBitmap() {
  FileRecord mft(*this, false);
  mft.Load(kRecordMft, nullptr);
  AttrListContext context(mft);
  ReadAttributeBitmap(*this, mft_bitmap_, record_count(), false, context, kAttrBitmap, nullptr, 0, kCorruptMFTBitmapCode);
  if (mft_bitmap_.CountSet(0, kSystemRecords) != kSystemRecords) throw CorruptMFTBitmap(30, kSiteFile);
}

uint64_t CollectRuns(const NTFSProcessor& volume, StoredRunlist& runlist, AttrListContext& context, uint32_t type,
                     const uint8_t* name, uint32_t name_length) {
  uint64_t size = 0;
  bool first = true, bad = false;
  ForEachExtent(context, type, name, name_length, [&](const AttributeView a) {
    if (!a.non_resident() || (first && a.flags() != 0) || a.lowest_vcn() != runlist.End()) {
      bad = true;
      return false;
    }
    if (first) size = a.data_size();
    first = false;
    Runlist runs(volume, a);
    uint32_t lcn = 0, length = 0;
    uint32_t vcn = runlist.End();
    while (runs.Next(lcn, length)) {
      if (lcn == kNone || uint64_t{vcn} + length > 0xFFFFFFFFull) {
        bad = true;
        return false;
      }
      runlist.Add(vcn, lcn, length);
      vcn += length;
    }
    return true;
  });
  return bad || first ? 0 : size;
}

uint32_t NTFSProcessor::ClustersForBits(uint32_t bits) const {
  if (bits == 0) return 0;
  return static_cast<uint32_t>((uint64_t{bits} - 1) / sectors_per_block_ / sector_size_ / 8 + 1);
}

void LoadBitmapRunlist(const NTFSProcessor& volume, StoredRunlist& runlist, AttrListContext& context, uint32_t type,
                       uint32_t bits, int code) {
  if (bits == 0) ThrowInternalError(31, kSiteFile, "Internal error: zero count in LoadBitmapRunlist");
  const uint64_t size = CollectRuns(volume, runlist, context, type, nullptr, 0);
  if (size < (uint64_t{bits} + 7) / 8 || runlist.End() < volume.ClustersForBits(bits)) CodeError(32, code);
  runlist.Sort();
}

uint32_t NTFSProcessor::SubtractAttributeClusters(AttrListContext& context, bool keep, uint32_t type,
                                                  const uint8_t* name, uint32_t name_length) {
  // The clusters of the attribute itself, also when the counters are about to
  // be taken over from a partition-information record.
  uint32_t removed = 0;
  ForEachExtent(context, type, name, name_length, [&](const AttributeView a) {
    if (!a.non_resident()) Corrupt(33);
    CountingRunlist runs(*this, a);
    uint32_t lcn = 0, length = 0;
    while (runs.Next(lcn, length))
      if (!keep && lcn != kNone) used_clusters_.MarkRange(lcn, lcn + length, false);
    for (uint32_t i = 0; i < 8; ++i) req_blocks_[i] -= std::min(req_blocks_[i], runs.ReqBlocks(i));
    removed += runs.ReqBlocks(0);
    return true;
  });
  return removed;
}

void NTFSProcessor::SubtractSystemAreas(bool keep) {
  {
    FileRecord mft(*this, false);
    mft.Load(kRecordMft, nullptr);
    AttrListContext context(mft);
    SubtractAttributeClusters(context, keep, kAttrBitmap, nullptr, 0);
  }
  {
    FileRecord log(*this, false);
    log.Load(kRecordLogFile, nullptr);
    AttrListContext context(log);
    logfile_clusters_ = SubtractAttributeClusters(context, keep, kAttrData, nullptr, 0);
  }
  {
    FileRecord bitmap(*this, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    SubtractAttributeClusters(context, keep, kAttrData, nullptr, 0);
  }
  {
    FileRecord bad(*this, false);
    bad.Load(kRecordBadClus, nullptr);
    AttrListContext context(bad);
    bad_blocks_ = SubtractAttributeClusters(context, false, kAttrData, kBadName, 4);
  }
}

namespace {

// Whether two copies of one FILE record agree over the bytes in use, the
// update sequence number and its copies at the end of each sector left out
// (a copy written later may carry the next sequence number). The rest of the
// update sequence array holds what the sector tails hold once the record is
// read, so it is compared.
bool SameRecord(const uint8_t* a, const uint8_t* b, uint32_t bytes, uint32_t sector) {
  const uint32_t usa = Le16(a + 4);
  const uint32_t in_use = std::min<uint32_t>(std::max(Le32(a + 0x18), Le32(b + 0x18)), bytes);
  for (uint32_t i = 0; i < in_use; ++i) {
    if (i >= usa && i < usa + 2u) continue;
    if (sector >= 2 && i % sector >= sector - 2) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

// What is wrong with a FILE record's header and attribute sequence (null
// when nothing is): its allocated size, its size in use, the end marker.
const char* RecordHeaderProblem(const uint8_t* r, uint32_t bytes) {
  if (std::memcmp(r, "FILE", 4) != 0) return "no FILE signature";
  if (Le32(r + 0x1C) != bytes) return "wrong allocated size";
  const uint32_t in_use = Le32(r + 0x18);
  if (in_use > bytes || in_use < 0x38) return "wrong size in use";
  uint32_t at = Le16(r + 0x14);
  for (;;) {
    if (at + 4 > in_use) return "bad end of record";
    if (Le32(r + at) == kAttrEnd) return nullptr;
    const uint32_t length = Le32(r + at + 4);
    if (length < 16 || length % 8 != 0 || at + length > in_use) return "bad end of record";
    at += length;
  }
}

}  // namespace

void NTFSProcessor::CheckCopiesAndSystemRecords() {
  // The backup boot sector: in the sector after the volume's last.
  AlignedBuffer boot(sector_size_, sector_size_), backup(sector_size_, sector_size_);
  ReadSectors(0, 1, boot.Get());
  const uint64_t total = BootSectorView(boot.Get()).total_sectors();
  if (!middle_backup_) {
    if (total >= partition_size_) {
      findings_.Add(0, "sector " + std::to_string(total), "the volume's place ends before its backup boot sector", true);
    } else if (total < fs_size_) {
      ReadSectors(total, 1, backup.Get());
      if (std::memcmp(boot.Get(), backup.Get(), sector_size_) != 0)
        findings_.Add(0, "sector " + std::to_string(total), "the backup boot sector differs from the boot sector", true);
    }
  }
  // $MFTMirr against the head of $MFT, and the system records' headers.
  const uint32_t rb = record_bytes();
  const uint32_t n = std::min(mirrored_records(), mft_head_records());
  if (n == 0 || rb == 0) return;
  AlignedBuffer mft(size_t{n} * rb, sector_size_), mirror(size_t{n} * rb, sector_size_);
  ReadSectors(uint64_t{mft_cluster()} * sectors_per_block_, n * sectors_per_record(), mft.Get());
  ReadSectors(uint64_t{mft_mirror_cluster()} * sectors_per_block_, n * sectors_per_record(), mirror.Get());
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* a = mft.Get() + size_t{k} * rb;
    const uint8_t* b = mirror.Get() + size_t{k} * rb;
    if (!SameRecord(a, b, rb, sector_size_))
      findings_.Add(kCorruptFileRecordCode, "$MFTMirr, FILE record " + std::to_string(k), "differs from $MFT", true);
    if (const char* problem = RecordHeaderProblem(a, rb))
      findings_.Add(kCorruptFileRecordCode, "FILE record " + std::to_string(k), problem, true);
    else if (const char* mirrored = RecordHeaderProblem(b, rb))
      findings_.Add(kCorruptFileRecordCode, "$MFTMirr, FILE record " + std::to_string(k), mirrored, true);
  }
}

void NTFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* info) {
  const bool quick = (mode & 1) != 0;
  if (!quick) findings_.Clear();
  // 1-3. MFT, volume bitmap, free size.
  LoadMFT();
  {
    FileRecord bitmap(*this, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    ReadAttributeBitmap(*this, used_clusters_, block_count_, false, context, kAttrData, nullptr, 0, kCorruptBlockBitmapCode);
  }
  free_blocks_ = block_count_ - used_clusters_.CountSet(0, block_count_);
  minimal_size_ = 0;  // step 13
  bool taken_over = false;
  if (quick) {
    // 4. Every counter is the used clusters.
    for (uint32_t& r : req_blocks_) r = block_count_ - free_blocks_;
  } else {
    CheckCopiesAndSystemRecords();
    // 5. The MFT bitmap; the records with allocations start as the records in use.
    LoadMFTBitmap();
    hashed_records_.Assign(mft_bitmap_);
    if (info != nullptr && (info->flags & 0x8) == 0 && !file_filter()) {
      // 6. The figures of a record already read for this volume.
      taken_over = true;
      file_count_ = static_cast<uint32_t>(info->file_count);
      directory_count_ = static_cast<uint32_t>(info->directory_count);
      additional_names_ = static_cast<uint32_t>(info->ntfs.additional_name_count);
      free_records_ = static_cast<uint32_t>(info->ntfs.free_record_count);
      file_bytes_ = info->file_bytes;
      if (info->ntfs.middle_backup != 0) {
        const uint32_t middle = block_count_ / 2;
        if (!used_clusters_.Test(middle))
          ThrowInternalError(40, kSiteFile, "Internal error: backup boot sector is not marked as used");
        used_clusters_.Set(middle, false);
        middle_backup_ = true;
      }
    } else {
      // 7-8. The full walk.
      FullWalk(info != nullptr);
    }
  }
  // 9. System areas.
  SubtractSystemAreas(quick);
  // 10. Counters taken over.
  if (taken_over)
    for (uint32_t i = 0; i < 8; ++i) req_blocks_[i] = static_cast<uint32_t>(info->ntfs.required_clusters[i]);
  if (info != nullptr && !quick)
    std::memcpy(index_block_sectors_, info->ntfs.index_block_sectors, sizeof(index_block_sectors_));
  // 11. The walk's counters agree with the bitmap.
  if (!quick && !taken_over && used_clusters_.CountSet(0, block_count_) != req_blocks_[0])
    ThrowInternalError(41, kSiteFile, "Internal error: ReqBlocks miscalculated");
  // 12. Excluded files (the root's page and hibernation files, the extra
  //     excluded file) leave the bitmap but stay in the counters.
  const std::unique_ptr<FileList> excluded = BuildExcludedFileList();
  if (excluded != nullptr) {
    uint32_t saved[8];
    std::memcpy(saved, req_blocks_, sizeof(saved));
    for (uint32_t i = 0; i < excluded->Count(); ++i) {
      const FileReference reference = excluded->At(i);
      FileRecord record(*this, false);
      record.Load(reference.RecordNumber(), nullptr);
      record.CheckReference(reference);
      AttrListContext context(record);
      const std::optional<MutableAttributeView> data = context.FindAttr(kAttrData, 0);
      if (data && data->non_resident() && data->flags() == 0)
        SubtractAttributeClusters(context, false, kAttrData, nullptr, 0);
    }
    std::memcpy(req_blocks_, saved, sizeof(saved));
  }
  // 13. The minimal size: the fewest clusters a resize accepts for what the
  //     counters hold, and the backup boot sector after them (a quick read
  //     counts every used cluster, the system files' too: its figure is the
  //     larger one).
  uint32_t smallest = 0;
  if (SmallestClusterCount(req_blocks_[0], smallest)) minimal_size_ = uint64_t{smallest} * sectors_per_block_ + 1;
}

}  // namespace resizer
