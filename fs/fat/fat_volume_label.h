// FatVolumeLabel: a FAT volume's label as the boot sector and the root's label entry store it (11 bytes, blank-padded),
// its UTF-16 form, the label a copy's root carries, and the stamp of a new label entry.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/partition_information.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatVolumeLabel
//
// The 8-bit label field of one volume. Every setter also writes the label's
// UTF-16 form into the label area it is bound to (kLabelAreaUnits units,
// zero-padded: the processor's label area, which must outlive it). Not
// copied; used by one thread.
// ---------------------------------------------------------------------------
class FatVolumeLabel {
 public:
  explicit FatVolumeLabel(uint16_t* wide) : wide_(wide) { Blank(); }
  FatVolumeLabel(const FatVolumeLabel&) = delete;
  FatVolumeLabel& operator=(const FatVolumeLabel&) = delete;

  // The 11-byte field (blanks as spaces).
  const uint8_t* field() const { return label8_.data(); }
  bool blank() const;
  // The label field of a boot sector: the label, or "NO NAME    " when blank.
  const uint8_t* BootSectorField() const;

  // A field as a boot sector or a root label entry holds it (kept as is; an
  // E5 escape in the first byte reads as E5 in the UTF-16 form).
  void SetFromField(const uint8_t* field11);
  // Another volume's field as it is (its UTF-16 form taken by the caller).
  void CopyField(const uint8_t* field11) { std::copy(field11, field11 + 11, label8_.begin()); }
  // An 8-bit label: NUL bytes become spaces.
  void Set(const uint8_t* label11);
  // A UTF-16 label, cut to what fits 11 bytes (a leading E5 character kept
  // as "x" and the rest); false, changing nothing, when it cannot be
  // converted.
  bool SetWide(const uint16_t* label);
  // No label: the volume's root becomes a folder of another volume.
  void Forget();

  // The packed local time a new label entry is stamped with, taken once.
  uint32_t EntryStamp();

 private:
  void Blank();

  uint16_t* wide_;  // the bound label area (not owned)
  std::array<uint8_t, 11> label8_;
  uint32_t dos_time_ = 0;  // 0: not taken yet
};

}  // namespace resizer
