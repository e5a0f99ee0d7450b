// NTFS removal of unselected files: records and clusters of the files left out are freed, kept files lose the names whose directory went, and every kept directory's index is rewritten.
//
// Order of the work on the volume:
//   0. the kept set: the selection, records 0 to 15 and the files of the
//      extension directory ($Extend); a kept file whose every name lies in a
//      removed directory refuses the removal (InvalidFileReference) before
//      anything is written;
//   1. each record of a removed file (base and extension records) is marked
//      free with a new sequence number and its clusters leave $Bitmap;
//   2. each kept file drops the $FILE_NAME attributes of its base record whose
//      parent is removed and lowers its link count by as many;
//   3. each kept directory's $I30 (and $O / $R of the object-id and
//      reparse-point files) is rewritten without the removed files;
//   4. the MFT bitmap and $Bitmap are written.
// Names held in extension records (files with very many names) are left as
// they are.
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_index_rewrite.h"
#include "fs/ntfs/ntfs_index_traversal.h"
#include "fs/ntfs/ntfs_processor.h"

#include <cstring>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x6010000E;
const uint8_t kI30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
const uint8_t kO[] = {'$', 0, 'O', 0};
const uint8_t kR[] = {'$', 0, 'R', 0};

// Calls f(attr) for each resident $FILE_NAME of a base record.
template <class F>
void ForEachName(FileRecord& record, F&& f) {
  for (uint8_t* attr = record.Atributes(); Le32(attr) != kAttrEnd; attr += Le32(attr + 4)) {
    const AttributeView a(attr);
    if (a.type() == kAttrFileName && !a.non_resident() && a.value_length() >= 66) f(attr);
  }
}

}  // namespace

void NTFSProcessor::RewriteIndexes(AttrListContext& view) {
  RewriteIndex(view, kI30, 4, FileNameIndexKey);
  if (view.BaseNumber() == objid_record_) RewriteIndex(view, kO, 2, ObjectIdIndexKey);
  if (view.BaseNumber() == reparse_record_) RewriteIndex(view, kR, 2, ReparseIndexKey);
}

void NTFSProcessor::RemoveUnselectedFiles() {
  if (!file_filter_) ThrowInternalError(1, kSiteFile, "Internal error: no file filter for the removal");
  if (mft_runlist_.Count() == 0) LoadMFT();
  LoadMFTBitmap();
  Bitmap volume;
  {
    FileRecord bitmap(*this, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    ReadAttributeBitmap(volume, block_count_, false, context, kAttrData, nullptr, 0, kCorruptBlockBitmapCode);
  }
  // 0. The kept set.
  Bitmap keep(record_count_);
  for (uint32_t r = 0; r < record_count_; ++r)
    if (r < kSystemRecords || selected_records_.Test(r)) keep.Set(r, true);
  FileRecord record(*this, false);
  for (uint32_t n = mft_bitmap_.FindNextSet(kSystemRecords, record_count_); n != kBitNotFound;
       n = mft_bitmap_.FindNextSet(n + 1, record_count_)) {
    record.Load(n, nullptr);
    if (!record.InUse() || FileRecordHeaderView(record.Header()).base_reference() != 0) continue;
    ForEachName(record, [&](const uint8_t* attr) {
      const uint8_t* v = AttributeView(attr).value();
      if (FileReference(Le64(v)).low() != kRecordExtend) return;
      keep.Set(n, true);
      if (NameEquals(v + 66, v[64], "$ObjId")) objid_record_ = n;
      if (NameEquals(v + 66, v[64], "$Reparse")) reparse_record_ = n;
    });
  }
  keep.Swap(selected_records_);
  auto kept = [&](uint32_t r) { return r < record_count_ && selected_records_.Test(r) && mft_bitmap_.Test(r); };
  for (uint32_t n = selected_records_.FindNextSet(kSystemRecords, record_count_); n != kBitNotFound;
       n = selected_records_.FindNextSet(n + 1, record_count_)) {
    if (!mft_bitmap_.Test(n)) continue;
    record.Load(n, nullptr);
    if (!record.InUse() || FileRecordHeaderView(record.Header()).base_reference() != 0) continue;
    bool named = false, any = false;
    ForEachName(record, [&](const uint8_t* attr) {
      any = true;
      named = named || kept(FileReference(Le64(AttributeView(attr).value())).low());
    });
    if (any && !named) throw InvalidFileReference(2, kSiteFile);
  }
  // 1. Removed files.
  for (uint32_t n = mft_bitmap_.FindNextSet(kSystemRecords, record_count_); n != kBitNotFound;
       n = mft_bitmap_.FindNextSet(n + 1, record_count_)) {
    record.Load(n, nullptr);
    if (!record.InUse() || !FilteredOut(record.BaseRecord())) continue;
    for (const uint8_t* attr = record.Atributes(); Le32(attr) != kAttrEnd; attr += Le32(attr + 4)) {
      if (!AttributeView(attr).non_resident()) continue;
      Runlist runs(*this, attr);
      uint32_t lcn = 0, length = 0;
      while (runs.Next(lcn, length))
        if (lcn != kNone) volume.MarkRange(lcn, lcn + length, false);
    }
    MutableFileRecordHeaderView h(record.Header());
    h.set_flags(static_cast<uint16_t>(h.flags() & ~(kRecordInUse | kRecordDirectory)));
    uint16_t sequence = static_cast<uint16_t>(h.sequence_number() + 1);
    if (sequence == 0) sequence = 1;
    h.set_sequence_number(sequence);
    record.Save(nullptr);
    mft_bitmap_.Set(n, false);
  }
  // 2-3. Kept files and directories.
  for (uint32_t n = mft_bitmap_.FindNextSet(kRecordRoot, record_count_); n != kBitNotFound;
       n = mft_bitmap_.FindNextSet(n + 1, record_count_)) {
    record.Load(n, nullptr);
    if (!record.InUse() || FileRecordHeaderView(record.Header()).base_reference() != 0) continue;
    if (n >= kSystemRecords) {
      uint32_t dropped = 0;
      for (uint8_t* attr = record.Atributes(); Le32(attr) != kAttrEnd;) {
        const AttributeView a(attr);
        if (a.type() == kAttrFileName && !a.non_resident() && a.value_length() >= 66 &&
            !kept(FileReference(Le64(a.value())).low())) {
          // The attribute goes: the rest of the record moves down over it.
          MutableFileRecordHeaderView h(record.Header());
          const uint32_t length = a.length(), offset = static_cast<uint32_t>(attr - record.Header());
          std::memmove(attr, attr + length, h.bytes_in_use() - offset - length);
          h.set_bytes_in_use(h.bytes_in_use() - length);
          std::memset(record.Header() + h.bytes_in_use(), 0, length);
          ++dropped;
          continue;
        }
        attr += a.length();
      }
      if (dropped != 0) {
        const uint16_t links = Le16(record.Header() + 18);
        PutLe16(record.Header() + 18, static_cast<uint16_t>(links > dropped ? links - dropped : 1));
        record.Save(nullptr);
      }
    }
    if (FileRecordHeaderView(record.Header()).is_directory() || n == objid_record_ || n == reparse_record_) {
      AttrListContext view(record);
      RewriteIndexes(view);
    }
  }
  // 4. Both bitmaps.
  {
    FileRecord mft(*this, false);
    mft.Load(kRecordMft, nullptr);
    AttrListContext context(mft);
    WriteBitmapAttribute(context, kAttrBitmap, nullptr, 0, mft_bitmap_, kCorruptMFTBitmapCode);
  }
  {
    FileRecord bitmap(*this, false);
    bitmap.Load(kRecordBitmap, nullptr);
    AttrListContext context(bitmap);
    WriteBitmapAttribute(context, kAttrData, nullptr, 0, volume, kCorruptBlockBitmapCode);
  }
}

}  // namespace resizer
