// FatBootArea: a FAT volume's boot identity (the boot code's kind and boot file name) and the images of a new
// layout's reserved sectors and fixed root directory that the volume writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/buffers.h"

namespace resizer {

class FatVariant;

// Boot code found in sector 0 (FatVariant::DetectBootCode).
enum class BootCodeKind : uint32_t {
  None = 0,
  DosIoSys = 1,
  Cmldr = 2,
  Ntldr = 3,
  Bootmgr = 4,
  PtsDos = 5,
  BootManagerC = 6,
  BootManagerB = 7,
  BootManagerA = 8,
};

// ---------------------------------------------------------------------------
// FatBootArea
//
// What a volume's boot area is beyond its parameter block: the kind of boot
// code sector 0 carries and the boot file name the boot managers (kinds 6 to
// 8) load, taken from a read volume or a copy's source or asked for by a
// format; and, while a new layout is written, the image of its reserved
// sectors (sector 0 from the boot-code template or the source's boot area)
// and of its fixed root directory. It reads and writes no disk. Not safe for
// concurrent use.
// ---------------------------------------------------------------------------
class FatBootArea {
 public:
  FatBootArea();

  BootCodeKind kind() const { return kind_; }
  void set_kind(BootCodeKind kind) { kind_ = kind; }
  // The 11-byte boot file name (a new volume's default until one is read).
  const uint8_t* file_name() const { return file_name_; }

  // Takes the kind of `sector` (sector 0) under `variant` and, for the boot
  // managers, the boot file name it names.
  void TakeFrom(const uint8_t* sector, const FatVariant& variant);
  // Takes `other`'s kind and boot file name (a copy carries them over).
  void CopyIdentity(const FatBootArea& other);

  // Starts the reserved sectors' image of a new layout: `reserved` sectors of
  // `sector_size` bytes, zeroed, sector 0 from the kind's template of
  // `variant` with the boot file name (the non-system sector for kind None),
  // and the variant's continuation sectors.
  void Start(const FatVariant& variant, uint32_t reserved, uint32_t sector_size);
  uint8_t* image() { return image_.Get(); }
  const uint8_t* image() const { return image_.Get(); }
  size_t image_size() const { return image_.Size(); }

  // The fixed root directory's image of a new layout: `bytes` zeroed bytes.
  uint8_t* ResetFixedRoot(size_t bytes, uint32_t sector_size);
  const uint8_t* fixed_root() const { return fixed_root_.Get(); }
  // Fills the fixed root's image of `root_sectors` sectors from whole
  // sectors of `entries` converted entries and zeroes the rest.
  void StoreFixedRoot(const uint8_t* data, uint32_t entries, uint32_t root_sectors, uint32_t sector_size);

  // Rewrites a boot-sector copy kept in a file (`copy`, a FAT boot sector of
  // a volume moved from `source`'s variant) for this area's volume of
  // `variant`: with a variant change, the variant's boot code of the copy's
  // kind (keeping the boot file name); then the parameter block of sector 0
  // and `hidden_sectors`. False, changing nothing, when a variant change
  // meets boot code of no known kind.
  bool FixCopy(uint8_t* copy, const FatVariant& variant, const FatVariant& source, bool variant_change,
               uint32_t hidden_sectors) const;

 private:
  BootCodeKind kind_ = BootCodeKind::None;
  uint8_t file_name_[11];
  AlignedBuffer image_;       // the reserved sectors of a new layout
  AlignedBuffer fixed_root_;  // the fixed root directory of a new layout
};

}  // namespace resizer
