// Registration of the NTFS processor in the file-system type registry.
#include "engine/fs_registry.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

namespace {

FSProcessor* MakeNTFSProcessor() { return new NTFSProcessor(); }

}  // namespace

void RegisterNTFSProcessor() { FSTypeRegistry::Instance().Register(kFSNTFS, &MakeNTFSProcessor); }

}  // namespace resizer
