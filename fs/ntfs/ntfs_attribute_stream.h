// NTFS attribute values read extent by extent: the extents of one attribute in VCN order, its value as a bitmap and its runs.
#pragma once

#include "engine/bitmap.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>
#include <optional>

namespace resizer {

// f(view) for each extent of the attribute (type, name) of `context` in VCN
// order, each found by its lowest VCN and checked to advance; f returns
// false to stop. A resident attribute is its one extent.
template <class F>
void ForEachExtent(AttrListContext& context, uint32_t type, const uint8_t* name, uint32_t name_length, F&& f) {
  uint64_t vcn = 0;
  for (;;) {
    FileRecord* holder = nullptr;
    const std::optional<ntfs::MutableAttributeView> attr =
        context.FindAttr(&holder, type, static_cast<uint32_t>(vcn), name, name_length);
    if (!attr) return;
    const ntfs::AttributeView a = *attr;
    if (!f(a)) return;
    if (!a.non_resident()) return;
    // NOTE: every extent must advance the VCN, so the walk ends.
    const uint64_t next = a.highest_vcn() + 1;
    if (next <= vcn || next > 0xFFFFFFFFull) return;
    vcn = next;
  }
}

// Reads the attribute's value into `bitmap` of `bits` bits (a resident
// value only when `resident_allowed`; bits past the count stay clear);
// errors are a Common::Error of `code` (0x70016, 0x70018 or 0x70025) with
// its text. The clusters are read from `volume`'s own sectors.
void ReadAttributeBitmap(const NtfsRecordStore& volume, Bitmap& bitmap, uint32_t bits, bool resident_allowed,
                         AttrListContext& context, uint32_t type, const uint8_t* name, uint32_t name_length, int code);
// The attribute's runs appended to `runlist`; its data size, or 0 when it
// is resident, compressed or sparse, or its extents do not follow each other.
uint64_t CollectRuns(const NtfsRecordStore& volume, StoredRunlist& runlist, AttrListContext& context, uint32_t type,
                     const uint8_t* name, uint32_t name_length);
// CollectRuns of the unnamed attribute holding a bitmap of `bits` bits,
// sorted for reverse lookups; a Common::Error of `code` when its size or
// runs are short of the bits.
void LoadBitmapRunlist(const NtfsRecordStore& volume, StoredRunlist& runlist, AttrListContext& context, uint32_t type,
                       uint32_t bits, int code);

}  // namespace resizer
