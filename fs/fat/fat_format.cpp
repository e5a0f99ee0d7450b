// New FAT volumes: the boot-area image, the parameter blocks of FAT12/FAT16 and FAT32, FSInfo, the backup boot
// sector, the FAT copies and the empty root directory.
//
// Format, in order:
//  1. progress is announced: the data area start, plus one cluster for the
//     FAT32 root directory;
//  2. the boot-area image (reserved sectors) gets sector 0 from the boot-code
//     template (FAT32: the continuation sectors at 2, 8 and 12); FAT32 marks
//     its root cluster used and ends its chain;
//  3. the parameter block is patched into sector 0 (FAT32: FSInfo and the
//     backup sectors too) and the reserved area is written;
//  4. every FAT copy is written from the FAT table;
//  5. the root directory (fixed region or one cluster) is written empty,
//     holding only the label entry when the label is not blank.
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/fat/fat_boot_templates.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100009;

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
  if (boot_kind_ != BootCodeKind::None) {
    WriteBootCode(sector, boot_kind_);
    const uint32_t at = fat::BootFileNameOffset(static_cast<uint32_t>(boot_kind_));
    if (at != 0) std::memcpy(sector + at, boot_file_name_, 11);
  } else {
    std::memcpy(sector, fat::DefaultNonSystemSector(), fat::kBootTemplateBytes);
  }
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
  // The boot code's continuation sectors, whatever the kind of sector 0.
  uint8_t* area = boot_area_.Get();
  const size_t ss = sector_size_;
  const uint8_t* io_sys = fat::Fat32ContinuationSector(fat::ContinuationSector::IoSys);
  if (reserved_sectors_ > 2) std::memcpy(area + 2 * ss, io_sys, fat::kBootTemplateBytes);
  if (reserved_sectors_ > 8) std::memcpy(area + 8 * ss, io_sys, fat::kBootTemplateBytes);
  if (reserved_sectors_ > 12)
    std::memcpy(area + 12 * ss,
                fat::Fat32ContinuationSector(boot_kind_ == BootCodeKind::Bootmgr ? fat::ContinuationSector::Bootmgr
                                                                                 : fat::ContinuationSector::Ntldr),
                fat::kBootTemplateBytes);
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
