// New FAT volumes: the boot-area image, the parameter blocks of FAT12/FAT16 and FAT32, FSInfo, the backup boot
// sector, the FAT copies and the empty root directory.
//
// Format, in order:
//  1. progress is announced: the data area start, plus one cluster for the
//     FAT32 root directory;
//  2. the boot-area image (reserved sectors) gets sector 0 from the boot-code
//     template; FAT32 marks its root cluster used and ends its chain;
//  3. the parameter block is patched into sector 0 (FAT32: FSInfo and the
//     backup sectors too) and the reserved area is written;
//  4. every FAT copy is written from the FAT table;
//  5. the root directory (fixed region or one cluster) is written empty,
//     holding only the label entry when the label is not blank.
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100009;

// The non-system sector of boot-code kind 0, shared by both widths: a near
// jump to 0x1AC, the OEM name, and from 0x1AC a jump back to byte 90 (past
// every parameter-block layout), where the code prints the message at 442
// through the video BIOS, waits for a key and asks the BIOS for the next
// boot device.
// NOTE: the stored boot-sector templates replace this sector once they are
// part of the build (WriteBootCode); its offsets are the templates' ones.
void CopyNonSystemSector(uint8_t* sector) {
  std::memset(sector, 0, 512);
  static const uint8_t kJump[3] = {0xE9, 0xA9, 0x01};
  std::memcpy(sector, kJump, 3);
  std::memcpy(sector + 3, "LOADRIX0", 8);
  static const uint8_t kCode[] = {
      0x31, 0xC0,              // xor ax, ax
      0x8E, 0xD8,              // mov ds, ax
      0xFC,                    // cld
      0xBE, 0xBA, 0x7D,        // mov si, 0x7C00 + 442
      0xAC,                    // next: lodsb
      0x84, 0xC0,              // test al, al
      0x74, 0x09,              // jz done
      0xB4, 0x0E,              // mov ah, 0x0E
      0xBB, 0x07, 0x00,        // mov bx, 7
      0xCD, 0x10,              // int 0x10
      0xEB, 0xF2,              // jmp next
      0x31, 0xC0,              // done: xor ax, ax
      0xCD, 0x16,              // int 0x16
      0xCD, 0x19,              // int 0x19
  };
  std::memcpy(sector + 90, kCode, sizeof kCode);
  static const uint8_t kBack[3] = {0xE9, 0xAB, 0xFE};  // at 0x1AC: jmp 90
  std::memcpy(sector + 0x1AC, kBack, 3);
  static const char kMessage[] = "Non-system disk, press any key...";
  std::memcpy(sector + 442, kMessage, sizeof kMessage);
  std::memcpy(sector + 477, "LOADRIX SYS", 11);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

}  // namespace

void FATProcessor::Format() {
  const bool fixed_root = root_first_cluster_ == -2;
  StartProgress(data_start_ + (fixed_root ? 0 : sectors_per_block_));
  PrepareBootArea();
  counted_.reset(new CountedBitmap<Bitmap>(&used_));
  used_clusters_ = used_.End() != 0 ? used_.CountSet(0, used_.End()) : 0;
  {
    const uint32_t u = used_clusters_;
    const uint32_t w = u < used_.End() ? used_.CountSet(u, used_.End()) : 0;
    minimal_size_ = data_start_ + uint64_t{sectors_per_block_} * (uint64_t{u} + w);
  }
  free_blocks_ = block_count_ - used_clusters_;
  WriteBootSector();
  CheckCopiedSectorCount();
}

void FATProcessor::PrepareBootArea() {
  used_.Reset(block_count_);
  boot_area_.Reset(size_t{reserved_sectors_} * sector_size_, sector_size_);
  std::memset(boot_area_.Get(), 0, boot_area_.Size());
  uint8_t* sector = boot_area_.Get();
  // NOTE: kinds 1 to 8 take their sector from WriteBootCode and get the boot
  // file name at 440 (kind 6) or 477 (kinds 7, 8); until the templates are
  // built every kind is written as the non-system sector.
  CopyNonSystemSector(sector);
  table_.Init(0, 0);
}

void FAT16Processor::PrepareBootArea() {
  FATProcessor::PrepareBootArea();
  root_buffer_.Reset(size_t{root_sectors_} * sector_size_, sector_size_);
  std::memset(root_buffer_.Get(), 0, root_buffer_.Size());
  RelabelRoot(root_buffer_.Get(), root_sectors_ * (sector_size_ / fat::kDirEntrySize));
}

void FAT32Processor::PrepareBootArea() {
  FATProcessor::PrepareBootArea();
  // NOTE: the boot code's continuation sectors (2 and 8: the IO.SYS one; 12:
  // the BOOTMGR or NTLDR one) come with the boot-sector templates.
  if (other_type_ == 0) {
    if (root_first_cluster_ < 0 || static_cast<uint32_t>(root_first_cluster_) >= block_count_)
      ThrowInternalError(1, kSiteFile, "Internal error: FAT32 root cluster outside the volume");
    used_.Set(static_cast<uint32_t>(root_first_cluster_), true);
    table_.Init(1, 3);
    SetTableValue(0, fat::kEndOfChain);
  }
}

void FAT16Processor::WriteBootSector() {
  UpdateProgress();
  uint8_t* b = boot_area_.Get();
  const bool fat12 = is_fat12();
  Common::PutLe16(b + 11, static_cast<uint16_t>(sector_size_));
  b[13] = static_cast<uint8_t>(sectors_per_block_);
  Common::PutLe16(b + 14, static_cast<uint16_t>(reserved_sectors_));
  b[16] = static_cast<uint8_t>(fat_count_);
  Common::PutLe16(b + 17, static_cast<uint16_t>(root_sectors_ * (sector_size_ / fat::kDirEntrySize)));
  Common::PutLe16(b + 19, fs_size_ < 0x10000 ? static_cast<uint16_t>(fs_size_) : 0);
  b[21] = 0xF8;
  Common::PutLe16(b + 22, static_cast<uint16_t>(sectors_per_fat_));
  Common::PutLe32(b + 24, GetDiskGeometry());
  Common::PutLe32(b + 28, hidden_sectors_);
  Common::PutLe32(b + 32, static_cast<uint32_t>(fs_size_));
  b[36] = 0x80;
  b[37] = dirty_request_ ? 1 : 0;
  b[38] = 0x29;
  Common::PutLe32(b + 39, serial_);
  if (label_set_) std::memcpy(b + 43, BootSectorLabel(), 11);
  std::memcpy(b + 54, fat12 ? "FAT12   " : "FAT16   ", 8);
  Common::PutLe16(b + 510, fat::kBootSignature);
  WriteSectors(0, reserved_sectors_, b);
  for (uint32_t copy = 0; copy < fat_count_; ++copy) WriteFAT(copy);
  WriteSectors(data_start_ - root_sectors_, root_sectors_, root_buffer_.Get());
  UpdateProgress();
}

void FAT32Processor::WriteBootSector() {
  UpdateProgress();
  uint8_t* b = boot_area_.Get();
  Common::PutLe16(b + 11, static_cast<uint16_t>(sector_size_));
  b[13] = static_cast<uint8_t>(sectors_per_block_);
  Common::PutLe16(b + 14, static_cast<uint16_t>(reserved_sectors_));
  b[16] = static_cast<uint8_t>(fat_count_);
  Common::PutLe16(b + 17, 0);
  Common::PutLe16(b + 19, 0);
  b[21] = 0xF8;
  Common::PutLe16(b + 22, 0);
  Common::PutLe32(b + 24, GetDiskGeometry());
  Common::PutLe32(b + 28, hidden_sectors_);
  Common::PutLe32(b + 32, static_cast<uint32_t>(fs_size_));
  Common::PutLe32(b + 36, sectors_per_fat_);
  Common::PutLe16(b + 40, 0);
  Common::PutLe16(b + 42, 0);
  Common::PutLe32(b + 44, static_cast<uint32_t>(root_first_cluster_) + 2);
  Common::PutLe16(b + 48, 1);
  // The backup boot sector is named wherever its copy is written (checkers
  // refuse a FAT32 volume whose reserved area holds an unnamed copy).
  Common::PutLe16(b + 50, reserved_sectors_ > 6 ? 6 : 0);
  b[64] = 0x80;
  b[65] = dirty_request_ ? 1 : 0;
  b[66] = 0x29;
  Common::PutLe32(b + 67, serial_);
  if (label_set_) std::memcpy(b + 71, BootSectorLabel(), 11);
  std::memcpy(b + 82, "FAT32   ", 8);
  Common::PutLe16(b + 510, fat::kBootSignature);
  if (reserved_sectors_ > 1) {
    uint8_t* info = b + sector_size_;
    std::memset(info, 0, 512);
    Common::PutLe32(info, 0x41615252);        // "RRaA"
    Common::PutLe32(info + 484, 0x61417272);  // "rrAa"
    Common::PutLe32(info + 488, block_count_ - used_clusters_);
    // The next-free hint: a real free cluster, or "unknown".
    Common::PutLe32(info + 492, FirstFreeClusterNumber());
    Common::PutLe16(info + 510, fat::kBootSignature);
  }
  if (reserved_sectors_ > 6) std::memcpy(b + 6 * size_t{sector_size_}, b, sector_size_);
  if (reserved_sectors_ > 7) std::memcpy(b + 7 * size_t{sector_size_}, b + sector_size_, sector_size_);
  WriteSectors(0, reserved_sectors_, b);
  for (uint32_t copy = 0; copy < fat_count_; ++copy) WriteFAT(copy);
  if (other_type_ == 0) {
    AlignedBuffer root(size_t{sectors_per_block_} * sector_size_, sector_size_);
    std::memset(root.Get(), 0, root.Size());
    RelabelRoot(root.Get(), sectors_per_block_ * (sector_size_ / fat::kDirEntrySize));
    WriteSectors(data_start_ + uint64_t{sectors_per_block_} * static_cast<uint32_t>(root_first_cluster_),
                 sectors_per_block_, root.Get());
  }
  UpdateProgress();
}

}  // namespace resizer
