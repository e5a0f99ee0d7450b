// The NTFS volume information: the $Volume record's label and dirty flag.
#include "fs/ntfs/ntfs_volume_information.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/file_record.h"

namespace resizer {

using namespace ntfs;

// Changes one attribute of the volume record in memory, then saves. Both methods load the record
// and let an attribute-list context find the attribute; holder then points to the record it lies
// in, which is the one edited and saved. A missing or unsuitable attribute returns before the
// save.
bool NtfsVolumeInformation::SetLabel(const uint16_t* label) {
  FileRecord record(records_, false);
  record.Load(kRecordVolume, nullptr);
  AttrListContext context(record);
  FileRecord* holder = nullptr;
  std::optional<MutableAttributeView> attr = context.FindAttr(&holder, kAttrVolumeName, 0);
  if (!attr || attr->non_resident()) return false;
  const uint32_t n = LabelLength(label);
  try {
    // n counts bytes: a label of 5 units gives 10, and the copy loop runs 5 times. The view
    // returned here replaces the old one.
    attr = holder->ResizeAttr(*attr, attr->value_offset() + n);
  } catch (const FullCopyingRequired&) {
    return false;
  }
  MutableAttributeView& a = *attr;
  a.set_value_length(n);
  for (uint32_t i = 0; i < n / 2; ++i) PutLe16(a.value() + 2 * i, label[i]);
  holder->Save(nullptr);
  return true;
}

bool NtfsVolumeInformation::MarkDirty() {
  FileRecord record(records_, false);
  record.Load(kRecordVolume, nullptr);
  AttrListContext context(record);
  FileRecord* holder = nullptr;
  const std::optional<MutableAttributeView> attr = context.FindAttr(&holder, kAttrVolumeInformation, 0);
  if (!attr || attr->non_resident() || attr->value_length() <= 11) return false;
  attr->value()[10] |= 1;
  holder->Save(nullptr);
  // Reached only once Save has returned, so a save that throws leaves the byte unchanged.
  dirty_ = 1;
  return true;
}

}  // namespace resizer
