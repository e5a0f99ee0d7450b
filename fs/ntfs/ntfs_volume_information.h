// The NTFS volume information: the label and the dirty flag of the $Volume record, rewritten in place, and the volume's dirty byte.
#pragma once

#include <cstdint>

namespace resizer {

class NtfsRecordStore;

// ---------------------------------------------------------------------------
// NtfsVolumeInformation
//
// The $Volume record (record 3) of one volume, read and written through the
// volume's records: its $VOLUME_NAME (the label, UTF-16 without an ending 0)
// and the dirty bit (bit 0 of the flags at byte 10) of its
// $VOLUME_INFORMATION. Both change the record where it lies; an attribute
// list is followed to the record that holds the attribute. Holds the
// volume's dirty byte: what a plan asks of a new volume (the formatter writes
// it into $VOLUME_INFORMATION), set again when MarkDirty has written the bit.
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class NtfsVolumeInformation {
 public:
  explicit NtfsVolumeInformation(NtfsRecordStore& records) : records_(records) {}

  // Writes `label` (0-ended UTF-16) as $VOLUME_NAME's value. False, with
  // nothing written, when the attribute is missing or non-resident or its
  // record cannot take the new length.
  bool SetLabel(const uint16_t* label);
  // Sets the dirty bit; false, with nothing written, when
  // $VOLUME_INFORMATION is missing, non-resident or shorter than 12 bytes.
  // The dirty byte is set when the bit was written.
  bool MarkDirty();

  // The dirty byte: a new volume's planned flag, or that MarkDirty wrote it.
  bool dirty() const { return dirty_ != 0; }
  void set_dirty(bool dirty) { dirty_ = dirty ? 1 : 0; }

 private:
  NtfsRecordStore& records_;
  uint8_t dirty_ = 0;
};

}  // namespace resizer
