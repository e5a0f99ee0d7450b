// Registration of the XFS processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

FSProcessor* MakeXFSProcessor() { return new XFSProcessor(); }

const char* const kXfsNames[] = {"xfs"};
const FSSignature kXfsSignatures[] = {{"xfs", 0, "XFSB", 4}};

}  // namespace

// Copied block for block, never resized or formatted; a raw copy keeps the
// sector size under the volume.
void RegisterXFSProcessor() {
  FSCapabilities c = FamilyRecord("xfs", "XFS", "xfs", kXfsNames, kXfsSignatures, RecordArea::kReiser);
  c.fixed_sector_size = true;
  // The inodes and directories are not walked: a check never calls an XFS
  // volume sound (xfs_repair proves them too).
  c.partial_check = "superblock, allocation-group headers, free lists and free-space B-trees";
  FSTypeRegistry::Instance().Register(kFSXFS, &MakeXFSProcessor, c);
}

}  // namespace resizer
