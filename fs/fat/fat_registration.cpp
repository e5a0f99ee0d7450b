// Registration of the FAT12/FAT16 and FAT32 processors in the file-system type registry, with their capability records.
#include "engine/fs_registry.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"

namespace resizer {

namespace {

template <class Processor>
FSProcessor* MakeProcessor() {
  return new Processor();
}

const FSSignature kFatSignatures[] = {{"vfat", 0x36, "FAT1", 4, "fat16"}, {"vfat", 0x52, "FAT32   ", 8, "fat32"}};
// FAT12 and FAT16 are one processor; "vfat" is printed for it.
const char* const kFat16Names[] = {"vfat", "fat16", "fat12"};
const char* const kFat32Names[] = {"fat32"};

// Both variants: a copy reads the FAT and directories first, may change the
// cluster size or the variant (trying the source's cluster size first, so
// clusters can stay), leaves out what a file filter leaves out, and merges;
// an image holds the FAT copy in use, which the finishing step copies over
// the others keeping the boot sector.
template <size_t kNames>
FSCapabilities FatCapabilities(const char* const (&names)[kNames]) {
  FSCapabilities c = FamilyRecord("fat", "FAT", "vfat", names, kFatSignatures, RecordArea::kFat);
  c.reads_control_first = true;
  c.changes_cluster_size = true;
  c.changes_variant = true;
  c.keeps_cluster_size_first = true;
  c.copy_filters_files = true;
  c.image_selects_files = true;
  c.image_finish = ImageFinish::kKeepingBoot;
  c.merges = true;
  c.excludes_swap_files = true;
  c.formats_boot_code = true;
  c.boot_records_start = true;
  c.fixed_sector_size = true;
  c.formats = true;
  c.resizes = true;
  c.replays_journal = true;
  return c;
}

}  // namespace

void RegisterFAT16Processor() {
  FSTypeRegistry::Instance().Register(kFSFAT16, &MakeProcessor<FAT16Processor>, FatCapabilities(kFat16Names));
}
void RegisterFAT32Processor() {
  FSTypeRegistry::Instance().Register(kFSFAT32, &MakeProcessor<FAT32Processor>, FatCapabilities(kFat32Names));
}

}  // namespace resizer
