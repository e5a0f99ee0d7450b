// NTFS FILE records: one record image with its checks, attribute lookup and resizing, and a base record seen together with its attribute list.
#pragma once

#include "engine/buffers.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>
#include <optional>

namespace resizer {

class NtfsRecordStore;

// ---------------------------------------------------------------------------
// FileRecord
//
// One MFT record image in a sector-aligned buffer of the volume's record
// size, read through the record store's const interface; a record made over
// a writable store may also be saved to the volume. Load checks the magic, the allocated size, the update sequence and,
// for a record in use, the header and every attribute header, so that every
// accessor after it walks bounded data. States: 0 not loaded, 1 loaded (a
// record not in use counts as loaded). An expandable record may grow past
// its allocated size in memory and cannot be saved in that state.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FileRecord {
 public:
  // A record that reads through `records` and is saved only into buffers.
  FileRecord(const NtfsRecordStore& records, bool expandable) : FileRecord(records, nullptr, expandable) {}
  // A record that may also be saved to the volume through `records`.
  FileRecord(NtfsRecordStore& records, bool expandable) : FileRecord(records, &records, expandable) {}
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

  // Loads record `number` from the volume (source null) or from a buffer of
  // one record; nothing when that record is already loaded.
  // NoFileRecordMagic for a missing magic or a failed fix-up
  // of a record not in use; CorruptFileRecord for any other inconsistency.
  void Load(uint32_t number, const uint8_t* source);
  // Writes the record (destination null: through the writable record store,
  // which also updates $MFTMirr; "Internal error: attempt to save a read-only
  // record" over a const store) or its patched image into `destination`.
  void Save(uint8_t* destination);
  // An empty record (end marker only) from `template_header` or a fresh
  // header; returns the end marker, where attributes go.
  uint8_t* Create(uint32_t number, const uint8_t* template_header);

  // "Internal error: attempt to read non-initialized file record" unless loaded.
  uint8_t* Header() const;
  uint32_t Number() const;
  const NtfsRecordStore& Records() const { return records_; }
  bool Loaded() const { return state_ == 1; }
  bool InUse() const { return ntfs::FileRecordHeaderView(Header()).in_use(); }
  ntfs::FileReference Reference() const;
  // InvalidFileReference unless `reference` names this record, in use, with its sequence number.
  void CheckReference(ntfs::FileReference reference) const;
  // The base record's number (the own number for a base record).
  uint32_t BaseRecord() const;
  // The first attribute of a record in use.
  uint8_t* Atributes() const;
  // Every attribute of a record in use, in record order (Load checked the chain).
  ntfs::AttributeRange EachAttribute() const { return ntfs::AttributeRange(Atributes()); }
  // The first attribute of `type` with that 32-bit lowest VCN and name; none when absent.
  std::optional<ntfs::MutableAttributeView> FindAttr(uint32_t type, uint32_t lowest_vcn, const uint8_t* name,
                                                     uint32_t name_length) const;
  // The attribute an attribute-list entry names; none when absent.
  std::optional<ntfs::MutableAttributeView> FindAttrByEntry(const uint8_t* entry) const;
  // Gives `attr` a new length (rounded up to 8); returns the attribute, which
  // moves when an expandable record's buffer grows.
  // FullCopyingRequired when a non-expandable record would overflow.
  ntfs::MutableAttributeView ResizeAttr(ntfs::MutableAttributeView attr, uint32_t new_length) {
    return ntfs::MutableAttributeView(MakeRoom(attr.data(), new_length, false));
  }
  // Room for a new attribute of `length` bytes at `position` (zeroed but for
  // its length field); returns the position, which moves as ResizeAttr's does.
  uint8_t* InsertAttr(uint8_t* position, uint32_t length) { return MakeRoom(position, length, true); }
  // True when the record has clusters or indexes the control walk must visit.
  bool HasAllocation() const;

 private:
  friend class AttrListContext;  // its extension record saves as its base does
  FileRecord(const NtfsRecordStore& records, NtfsRecordStore* writable, bool expandable);
  uint32_t RecordBytes() const;
  void Check();
  uint8_t* MakeRoom(uint8_t* attr, uint32_t new_length, bool insert);

  const NtfsRecordStore& records_;
  NtfsRecordStore* writable_;  // null: saved into buffers only
  uint32_t number_ = 0;
  AlignedBuffer buffer_;
  uint8_t state_ = 0;
  bool expandable_;
};

// ---------------------------------------------------------------------------
// AttrListContext
//
// A base record seen together with its attribute list. A non-resident list
// is read whole (at most 256 KiB, its runs checked to cover it before the
// buffer is allocated). Every entry is checked before use. Extension records
// are loaded on demand into the context's own record.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class AttrListContext {
 public:
  // InvalidFileReference unless `base` is a loaded base record in use;
  // CorruptAttributeList for a bad list.
  explicit AttrListContext(FileRecord& base);
  AttrListContext(const AttrListContext&) = delete;
  AttrListContext& operator=(const AttrListContext&) = delete;

  const uint8_t* FindEntry(uint32_t type, uint32_t lowest_vcn, const uint8_t* name, uint32_t name_length) const;
  // The attribute of an entry, from the base or the loaded extension record
  // (`holder`, when not null, gets that record); CorruptAttributeList when
  // the record does not hold it.
  ntfs::MutableAttributeView GetAttribute(const uint8_t* entry, FileRecord** holder);
  // The attribute through the list (or the base record when there is none);
  // none when absent.
  std::optional<ntfs::MutableAttributeView> FindAttr(FileRecord** holder, uint32_t type, uint32_t lowest_vcn,
                                                     const uint8_t* name = nullptr, uint32_t name_length = 0);
  std::optional<ntfs::MutableAttributeView> FindAttr(uint32_t type, uint32_t lowest_vcn, const uint8_t* name = nullptr,
                                                     uint32_t name_length = 0) {
    return FindAttr(nullptr, type, lowest_vcn, name, name_length);
  }
  // Calls f(view, context) with the MutableAttributeView of every extent of
  // every attribute of `type`, in list order when there is a list, else in
  // record order.
  template <class F>
  void EnumAttrs(uint32_t type, F&& f);

  const uint8_t* Entries() const { return entries_; }
  uint32_t Length() const { return length_; }
  uint32_t NonResidentSectors() const { return non_resident_sectors_; }
  uint32_t BaseNumber() const { return base_.Number(); }
  FileRecord& Base() const { return base_; }

 private:
  void CheckEntries();

  FileRecord& base_;
  FileRecord extension_;
  AlignedBuffer list_;
  const uint8_t* entries_ = nullptr;
  uint32_t length_ = 0;
  uint32_t non_resident_sectors_ = 0;
};

[[noreturn]] void ThrowInvalidEnumType();

template <class F>
void AttrListContext::EnumAttrs(uint32_t type, F&& f) {
  if (type == ntfs::kAttrEnd) ThrowInvalidEnumType();
  if (entries_ != nullptr && type != ntfs::kAttrAttributeList) {
    for (uint32_t at = 0; at < length_;) {
      const uint8_t* entry = entries_ + at;
      const ntfs::AttrListEntryView e(entry);
      at += e.length();
      if (e.type() != type) continue;
      f(GetAttribute(entry, nullptr), *this);
    }
    return;
  }
  for (const ntfs::MutableAttributeView a : base_.EachAttribute())
    if (a.type() == type) f(a, *this);
}

}  // namespace resizer
