// NTFS MFT loading ($Boot, the label; $MFT itself through the record store), attribute bitmaps and runs (ntfs_attribute_stream.h) and system-area subtraction.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_file_list.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_index_traversal.h"

#include <algorithm>
#include <cstring>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100007;

// The system record whose field a check of BootClusters found wrong.
[[noreturn]] void Corrupt(unsigned site) {
  // Sites 16 to 18 are raised by BootClusters; the other caller, SubtractAttributeClusters, uses
  // 33. A new check on $Boot needs a number below 19 to be reported under the right name.
  const char* where = site < 19 ? "FILE record 7 ($Boot)" : "a resident attribute where the clusters are counted";
  ThrowAt<CorruptFileRecord>(site, kSiteFile, where);
}
// Lets the shared bitmap readers raise the error their caller names: the same short bitmap is
// kCorruptMFTBitmapCode from LoadMftBitmap and kCorruptBlockBitmapCode from ReadControlStructures.
[[noreturn]] void CodeError(unsigned site, int code) {
  throw Common::Error(site, kSiteFile, code, EngineErrorText(code));
}

// "$Bad" in UTF-16LE, as names are stored on disk. Its length is passed in units, 4, not in bytes.
const uint8_t kBadName[] = {'$', 0, 'B', 0, 'a', 0, 'd', 0};

}  // namespace

// The size of $Boot's data in whole clusters, capped by its first run. With 4096-byte clusters,
// 8192 bytes give 2, but only 1 if the first run is one cluster long.
uint32_t NtfsRecordStore::BootClusters() const {
  FileRecord boot(*this, false);
  boot.Load(kRecordBoot, nullptr);
  if (!boot.InUse()) Corrupt(16);
  const std::optional<MutableAttributeView> b = boot.FindAttr(kAttrData, 0, nullptr, 0);
  if (!b || !b->non_resident() || b->flags() != 0 || b->data_size() < sector_size()) Corrupt(17);
  Runlist runs(cluster_count(), *b);
  uint32_t lcn = 0, length = 0;
  if (!runs.Next(lcn, length) || lcn != 0) Corrupt(18);
  const uint64_t cluster = uint64_t{sectors_per_cluster()} * sector_size();
  return static_cast<uint32_t>(std::min<uint64_t>((b->data_size() + cluster - 1) / cluster, length));
}

// No value means that the record is unused or holds no resident name, and LoadMFT then keeps
// label_ as it is. An empty name is a value of 32 zeros and clears the label.
std::optional<std::array<uint16_t, 32>> NtfsRecordStore::VolumeName() const {
  FileRecord volume(*this, false);
  volume.Load(kRecordVolume, nullptr);
  if (!volume.InUse()) return std::nullopt;
  const std::optional<MutableAttributeView> v = volume.FindAttr(kAttrVolumeName, 0, nullptr, 0);
  if (!v || v->non_resident()) return std::nullopt;
  // The length is in bytes: 7 bytes give 3 units, the odd byte is dropped, and a name longer than
  // 32 units is cut.
  const uint32_t units = std::min<uint32_t>(v->value_length() / 2, 32);
  std::array<uint16_t, 32> name{};
  for (uint32_t i = 0; i < units; ++i) name[i] = Le16(v->value() + 2 * i);
  return name;
}

// The record store has to be loaded first, because BootClusters and VolumeName both read their
// records through it.
void NTFSProcessor::LoadMFT() {
  // 1-6. $MFT's runs and record count, $MFTMirr.
  records_.Load();
  // 7. $Boot.
  geometry_.boot_clusters = records_.BootClusters();
  // 8. The label from $Volume.
  if (const std::optional<std::array<uint16_t, 32>> name = records_.VolumeName()) {
    std::memset(label_, 0, sizeof(label_));
    std::copy(name->begin(), name->end(), label_);
  }
}

// Gathers the bitmap over the attribute's extents: `done` counts the sectors read so far and
// carries over from one extent to the next. Each failed check raises `code`, and `bitmap` is reset
// only once its data is at hand.
void ReadAttributeBitmap(const NtfsRecordStore& volume, Bitmap& bitmap, uint32_t bits, bool resident_allowed,
                         AttrListContext& context, uint32_t type, const uint8_t* name, uint32_t name_length, int code) {
  const uint32_t sector_size = volume.sector_size(), spc = volume.sectors_per_cluster();
  // 5000 bits take 625 bytes and so two 512-byte sectors. The sum is made in 64 bits, so a count
  // near 2^32 does not wrap when 7 is added.
  const uint32_t bytes = static_cast<uint32_t>((uint64_t{bits} + 7) / 8);
  const uint32_t sectors = (bytes + sector_size - 1) / sector_size;
  AlignedBuffer data;
  uint32_t done = 0;
  bool seen = false, finished = false;
  ForEachExtent(context, type, name, name_length, [&](const AttributeView a) {
    // Flags and data size are tested on the first extent alone, since NTFS keeps an attribute's
    // sizes there; later extents only add runs.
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
      // Reads fill whole sectors, so the buffer is rounded up to them; only `bytes` of it reach
      // the bitmap.
      data.Allocate(size_t{sectors} * sector_size, sector_size);
    }
    if (!a.non_resident()) CodeError(22, code);
    Runlist runs(volume.cluster_count(), a);
    uint32_t lcn = 0, length = 0;
    const uint32_t before = done;
    // Stops once enough sectors are in, so runs past the needed part are not examined and may even
    // be sparse.
    while (done < sectors && runs.Next(lcn, length)) {
      if (lcn == kNone) CodeError(23, code);
      // The last run may hold more than is needed: 3 clusters of 8 sectors offer 24, but with 2
      // sectors left only 2 are read.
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
    // An extent that adds nothing while sectors are still missing counts as damage.
    if (done == before) CodeError(24, code);
    return true;
  });
  // Reached unfinished when the attribute is absent or its extents end before all the sectors are
  // read.
  if (!finished) CodeError(25, code);
  // Bits at or beyond the count stay clear.
  if (bits % 8 != 0) bitmap.Data()[bits / 8] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
}

void NtfsRecordStore::LoadMftBitmap(Bitmap& bitmap) const {
  FileRecord mft(*this, false);
  mft.Load(kRecordMft, nullptr);
  AttrListContext context(mft);
  ReadAttributeBitmap(*this, bitmap, record_count(), false, context, kAttrBitmap, nullptr, 0, kCorruptMFTBitmapCode);
  // The system records must all be marked in use, or the bitmap is rejected even though it could
  // be read.
  if (bitmap.CountSet(0, kSystemRecords) != kSystemRecords) throw CorruptMFTBitmap(30, kSiteFile);
}

// Returns the data size from the first extent, or 0 for a missing or unusable attribute. An empty
// attribute gives 0 too, and after a failure `runlist` may keep the runs added before it.
uint64_t CollectRuns(const NtfsRecordStore& volume, StoredRunlist& runlist, AttrListContext& context, uint32_t type,
                     const uint8_t* name, uint32_t name_length) {
  uint64_t size = 0;
  bool first = true, bad = false;
  ForEachExtent(context, type, name, name_length, [&](const AttributeView a) {
    // Each extent must start at the VCN where the list ends so far, which refuses gaps, overlaps
    // and extents out of order.
    if (!a.non_resident() || (first && a.flags() != 0) || a.lowest_vcn() != runlist.End()) {
      bad = true;
      return false;
    }
    if (first) size = a.data_size();
    first = false;
    Runlist runs(volume.cluster_count(), a);
    uint32_t lcn = 0, length = 0;
    uint32_t vcn = runlist.End();
    while (runs.Next(lcn, length)) {
      // The sum is made in 64 bits so that a run ending past the 32-bit VCN range is caught before
      // `vcn` could wrap.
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

void LoadBitmapRunlist(const NtfsRecordStore& volume, StoredRunlist& runlist, AttrListContext& context, uint32_t type,
                       uint32_t bits, int code) {
  // With zero bits the size test below would compare 0 with 0 and let a failed CollectRuns pass,
  // so the count is refused first.
  if (bits == 0) ThrowInternalError(31, kSiteFile, "Internal error: zero count in LoadBitmapRunlist");
  const uint64_t size = CollectRuns(volume, runlist, context, type, nullptr, 0);
  // Both tests are needed: the data size must cover the bits, and the mapped runs must cover the
  // clusters that hold them.
  if (size < (uint64_t{bits} + 7) / 8 || runlist.End() < volume.ClustersForBits(bits)) CodeError(32, code);
  runlist.Sort();
}

namespace {

// Removes an attribute's clusters from `used` (unless null) and from
// `req_blocks`; the clusters removed from ReqBlocks 0. The clusters are those
// of the attribute itself, also when the counters are about to be taken over
// from a partition-information record.
uint32_t SubtractAttributeClusters(uint32_t cluster_count, AttrListContext& context, Bitmap* used,
                                   uint32_t (&req_blocks)[8], uint32_t type, const uint8_t* name,
                                   uint32_t name_length) {
  uint32_t removed = 0;
  ForEachExtent(context, type, name, name_length, [&](const AttributeView a) {
    if (!a.non_resident()) Corrupt(33);
    CountingRunlist runs(cluster_count, a);
    uint32_t lcn = 0, length = 0;
    // Runs to the end even when `used` is null, because the ReqBlocks counts are read from `runs`
    // after it. Sparse runs own no clusters and clear nothing.
    while (runs.Next(lcn, length))
      if (used != nullptr && lcn != kNone) used->MarkRange(lcn, lcn + length, false);
    // The counters are unsigned, so each stops at 0: taking 8 from 5 leaves 0 instead of wrapping.
    for (uint32_t i = 0; i < 8; ++i) req_blocks[i] -= std::min(req_blocks[i], runs.ReqBlocks(i));
    removed += runs.ReqBlocks(0);
    return true;
  });
  return removed;
}

}  // namespace

// With `keep`, the first three areas stay marked in the bitmap and only the counters shrink; the
// bad clusters leave the bitmap either way.
void NTFSProcessor::SubtractSystemAreas(bool keep) {
  Bitmap* const used = keep ? nullptr : &used_clusters_;
  {
    FileRecord mft(records_, false);
    mft.Load(kRecordMft, nullptr);
    AttrListContext context(mft);
    SubtractAttributeClusters(block_count_, context, used, tally_.req_blocks, kAttrBitmap, nullptr, 0);
  }
  {
    FileRecord log(records_, false);
    log.Load(kRecordLogFile, nullptr);
    AttrListContext context(log);
    geometry_.logfile_clusters =
        SubtractAttributeClusters(block_count_, context, used, tally_.req_blocks, kAttrData, nullptr, 0);
  }
  {
    FileRecord bitmap(records_, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    SubtractAttributeClusters(block_count_, context, used, tally_.req_blocks, kAttrData, nullptr, 0);
  }
  {
    FileRecord bad(records_, false);
    bad.Load(kRecordBadClus, nullptr);
    AttrListContext context(bad);
    bad_blocks_ = SubtractAttributeClusters(block_count_, context, &used_clusters_, tally_.req_blocks, kAttrData, kBadName, 4);
  }
}

// Bit 0 of `mode` asks for a quick read, which skips the MFT bitmap and the walk. Otherwise the
// figures come from `info` or from FullWalk, which needs both bitmaps loaded before it.
void NTFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* info) {
  const bool quick = (mode & 1) != 0;
  if (!quick) findings_.Clear();
  // 1-3. MFT, volume bitmap, free size.
  LoadMFT();
  {
    FileRecord bitmap(records_, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    ReadAttributeBitmap(records_, used_clusters_, block_count_, false, context, kAttrData, nullptr, 0, kCorruptBlockBitmapCode);
  }
  // Counted before any later step clears bits, so it stays the volume's own free space. With 1000
  // clusters and 400 set it is 600, and a quick read starts each counter at 400.
  free_blocks_ = block_count_ - used_clusters_.CountSet(0, block_count_);
  minimal_size_ = 0;  // step 13
  bool taken_over = false;
  if (quick) {
    // 4. Every counter is the used clusters.
    for (uint32_t& r : tally_.req_blocks) r = block_count_ - free_blocks_;
  } else {
    CheckCopiesAndSystemRecords(records_, partition_size(), fs_size(), findings_);
    // 5. The MFT bitmap; the records with allocations start as the records in use.
    records_.LoadMftBitmap(mft_bitmap_);
    // Starts as a copy of the records in use; the walk then clears those without allocations. When
    // the figures are taken over, no walk narrows it.
    hashed_records_.Assign(mft_bitmap_);
    // An active selection needs its own counts, as figures for the whole volume would include the
    // files left out, so it forces the walk.
    if (info != nullptr && (info->flags & 0x8) == 0 && !selection_.active()) {
      // 6. The figures of a record already read for this volume.
      taken_over = true;
      file_count_ = static_cast<uint32_t>(info->file_count);
      directory_count_ = static_cast<uint32_t>(info->directory_count);
      tally_.names = static_cast<uint32_t>(info->ntfs.additional_name_count);
      tally_.free_records = static_cast<uint32_t>(info->ntfs.free_record_count);
      file_bytes_ = info->file_bytes;
      // Without the walk nothing else would clear the middle cluster, which holds a backup boot
      // sector and belongs to no file.
      if (info->ntfs.middle_backup != 0) {
        const uint32_t middle = block_count_ / 2;
        if (!used_clusters_.Test(middle))
          ThrowInternalError(40, kSiteFile, "Internal error: backup boot sector is not marked as used");
        used_clusters_.Set(middle, false);
        geometry_.middle_backup = true;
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
    for (uint32_t i = 0; i < 8; ++i) tally_.req_blocks[i] = static_cast<uint32_t>(info->ntfs.required_clusters[i]);
  // Applies after a full walk too, where these figures replace the ones the walk counted.
  if (info != nullptr && !quick)
    std::memcpy(tally_.index_block_sectors, info->ntfs.index_block_sectors, sizeof(tally_.index_block_sectors));
  // 11. The walk's counters agree with the bitmap.
  if (!quick && !taken_over && used_clusters_.CountSet(0, block_count_) != tally_.req_blocks[0])
    ThrowInternalError(41, kSiteFile, "Internal error: ReqBlocks miscalculated");
  // 12. Excluded files (the root's page and hibernation files, the extra
  //     excluded file) leave the bitmap but stay in the counters.
  const std::unique_ptr<NtfsFileList> excluded = BuildExcludedFileList(records_, selection_);
  // Has to follow the check of step 11, since from here on the bitmap and the counters differ on
  // purpose.
  if (excluded != nullptr) {
    uint32_t saved[8];
    // SubtractAttributeClusters also lowers the counters, so they are saved here and put back
    // after the loop.
    std::memcpy(saved, tally_.req_blocks, sizeof(saved));
    for (uint32_t i = 0; i < excluded->Count(); ++i) {
      const FileReference reference = excluded->At(i);
      FileRecord record(records_, false);
      record.Load(reference.RecordNumber(), nullptr);
      record.CheckReference(reference);
      AttrListContext context(record);
      const std::optional<MutableAttributeView> data = context.FindAttr(kAttrData, 0);
      // Resident data owns no clusters and would raise an error in the call below; data with flags
      // set stays in the bitmap.
      if (data && data->non_resident() && data->flags() == 0)
        SubtractAttributeClusters(block_count_, context, &used_clusters_, tally_.req_blocks, kAttrData, nullptr, 0);
    }
    std::memcpy(tally_.req_blocks, saved, sizeof(saved));
  }
  // 13. The minimal size: the fewest clusters a resize accepts for what the
  //     counters hold, and the backup boot sector after them (a quick read
  //     counts every used cluster, the system files' too: its figure is the
  //     larger one).
  uint32_t smallest = 0;
  // If no cluster count is found, minimal_size_ stays 0. Otherwise 1000 clusters of 8 sectors give
  // 8001 sectors.
  if (NtfsSmallestClusterCount(sectors_per_block_, sector_size_, records().record_count(), tally_.req_blocks[0], smallest))
    minimal_size_ = uint64_t{smallest} * sectors_per_block_ + 1;
}

}  // namespace resizer
