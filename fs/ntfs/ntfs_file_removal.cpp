// NTFS removal of unselected files: records and clusters of the files left out are freed, kept files lose the names whose directory went, and every kept directory's index is rewritten.
//
// Order of the work on the volume:
//   0. the kept set: the selection, records 0 to 15 and the files of the
//      extension directory ($Extend); a kept file whose every name lies in a
//      removed directory refuses the removal (InvalidFileReference) before
//      anything is written; then $LogFile is emptied (all 0xFF);
//   1. each record of a removed file (base and extension records) is marked
//      free with a new sequence number;
//   2. each kept file drops the $FILE_NAME attributes whose parent is removed,
//      in its base record and in its extension records (with their
//      attribute-list entries; an extension record left without attributes is
//      freed), and lowers its link count by as many;
//   3. each kept directory whose $I30 lives whole in its root is pruned in
//      place (PruneIndexRoot); larger $I30 indexes (and $O / $R of the
//      object-id and reparse-point files) are rewritten without the removed
//      files; the clusters of every record that stays make the new $Bitmap
//      (two kept records naming one cluster: CorruptRunList);
//   4. the MFT bitmap and $Bitmap are written.
// Progress is reported after every record written; the work the index part
// will write is estimated beforehand by EstimateRecordCleanup. A failure
// leaves the volume partly cleaned: records already freed stay freed, the
// bitmaps keep their old contents.
#include "fs/ntfs/ntfs_file_removal.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_index_rewrite.h"
#include "fs/ntfs/ntfs_index_traversal.h"
#include "fs/ntfs/ntfs_mft_walk.h"
#include "fs/ntfs/ntfs_processor.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000E;
const uint8_t kI30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
const uint8_t kO[] = {'$', 0, 'O', 0};
const uint8_t kR[] = {'$', 0, 'R', 0};

[[noreturn]] void Corrupt(unsigned site) { throw CorruptIndex(site, kSiteFile); }

bool IsName(const AttributeView a) {
  return a.type() == kAttrFileName && !a.non_resident() && a.value_length() >= 66;
}

uint32_t ParentOf(const AttributeView name) { return FileReference(Le64(name.value())).low(); }

// Calls f(view) for each resident $FILE_NAME of a base record.
template <class F>
void ForEachName(FileRecord& record, F&& f) {
  for (const MutableAttributeView a : record.EachAttribute())
    if (IsName(a)) f(a);
}

// The MFT walk's visitor that adds the children of $Extend to the kept set
// and notes which of them are $ObjId and $Reparse (0 when not seen).
class ExtendChildren final : public MftVisitor {
 public:
  explicit ExtendChildren(Bitmap& keep) : keep_(keep) {}
  void NoMagic(uint32_t, const NoFileRecordMagic& e) override { throw e; }
  void Visit(uint32_t n, FileRecord& record) override {
    if (!record.InUse() || FileRecordHeaderView(record.Header()).base_reference() != 0) return;
    ForEachName(record, [&](const AttributeView name) {
      const uint8_t* v = name.value();
      if (FileReference(Le64(v)).low() != kRecordExtend) return;
      keep_.Set(n, true);
      if (NameEquals(v + 66, v[64], "$ObjId")) objid_ = n;
      if (NameEquals(v + 66, v[64], "$Reparse")) reparse_ = n;
    });
  }
  uint32_t objid_record() const { return objid_; }
  uint32_t reparse_record() const { return reparse_; }

 private:
  Bitmap& keep_;
  uint32_t objid_ = 0, reparse_ = 0;
};

// The MFT walk's visitor that refuses a kept file all of whose names lie in
// directories that go (InvalidFileReference).
template <class Kept>
class KeptNameCheck final : public MftVisitor {
 public:
  explicit KeptNameCheck(Kept& kept) : kept_(kept) {}
  void NoMagic(uint32_t, const NoFileRecordMagic& e) override { throw e; }
  void Visit(uint32_t, FileRecord& record) override {
    if (!record.InUse() || FileRecordHeaderView(record.Header()).base_reference() != 0) return;
    bool named = false, any = false;
    AttrListContext view(record);
    view.EnumAttrs(kAttrFileName, [&](const AttributeView a, AttrListContext&) {
      if (!IsName(a)) return;
      any = true;
      named = named || kept_(ParentOf(a));
    });
    if (any && !named) throw InvalidFileReference(2, kSiteFile);
  }

 private:
  Kept& kept_;
};

// Removes `attr` from its record: the rest of the record moves down over it.
void CutAttribute(FileRecord& record, MutableAttributeView a) {
  MutableFileRecordHeaderView h(record.Header());
  uint8_t* attr = a.data();
  const uint32_t length = a.length(), offset = static_cast<uint32_t>(attr - record.Header());
  std::memmove(attr, attr + length, h.bytes_in_use() - offset - length);
  h.set_bytes_in_use(h.bytes_in_use() - length);
  std::memset(record.Header() + h.bytes_in_use(), 0, length);
}

// Marks a record free: in-use and directory flags cleared, the sequence
// number one higher (0 becomes 1), saved.
void FreeRecord(FileRecord& record) {
  MutableFileRecordHeaderView h(record.Header());
  h.set_flags(static_cast<uint16_t>(h.flags() & ~(kRecordInUse | kRecordDirectory)));
  uint16_t sequence = static_cast<uint16_t>(h.sequence_number() + 1);
  if (sequence == 0) sequence = 1;
  h.set_sequence_number(sequence);
  record.Save(nullptr);
}

// Writes `list` as the new value of the base record's $ATTRIBUTE_LIST (not
// yet saved). A resident list shrinks in place; a non-resident one is
// written over the start of its clusters and keeps its allocation.
void StoreAttributeList(NtfsRecordStore& p, FileRecord& base, const std::vector<uint8_t>& list) {
  const std::optional<MutableAttributeView> attr = base.FindAttr(kAttrAttributeList, 0, nullptr, 0);
  if (!attr) ThrowInternalError(3, kSiteFile, "Internal error: attribute list disappeared");
  const uint32_t length = static_cast<uint32_t>(list.size());
  MutableAttributeView a = *attr;
  if (!a.non_resident()) {
    if (length > a.value_length()) ThrowInternalError(4, kSiteFile, "Internal error: attribute list grew");
    std::memcpy(a.value(), list.data(), length);
    std::memset(a.value() + length, 0, a.value_length() - length);
    a.set_value_length(length);
    base.ResizeAttr(a, a.value_offset() + length);
    return;
  }
  // The constructor of AttrListContext checked that the runs cover the old size.
  const uint32_t s = p.sector_size(), spc = p.sectors_per_cluster();
  const uint32_t sectors = static_cast<uint32_t>((a.data_size() + s - 1) / s);
  AlignedBuffer buffer(size_t{sectors} * s, s);
  std::memset(buffer.Get(), 0, size_t{sectors} * s);
  std::memcpy(buffer.Get(), list.data(), length);
  const uint8_t* out = buffer.Get();
  uint32_t done = 0, lcn = 0, run = 0;
  Runlist runs(p.cluster_count(), a);
  while (done < sectors && runs.Next(lcn, run)) {
    if (lcn == kNone) throw CorruptAttributeList(5, kSiteFile);
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{run} * spc, sectors - done));
    p.WriteSectors(uint64_t{lcn} * spc, take, out);
    out += size_t{take} * s;
    done += take;
  }
  if (done < sectors) throw CorruptAttributeList(6, kSiteFile);
  a.set_data_size(length);
  a.set_initialized_size(length);
}

// Drops every $FILE_NAME of the file whose parent directory `kept` refuses:
// from the base record (saved by the caller) and, through the attribute
// list, from extension records (saved here; one left without attributes is
// freed and its number added to `emptied`). Returns the names dropped.
template <class Kept>
uint32_t DropRemovedNames(NtfsRecordStore& p, FileRecord& base, Kept&& kept, std::vector<uint32_t>& emptied) {
  uint32_t dropped = 0;
  if (!base.FindAttr(kAttrAttributeList, 0, nullptr, 0)) {
    // Each cut moves the rest of the record, so the scan starts again at the
    // first attribute (a record holds a few dozen at most).
    for (;;) {
      std::optional<MutableAttributeView> cut;
      for (const MutableAttributeView a : base.EachAttribute())
        if (IsName(a) && !kept(ParentOf(a))) {
          cut = a;
          break;
        }
      if (!cut) return dropped;
      CutAttribute(base, *cut);
      ++dropped;
    }
  }
  std::vector<uint8_t> list, left;
  {
    // Checks every entry; the copy outlives the base record's changes.
    AttrListContext view(base);
    list.assign(view.Entries(), view.Entries() + view.Length());
  }
  left.reserve(list.size());
  FileRecord extension(p, false);
  for (uint32_t at = 0; at < list.size();) {
    const uint8_t* entry = list.data() + at;
    const AttrListEntryView e(entry);
    at += e.length();
    bool drop = false;
    if (e.type() == kAttrFileName) {
      const uint32_t number = FileReference(e.reference()).low();
      const bool in_base = number == base.Number();
      if (!in_base) {
        extension.Load(number, nullptr);
        if (!extension.InUse() || extension.BaseRecord() != base.Number()) throw CorruptAttributeList(7, kSiteFile);
      }
      FileRecord& holder = in_base ? base : extension;
      const std::optional<MutableAttributeView> attr = holder.FindAttrByEntry(entry);
      if (!attr) throw CorruptAttributeList(8, kSiteFile);
      if (IsName(*attr) && !kept(ParentOf(*attr))) {
        CutAttribute(holder, *attr);
        drop = true;
        ++dropped;
        if (!in_base) {
          if (Le32(extension.Atributes()) == kAttrEnd) {
            FreeRecord(extension);
            emptied.push_back(number);
          } else {
            extension.Save(nullptr);
          }
        }
      }
    }
    if (!drop) left.insert(left.end(), entry, entry + e.length());
  }
  if (dropped != 0) StoreAttributeList(p, base, left);
  return dropped;
}

// The removal's first writing pass: each record of a file left out is
// marked free and leaves the MFT bitmap.
class RemovedRecordFreer final : public MftVisitor {
 public:
  RemovedRecordFreer(NtfsRemovalVolume& v, Bitmap& mft_bitmap) : v_(v), mft_bitmap_(mft_bitmap) {}
  void NoMagic(uint32_t, const NoFileRecordMagic& e) override { throw e; }
  void Visit(uint32_t n, FileRecord& record) override {
    if (!record.InUse() || !v_.selection.FilteredOut(record.BaseRecord())) return;
    FreeRecord(record);
    mft_bitmap_.Set(n, false);
    v_.progress.UpdateProgress();
  }

 private:
  NtfsRemovalVolume& v_;
  Bitmap& mft_bitmap_;
};

// The removal's second writing pass, over every record that stays: a kept
// file drops the names whose directory goes (an extension record left empty
// leaves the MFT bitmap), a kept directory and the object-id and
// reparse-point files get their indexes pruned or rewritten, and the
// record's clusters go into `used`, the new $Bitmap.
template <class Kept>
class KeptRecordRewrite final : public MftVisitor {
 public:
  KeptRecordRewrite(NtfsRemovalVolume& v, NtfsFileRemoval& removal, Bitmap& mft_bitmap, Bitmap& used, Kept& kept)
      : v_(v), removal_(removal), mft_bitmap_(mft_bitmap), used_(used), kept_(kept) {}
  void NoMagic(uint32_t, const NoFileRecordMagic& e) override { throw e; }
  void Visit(uint32_t n, FileRecord& record) override {
    if (!record.InUse()) return;
    if (FileRecordHeaderView(record.Header()).base_reference() != 0) {
      MarkAttributeRuns(v_.records.cluster_count(), record, used_, MarkUsedClusters);
      return;
    }
    if (n >= kSystemRecords) {
      emptied_.clear();
      const uint32_t dropped = DropRemovedNames(v_.records, record, kept_, emptied_);
      for (uint32_t e : emptied_) mft_bitmap_.Set(e, false);
      if (dropped != 0) {
        MutableFileRecordHeaderView h(record.Header());
        const uint16_t links = h.link_count();
        h.set_link_count(static_cast<uint16_t>(links > dropped ? links - dropped : 1));
        record.Save(nullptr);
      }
    }
    if (FileRecordHeaderView(record.Header()).is_directory() || removal_.IsExtensionIndexFile(n)) {
      AttrListContext view(record);
      removal_.RewriteIndexes(view);
    }
    MarkAttributeRuns(v_.records.cluster_count(), record, used_, MarkUsedClusters);
    v_.progress.UpdateProgress();
  }

 private:
  NtfsRemovalVolume& v_;
  NtfsFileRemoval& removal_;
  Bitmap& mft_bitmap_;
  Bitmap& used_;
  Kept& kept_;
  std::vector<uint32_t> emptied_;
};

// Empties $LogFile: every cluster of its unnamed $DATA, extent by extent in
// VCN order, becomes 0xFF. CorruptFileRecord for a resident or missing
// $DATA, CorruptRunList for a sparse run.
void EmptyLogFile(NtfsRecordStore& p, FSProcessor& progress) {
  FileRecord log(p, false);
  log.Load(kRecordLogFile, nullptr);
  AttrListContext context(log);
  const uint32_t spc = p.sectors_per_cluster(), s = p.sector_size();
  const uint32_t piece = std::max<uint32_t>(GetMaxIoBufferSize() / (spc * s), 1);
  AlignedBuffer ones(size_t{piece} * spc * s, s);
  std::memset(ones.Get(), 0xFF, ones.Size());
  uint64_t vcn = 0;
  bool any = false;
  for (;;) {
    const std::optional<MutableAttributeView> attr = context.FindAttr(kAttrData, static_cast<uint32_t>(vcn));
    if (!attr) break;
    const AttributeView a = *attr;
    if (!a.non_resident()) throw CorruptFileRecord(30, kSiteFile);
    any = true;
    Runlist runs(p.cluster_count(), a);
    uint32_t lcn = 0, length = 0;
    while (runs.Next(lcn, length)) {
      if (lcn == kNone) throw CorruptRunList(31, kSiteFile);
      for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(piece, length - done);
        p.WriteSectors((uint64_t{lcn} + done) * spc, n * spc, ones.Get());
        done += n;
      }
    }
    progress.UpdateProgress();
    // NOTE: every extent must advance the VCN, so the walk ends.
    const uint64_t next = a.highest_vcn() + 1;
    if (next <= vcn || next > 0xFFFFFFFFull) break;
    vcn = next;
  }
  if (!any) throw CorruptFileRecord(32, kSiteFile);
}

}  // namespace

void NtfsFileRemoval::RewriteIndexes(AttrListContext& view) {
  FileRecord* holder = nullptr;
  const std::optional<MutableAttributeView> root = view.FindAttr(&holder, kAttrIndexRoot, 0, kI30, 4);
  if (root && CheckIndexRoot(*root, records_.sector_size(), records_.sectors_per_cluster()) == 0) {
    FileRecord& record = holder != nullptr ? *holder : view.Base();
    if (PruneIndexRoot(record, *root)) record.Save(nullptr);
  } else {
    RewriteIndex(view, kI30, 4, FileNameIndexKey);
  }
  if (view.BaseNumber() == objid_record_) RewriteIndex(view, kO, 2, ObjectIdIndexKey);
  if (view.BaseNumber() == reparse_record_) RewriteIndex(view, kR, 2, ReparseIndexKey);
}

bool NtfsFileRemoval::PruneIndexRoot(FileRecord& record, MutableAttributeView a) {
  // The checked root: entries lie within the bytes in use, the last one ends the node.
  if (CheckIndexRoot(a, records_.sector_size(), records_.sectors_per_cluster()) != 0) return false;
  uint8_t* attr = a.data();
  uint8_t* header = a.value() + IndexRootView::kNodeHeaderOffset;
  const uint32_t end = a.length();
  uint32_t removed = 0;
  uint8_t* p = header + IndexNodeHeaderView(header).first_entry_offset();
  for (;;) {
    const IndexEntryView e(p);
    if ((e.flags() & kEntryLast) != 0) break;
    const uint32_t length = e.length(), key_length = e.key_length();
    if (key_length < 66 || length < 16u + key_length || length % 8 != 0) Corrupt(10);
    const uint8_t* key = p + 16;
    if (key_length < 2u * (key[64] + 33u)) Corrupt(11);
    const uint32_t r = FileReference(e.reference()).low();
    if (r >= records_.record_count()) Corrupt(12);
    if (Selected(r)) {
      p += length;
      continue;
    }
    removed += length;
    const uint32_t at = static_cast<uint32_t>(p - attr);
    std::memmove(p, p + length, end - removed - at);
  }
  if (removed == 0) return false;
  a.set_value_length(a.value_length() - removed);
  PutLe32(header + 4, IndexNodeHeaderView(header).bytes_in_use() - removed);
  PutLe32(header + 8, IndexNodeHeaderView(header).bytes_allocated() - removed);
  record.ResizeAttr(a, end - removed);
  return true;
}

void NtfsFileRemoval::EstimateIndexCleanup(const NtfsRecordStore& records, AttrListContext& view,
                                           const uint8_t* name, uint32_t name_length, Work& work) {
  const std::optional<MutableAttributeView> root = view.FindAttr(kAttrIndexRoot, 0, name, name_length);
  if (!root) return;
  const uint32_t s = records.sector_size(), r = records.geometry().sectors_per_record;
  const bool i30 = name_length == 4 && std::memcmp(name, kI30, 8) == 0;
  if (CheckIndexRoot(*root, records.sector_size(), records.sectors_per_cluster()) == 0) {
    // The root is pruned during the walk; its record is written there.
    if (!i30) work[0] += r;
    return;
  }
  work[0] += r;
  const uint32_t block = IndexRootView(root->value()).block_size();
  const std::optional<MutableAttributeView> allocation = view.FindAttr(kAttrIndexAllocation, 0, name, name_length);
  if (!allocation) Corrupt(20);
  const AttributeView al = *allocation;
  if (!al.non_resident() || al.flags() != 0 || al.data_size() == 0 || al.data_size() % block != 0) Corrupt(21);
  // NOTE: the index check bounded the allocation by the volume.
  if (al.data_size() / block > 0xFFFFFFFFull) Corrupt(22);
  const uint32_t blocks = static_cast<uint32_t>(al.data_size() / block);
  const std::optional<MutableAttributeView> bitmap_attr = view.FindAttr(kAttrBitmap, 0, name, name_length);
  if (!bitmap_attr) Corrupt(23);
  if (!bitmap_attr->non_resident()) {
    work[0] += r;
  } else {
    const uint32_t sectors = static_cast<uint32_t>((uint64_t{blocks} + 8ull * s - 1) / (8ull * s));
    work[0] += sectors;
    for (uint32_t k = 1; k < 8; ++k) work[k] += (1u << (k - 1)) & (0u - sectors);
  }
  Bitmap in_use;
  ReadAttributeBitmap(records, in_use, blocks, true, view, kAttrBitmap, name, name_length, kCorruptIndexCode);
  const uint32_t used = in_use.CountSet(0, blocks);
  if (used == 0) Corrupt(24);
  work[0] += uint64_t{block / s} * used;
}

void NtfsFileRemoval::EstimateRecordCleanup(const NtfsRecordStore& records, AttrListContext& view,
                                            uint32_t objid_record, uint32_t reparse_record, Work& work) {
  EstimateIndexCleanup(records, view, kI30, 4, work);
  if (view.BaseNumber() == objid_record) EstimateIndexCleanup(records, view, kO, 2, work);
  if (view.BaseNumber() == reparse_record) EstimateIndexCleanup(records, view, kR, 2, work);
}

NtfsFileRemoval::NtfsFileRemoval(const NtfsRemovalVolume& volume)
    : v_(volume),
      records_(volume.records),
      objid_record_(volume.objid_record),
      reparse_record_(volume.reparse_record) {}

bool NtfsFileRemoval::Selected(uint32_t r) const {
  const Bitmap& selected = v_.selection.selected();
  return r < kSystemRecords || (r < selected.End() && selected.Test(r));
}

void NtfsFileRemoval::Run(Bitmap& mft_bitmap) {
  if (!v_.selection.active()) ThrowInternalError(1, kSiteFile, "Internal error: no file filter for the removal");
  records_.LoadMftBitmap(mft_bitmap);
  const uint32_t record_count = records_.record_count(), block_count = records_.cluster_count();
  Bitmap volume;
  {
    FileRecord bitmap(records_, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    ReadAttributeBitmap(records_, volume, block_count, false, context, kAttrData, nullptr, 0, kCorruptBlockBitmapCode);
  }
  // 0. The kept set.
  Bitmap keep(record_count);
  for (uint32_t r = 0; r < record_count; ++r)
    if (r < kSystemRecords || v_.selection.selected().Test(r)) keep.Set(r, true);
  // The read-only passes walk the records in use past the system records.
  Bitmap user_records(mft_bitmap);
  user_records.MarkRange(0, std::min(kSystemRecords, record_count), false);
  {
    ExtendChildren children(keep);
    MftVisitor* visitors[] = {&children};
    MftWalk(records_).Run(user_records, visitors, 1);
    if (children.objid_record() != 0) objid_record_ = children.objid_record();
    if (children.reparse_record() != 0) reparse_record_ = children.reparse_record();
  }
  v_.selection.Swap(keep);
  const Bitmap& selected = v_.selection.selected();
  auto kept = [&](uint32_t r) { return r < record_count && selected.Test(r) && mft_bitmap.Test(r); };
  {
    for (uint32_t n = user_records.FindNextSet(0, record_count); n != kBitNotFound;
         n = user_records.FindNextSet(n + 1, record_count))
      if (!selected.Test(n)) user_records.Set(n, false);
    KeptNameCheck check(kept);
    MftVisitor* visitors[] = {&check};
    MftWalk(records_).Run(user_records, visitors, 1);
  }
  // NOTE: the passes that write read one record at a time: a batch read
  // ahead would hold images an earlier record's change made stale.
  MftWalk writing_walk(records_, MftWalk::Reads::kOneAtATime);
  // The log describes the volume as it was: it goes before the first change.
  EmptyLogFile(records_, v_.progress);
  // 1. Removed files (past the system records).
  {
    Bitmap candidates(mft_bitmap);
    candidates.MarkRange(0, std::min(kSystemRecords, record_count), false);
    RemovedRecordFreer freer(v_, mft_bitmap);
    MftVisitor* visitors[] = {&freer};
    writing_walk.Run(candidates, visitors, 1);
  }
  // 2-3. Kept files and directories; $Bitmap is rebuilt from the clusters
  // of every record that stays. The middle cluster keeps its mark when it
  // holds the backup boot sector (or nothing else claims it).
  Bitmap used(block_count);
  const uint32_t middle = block_count / 2;
  const bool keep_middle = records_.geometry().middle_backup || (middle < block_count && volume.Test(middle));
  {
    // The walk follows the MFT bitmap as the pass changes it: an extension
    // record freed on the way is not handed out.
    KeptRecordRewrite<decltype(kept)> rewrite(v_, *this, mft_bitmap, used, kept);
    MftVisitor* visitors[] = {&rewrite};
    writing_walk.Run(mft_bitmap, visitors, 1);
  }
  if (keep_middle && middle < block_count) {
    if (used.Test(middle) && records_.geometry().middle_backup) throw CorruptRunList(35, kSiteFile);
    used.Set(middle, true);
  }
  // 4. Both bitmaps.
  {
    FileRecord mft(records_, false);
    mft.Load(kRecordMft, nullptr);
    AttrListContext context(mft);
    WriteBitmapAttribute(context, kAttrBitmap, nullptr, 0, mft_bitmap, kCorruptMFTBitmapCode);
  }
  {
    FileRecord bitmap(records_, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    WriteBitmapAttribute(context, kAttrData, nullptr, 0, used, kCorruptBlockBitmapCode);
  }
  v_.progress.UpdateProgress();
}

void NTFSProcessor::RemoveUnselectedFiles() {
  // The records first, unless the filter's listing loaded them; a volume
  // without a filter is refused by Run before anything is read.
  if (selection_.active() && records_.runlist().Count() == 0) LoadMFT();
  NtfsFileRemoval({records_, selection_, tally_.objid_record, tally_.reparse_record, *this}).Run(mft_bitmap_);
}

}  // namespace resizer
