// Registration of the HFS+ processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"

namespace resizer {

namespace {

FSProcessor* MakeHFSPlusProcessor() { return new HFSPlusProcessor(); }

const char* const kHfsPlusNames[] = {"hfsplus"};
// HFS+ and HFSX are variants of one family, each told by its own signature.
const FSSignature kHfsSignatures[] = {{"hfsplus", 0x400, "H+\x00\x04", 4}, {"hfsx", 0x400, "HX\x00\x05", 4}};

}  // namespace

// The used blocks are the allocation file's; a new volume can be formatted.
void RegisterHFSPlusProcessor() {
  FSCapabilities c = FamilyRecord("hfsplus", "HFS+", "hfsplus", kHfsPlusNames, kHfsSignatures, RecordArea::kHfsPlus);
  c.formats = true;
  FSTypeRegistry::Instance().Register(kFSHFSPlus, &MakeHFSPlusProcessor, c);
}

}  // namespace resizer
