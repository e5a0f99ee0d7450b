// Registration of the Ext2, Ext3 and Ext4 processors in the file-system type registry.
#include "engine/fs_registry.h"
#include "fs/ext/ext4_processor.h"

namespace resizer {

namespace {

template <class Processor>
FSProcessor* MakeProcessor() {
  return new Processor();
}

}  // namespace

void RegisterExt4fsProcessor() { FSTypeRegistry::Instance().Register(kFSExt4, &MakeProcessor<Ext4fsProcessor>); }
void RegisterExt3fsProcessor() { FSTypeRegistry::Instance().Register(kFSExt3, &MakeProcessor<Ext3fsProcessor>); }
void RegisterExt2fsProcessor() { FSTypeRegistry::Instance().Register(kFSExt2, &MakeProcessor<Ext2fsProcessor>); }

}  // namespace resizer
