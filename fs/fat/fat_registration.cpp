// Registration of the FAT12/FAT16 and FAT32 processors in the file-system type registry.
#include "engine/fs_registry.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"

namespace resizer {

namespace {

template <class Processor>
FSProcessor* MakeProcessor() {
  return new Processor();
}

}  // namespace

void RegisterFAT16Processor() { FSTypeRegistry::Instance().Register(kFSFAT16, &MakeProcessor<FAT16Processor>); }
void RegisterFAT32Processor() { FSTypeRegistry::Instance().Register(kFSFAT32, &MakeProcessor<FAT32Processor>); }

}  // namespace resizer
