// NTFS FILE records: load and check, save, create, lookup, attribute resizing, and the attribute-list context.
#include "fs/ntfs/file_record.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_runlist.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

// Keeps one NTFS FILE record at a time in a sector-aligned buffer, with its update sequence
// undone, and lets callers find and resize attributes in place. Load or Create must come first,
// since the accessors go through Header, which refuses a buffer whose state is not 1. Save patches
// the image, stores it and undoes the patch again. MakeRoom may move the buffer, so attribute
// pointers taken before it go stale. The attribute-list context builds on a base record and
// follows list entries to extension records, which share a single second buffer.
constexpr unsigned kSiteFile = 0x60100003;

// The same, naming the record and what is wrong with it.
[[noreturn]] void CorruptAt(unsigned site, uint32_t number, const char* what) {
  ThrowAt<CorruptFileRecord>(site, kSiteFile, "FILE record " + std::to_string(number) + ", " + what);
}
[[noreturn]] void BadList(unsigned site) { throw CorruptAttributeList(site, kSiteFile); }

}  // namespace

void ThrowInvalidEnumType() { ThrowInternalError(1, kSiteFile, "Internal error: invalid attribute type in EnumAttrs"); }

// ---- FileRecord ----

FileRecord::FileRecord(const NtfsRecordStore& records, NtfsRecordStore* writable, bool expandable)
    : records_(records), writable_(writable), expandable_(expandable) {
  buffer_.Allocate(RecordBytes(), records_.sector_size());
}

uint32_t FileRecord::RecordBytes() const { return records_.record_bytes(); }

void FileRecord::Load(uint32_t number, const uint8_t* source) {
  // A record already held is kept as it is, unsaved edits included, and `source` is ignored.
  // Otherwise the state stays 0 until the checks have passed, so that Header hands out nothing
  // after a throw.
  if (state_ == 1 && number_ == number) return;
  state_ = 0;
  const uint32_t size = RecordBytes();
  // MakeRoom may have left a larger buffer behind.
  if (buffer_.Size() != size) buffer_.Reset(size, records_.sector_size());
  if (source != nullptr)
    std::memcpy(buffer_.Get(), source, size);
  else
    records_.Read(buffer_.Get(), number);
  uint8_t* p = buffer_.Get();
  const FileRecordHeaderView h(p);
  if (!h.has_magic())
    ThrowAt<NoFileRecordMagic>(2, kSiteFile, "FILE record " + std::to_string(number) + ", no FILE signature");
  if (h.bytes_allocated() != size) CorruptAt(3, number, "wrong allocated size");
  if (!UnpatchRecord(p, kFileArrayMinimum, size)) {
    // A bad update sequence counts as a missing signature in a free record, but as corruption in
    // one that is in use.
    if (!h.in_use())
      ThrowAt<NoFileRecordMagic>(4, kSiteFile, "FILE record " + std::to_string(number) + ", bad update sequence");
    CorruptAt(5, number, "bad update sequence");
  }
  number_ = number;
  // Check names the record by number_ in its errors, so that is set first. A free record loads
  // without attribute checks; Atributes and BaseRecord refuse it later.
  if (h.in_use()) Check();
  number_ = number;
  state_ = 1;
}

// The header and attribute checks of a record in use (steps on the unpatched image).
void FileRecord::Check() {
  const uint8_t* p = buffer_.Get();
  const FileRecordHeaderView h(p);
  const uint32_t in_use = h.bytes_in_use(), first = h.first_attribute_offset();
  if (in_use > h.bytes_allocated()) CorruptAt(6, number_, "size in use above the allocated size");
  // The update sequence array must end before the first attribute, and the type field there must
  // lie within the bytes in use, or the first subtraction in the loop would wrap.
  if (uint32_t{h.usa_offset()} + 2u * h.usa_count() > first || first + 4u > in_use) CorruptAt(7, number_, "bad first attribute offset");
  uint32_t position = first, previous_type = 0;
  for (;;) {
    // r is the number of used bytes after the type field. A length of at most r leaves room for
    // the next type field: with 416 bytes in use and position 56, r is 356, and a length of 352
    // puts the next type at 408, where r is 4.
    const uint32_t r = in_use - position - 4;
    const uint32_t type = Le32(p + position);
    if (type == kAttrEnd) {
      // Up to four bytes may follow the end marker; Create leaves exactly four.
      if (r >= 5) CorruptAt(8, number_, "bad end of record");
      return;
    }
    if (r <= 23) CorruptAt(9, number_, "bad end of record");
    const uint32_t length = Le32(p + position + 4);
    // Types ascend, but equal ones may follow each other.
    if (length > r || type < previous_type) CorruptAt(10, number_, "bad attribute length or order");
    if (!CheckAttributeHeader(p + position)) CorruptAt(11, number_, "bad attribute header");
    // NOTE: CheckAttributeHeader asks for at least 24 bytes, so the walk advances
    // and the next position + 4 stays within bytes in use.
    previous_type = type;
    position += length;
  }
}

void FileRecord::Save(uint8_t* destination) {
  if (state_ != 1) ThrowInternalError(12, kSiteFile, "Internal error: attempt to save invalid record");
  uint8_t* p = buffer_.Get();
  const uint32_t size = RecordBytes();
  MutableFileRecordHeaderView h(p);
  // A record that MakeRoom has grown past its allocated size must shrink back before it can be
  // saved.
  if (h.bytes_in_use() > h.bytes_allocated() || h.bytes_allocated() != size)
    ThrowInternalError(13, kSiteFile, "Internal error: attempt to save expanded record");
  if (destination == nullptr && writable_ == nullptr)
    ThrowInternalError(40, kSiteFile, "Internal error: attempt to save a read-only record");
  state_ = 0;
  // Clears what shrunken attributes left behind the used bytes. It has to precede PatchRecord,
  // whose marks at the sector ends it would otherwise wipe out.
  std::memset(p + h.bytes_in_use(), 0, size - h.bytes_in_use());
  PatchRecord(p);
  if (destination != nullptr) {
    std::memcpy(destination, p, size);
  } else {
    try {
      writable_->Write(p, number_);
    } catch (...) {
      // Undoing the patch after a failed write makes the record in memory usable again, so the
      // caller can still read it or retry.
      if (UnpatchRecord(p, kFileArrayMinimum, size)) state_ = 1;
      throw;
    }
  }
  if (!UnpatchRecord(p, kFileArrayMinimum, size))
    ThrowInternalError(14, kSiteFile, "Internal error: failed to unpatch file record");
  state_ = 1;
}

uint8_t* FileRecord::Create(uint32_t number, const uint8_t* template_header) {
  const uint32_t size = RecordBytes();
  if (buffer_.Size() != size) buffer_.Reset(size, records_.sector_size());
  uint8_t* p = buffer_.Get();
  std::memset(p, 0, size);
  MutableFileRecordHeaderView h(p);
  uint32_t first = 0;
  if (template_header != nullptr) {
    // Everything before the template's first attribute is taken over, flags and sequence number
    // included; the record number, next attribute id and sizes are then set anew.
    first = FileRecordHeaderView(template_header).first_attribute_offset();
    if (first < 48 || first + 8u > size) ThrowInternalError(15, kSiteFile, "Internal error: invalid record template");
    std::memcpy(p, template_header, first);
    h.set_own_record_number(number);
  } else {
    const uint32_t count = size / kUpdateStride + 1;
    h.set_magic();
    h.set_usa_offset(kFileArrayMinimum);
    h.set_usa_count(static_cast<uint16_t>(count));
    h.set_flags(kRecordInUse);
    // Rounds the end of the array up to 8 bytes. With a stride of 512, a 1024-byte record has a
    // count of 3 and gets 2 x 24 = 48; a 4096-byte record has a count of 9, and 60 becomes 64.
    first = (2 * (count + 21) + 7) / 8 * 8;
    h.set_first_attribute_offset(static_cast<uint16_t>(first));
    const uint16_t sequence = static_cast<uint16_t>(number);
    // The sequence is the low 16 bits of the number, with 0 replaced: record 5 gets 5, records 0
    // and 65536 get 1.
    h.set_sequence_number(sequence == 0 ? 1 : sequence);
    PutLe16(p + kFileArrayMinimum, 1);
  }
  h.set_next_attribute_id(1);
  h.set_bytes_allocated(size);
  h.set_bytes_in_use(first + 8);
  PutLe32(p + first, kAttrEnd);
  number_ = number;
  state_ = 1;
  // Points at the end marker, the place where MakeRoom can insert the first attribute.
  return p + first;
}

uint8_t* FileRecord::Header() const {
  if (state_ != 1) ThrowInternalError(16, kSiteFile, "Internal error: attempt to read non-initialized file record");
  return buffer_.Get();
}

uint32_t FileRecord::Number() const {
  Header();
  return number_;
}

FileReference FileRecord::Reference() const {
  return FileReference(Number(), FileRecordHeaderView(Header()).sequence_number());
}

void FileRecord::CheckReference(FileReference reference) const {
  const FileRecordHeaderView h(Header());
  // NTFS changes the sequence number when a record is reused, so a mismatch exposes a stale
  // reference.
  if (reference.RecordNumber() != number_ || !h.in_use() || reference.sequence() != h.sequence_number())
    throw InvalidFileReference(17, kSiteFile);
}

uint32_t FileRecord::BaseRecord() const {
  const FileRecordHeaderView h(Header());
  if (!h.in_use()) ThrowInternalError(18, kSiteFile, "Internal error: FileRecord::BaseRecord called for unused record");
  // A zero reference marks a base record, which is its own base.
  if (h.base_reference() == 0) return number_;
  return FileReference(h.base_reference()).RecordNumber();
}

uint8_t* FileRecord::Atributes() const {
  uint8_t* p = Header();
  const FileRecordHeaderView h(p);
  if (!h.in_use()) ThrowInternalError(19, kSiteFile, "Internal error: FileRecord::Atributes called for unused record");
  return p + h.first_attribute_offset();
}

// The pieces of a split attribute share type and name and differ in their lowest VCN; 0 finds the
// first or sole piece. The view returned points into the buffer and is good until that is reloaded
// or resized.
std::optional<MutableAttributeView> FileRecord::FindAttr(uint32_t type, uint32_t lowest_vcn, const uint8_t* name,
                                                        uint32_t name_length) const {
  if (type == kAttrEnd) ThrowInternalError(20, kSiteFile, "Internal error: invalid attribute type in FileRecord::FindAttr");
  for (const MutableAttributeView a : EachAttribute()) {
    if (a.type() != type || a.lowest_vcn() != lowest_vcn) continue;
    if (CompareNames(a.name(), a.name_length(), name, name_length)) return a;
  }
  return std::nullopt;
}

std::optional<MutableAttributeView> FileRecord::FindAttrByEntry(const uint8_t* entry) const {
  const AttrListEntryView e(entry);
  // The entry must refer to this very record, with a matching sequence number, before its
  // attribute id means anything here.
  CheckReference(FileReference(e.reference()));
  if (e.type() == kAttrEnd) BadList(21);
  for (const MutableAttributeView a : EachAttribute()) {
    if (a.type() == e.type() && a.attribute_id() == e.attribute_id() && a.lowest_vcn() == e.lowest_vcn() &&
        CompareNames(a.name(), a.name_length(), e.name(), e.name_length()))
      return a;
  }
  return std::nullopt;
}

// Resizes the attribute at `attr`, or with `insert` opens a gap before it, and moves the rest of
// the record along. Lengths round up to 8: from 96 bytes, 90 changes nothing, 100 gives 104 and 80
// moves the tail down by 16. Callers must go on with the returned pointer.
uint8_t* FileRecord::MakeRoom(uint8_t* attr, uint32_t new_length, bool insert) {
  uint8_t* p = Header();
  const uint32_t old = insert ? 0 : AttributeView(attr).length();
  const uint32_t rounded = (new_length + 7) / 8 * 8;
  const int64_t delta = int64_t{rounded} - old;
  if (delta >= 0 && new_length <= old) return attr;
  MutableFileRecordHeaderView h(p);
  const uint32_t in_use = h.bytes_in_use();
  // Taken before any reallocation, since `attr` points into the old buffer.
  size_t offset = static_cast<size_t>(attr - p);
  if (delta > 0 && in_use + delta > h.bytes_allocated()) {
    if (!expandable_) throw FullCopyingRequired(22, kSiteFile);
    if (static_cast<size_t>(in_use + delta) > buffer_.Size()) {
      // Doubling spares a copy at each further growth. The header's allocated size stays as it
      // was, which is how Save recognizes an expanded record.
      AlignedBuffer bigger((in_use + delta) * 2, records_.sector_size());
      std::memcpy(bigger.Get(), p, buffer_.Size());
      buffer_.Swap(bigger);
      p = buffer_.Get();
      attr = p + offset;
    }
  }
  uint8_t* tail = attr + old;
  const size_t tail_bytes = in_use - (offset + old);
  std::memmove(tail + delta, tail, tail_bytes);
  // New bytes are zeroed, so an inserted attribute has just its length set below, and the caller
  // must fill in the type and the rest.
  if (delta > 0) std::memset(tail, 0, static_cast<size_t>(delta));
  // Uses a fresh view because `h` still refers to the buffer from before a swap.
  MutableFileRecordHeaderView(p).set_bytes_in_use(static_cast<uint32_t>(in_use + delta));
  PutLe32(attr + 4, rounded);
  return attr;
}

bool FileRecord::HasAllocation() const {
  const uint32_t base = BaseRecord();
  // An index root or attribute list counts even when it is resident. A file name counts in the
  // records of the log file and the bitmap, extension records included, because the test is on the
  // base record's number.
  for (const AttributeView a : EachAttribute()) {
    if (a.non_resident() || a.type() == kAttrIndexRoot || a.is_attribute_list()) return true;
    if (a.type() == kAttrFileName && (base == kRecordLogFile || base == kRecordBitmap)) return true;
  }
  return false;
}

// ---- AttrListContext ----

AttrListContext::AttrListContext(FileRecord& base)
    : base_(base), extension_(base.records_, base.writable_, false) {
  const FileRecordHeaderView h(base_.Header());
  if (!h.in_use() || h.base_reference() != 0) throw InvalidFileReference(23, kSiteFile);
  const std::optional<MutableAttributeView> list = base_.FindAttr(kAttrAttributeList, 0, nullptr, 0);
  if (!list) return;
  const AttributeView a = *list;
  if (!a.non_resident()) {
    // A resident list is used in place, so these entries are valid only while the base record's
    // buffer is neither reloaded nor shifted.
    entries_ = a.value();
    length_ = a.value_length();
  } else {
    const NtfsRecordStore& p = base_.Records().Served();
    // NOTE: the list size is bounded by the format's limit before anything is
    // allocated, and the runs must cover it.
    if (a.flags() != 0 || a.data_size() == 0 || a.data_size() > kMaxAttributeListBytes) BadList(24);
    const uint32_t size = static_cast<uint32_t>(a.data_size());
    const uint32_t sector = p.sector_size(), spc = p.sectors_per_cluster();
    const uint32_t sectors = (size + sector - 1) / sector;
    struct Piece {
      uint64_t first;
      uint32_t count;
    };
    // The runs are collected first, so nothing is read until they are known to cover the whole
    // list.
    std::vector<Piece> pieces;
    uint32_t covered = 0;
    Runlist runs(p.cluster_count(), a);
    uint32_t lcn = 0, length = 0;
    while (covered < sectors && runs.Next(lcn, length)) {
      if (lcn == kNone) BadList(25);
      const uint64_t run_sectors = uint64_t{length} * spc;
      // The last run is cut to what the list needs: with 3 sectors missing, a run of 8 contributes
      // 3.
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(run_sectors, sectors - covered));
      pieces.push_back({uint64_t{lcn} * spc, take});
      covered += take;
    }
    if (covered < sectors) BadList(26);
    list_.Allocate(size_t{sectors} * sector, sector);
    uint8_t* out = list_.Get();
    for (const Piece& piece : pieces) {
      p.ReadSectors(piece.first, piece.count, out);
      out += size_t{piece.count} * sector;
    }
    entries_ = list_.Get();
    // The exact byte size, not the sector total, so the slack of the last sector is never parsed
    // as entries.
    length_ = size;
  }
  // Must run before the loop below and FindEntry, which advance by entry lengths without checking
  // them.
  CheckEntries();
  if (a.non_resident()) {
    const uint32_t sector = base_.Records().Served().sector_size();
    // One entry with a nonzero lowest VCN, a later piece of a split attribute, is enough to record
    // the list's size in sectors.
    for (uint32_t at = 0; at < length_; at += AttrListEntryView(entries_ + at).length())
      if (AttrListEntryView(entries_ + at).lowest_vcn() != 0) {
        non_resident_sectors_ = (length_ + sector - 1) / sector;
        break;
      }
  }
}

void AttrListContext::CheckEntries() {
  const uint32_t records = base_.Records().record_count();
  uint32_t remaining = length_, previous_type = 0;
  for (const uint8_t* p = entries_; remaining != 0;) {
    if (remaining < AttrListEntryView::kHeader) BadList(27);
    const AttrListEntryView e(p);
    // The length covers the name and the name starts after the fixed header, so each step moves
    // forward and stays inside the list.
    if (e.length() > remaining || e.name_offset() < AttrListEntryView::kHeader ||
        e.length() < uint32_t{e.name_offset()} + 2u * e.name_length() || e.type() < previous_type)
      BadList(28);
    const FileReference reference(e.reference());
    if (reference.high() != 0 || reference.low() >= records) BadList(29);
    // References to the base record can be verified at once; those to extensions are verified when
    // GetAttribute loads them.
    if (reference.low() == base_.Number()) {
      try {
        base_.CheckReference(reference);
      } catch (const InvalidFileReference&) {
        BadList(30);
      }
    }
    previous_type = e.type();
    remaining -= e.length();
    p += e.length();
  }
}

const uint8_t* AttrListContext::FindEntry(uint32_t type, uint32_t lowest_vcn, const uint8_t* name,
                                          uint32_t name_length) const {
  for (uint32_t at = 0; at < length_;) {
    const uint8_t* entry = entries_ + at;
    const AttrListEntryView e(entry);
    at += e.length();
    if (e.type() == type && e.lowest_vcn() == lowest_vcn && CompareNames(e.name(), e.name_length(), name, name_length))
      return entry;
  }
  return nullptr;
}

// Extensions share one buffer, so fetching from a second one replaces the first: its views go
// stale and unsaved edits are lost. Entries that name the base use the caller's own record, so
// edits there are seen at once.
MutableAttributeView AttrListContext::GetAttribute(const uint8_t* entry, FileRecord** holder) {
  const FileReference reference(AttrListEntryView(entry).reference());
  FileRecord* record = &base_;
  if (reference.RecordNumber() != base_.Number()) {
    record = &extension_;
    extension_.Load(reference.RecordNumber(), nullptr);
    // An extension must name this base record; a base record never serves as another's extension.
    if (!extension_.InUse() || FileReference(FileRecordHeaderView(extension_.Header()).base_reference()).low() !=
                                   base_.Number())
      BadList(31);
  }
  const std::optional<MutableAttributeView> attr = record->FindAttrByEntry(entry);
  if (!attr) BadList(32);
  if (holder != nullptr) *holder = record;
  return *attr;
}

std::optional<MutableAttributeView> AttrListContext::FindAttr(FileRecord** holder, uint32_t type, uint32_t lowest_vcn,
                                                              const uint8_t* name, uint32_t name_length) {
  // A null entries_ means there is no list, and the base record is searched directly. The unnamed
  // attribute list is also sought there, not among its own entries. When a list exists but has no
  // matching entry, `holder` is left untouched.
  if (entries_ != nullptr && !(type == kAttrAttributeList && name_length == 0)) {
    const uint8_t* entry = FindEntry(type, lowest_vcn, name, name_length);
    if (entry == nullptr) return std::nullopt;
    return GetAttribute(entry, holder);
  }
  if (holder != nullptr) *holder = &base_;
  return base_.FindAttr(type, lowest_vcn, name, name_length);
}

}  // namespace resizer
