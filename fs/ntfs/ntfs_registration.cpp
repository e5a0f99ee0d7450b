// Registration of the NTFS processor in the file-system type registry, with its capability record.
#include "engine/fs_registry.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

namespace {

FSProcessor* MakeNTFSProcessor() { return new NTFSProcessor(); }

const FSSignature kNtfsSignatures[] = {{"ntfs", 3, "NTFS    ", 8}};
const char* const kNtfsNames[] = {"ntfs"};

// A copy may change the cluster size and leave out what a file filter leaves
// out (removed first on a copy-on-write view of the source); the image of a
// whole volume is the processor's copy, since the used-cluster bitmap leaves
// out the streams a copy rebuilds.
FSCapabilities NtfsCapabilities() {
  FSCapabilities c = FamilyRecord("ntfs", "NTFS", "ntfs", kNtfsNames, kNtfsSignatures, RecordArea::kNtfs);
  c.changes_cluster_size = true;
  c.copy_filters_files = true;
  c.filters_on_view = true;
  c.image_selects_files = true;
  c.image_by_copy = true;
  c.excludes_swap_files = true;
  c.boot_records_start = true;
  c.fixed_sector_size = true;
  c.formats = true;
  c.resizes = true;
  c.replays_journal = true;
  return c;
}

}  // namespace

void RegisterNTFSProcessor() { FSTypeRegistry::Instance().Register(kFSNTFS, &MakeNTFSProcessor, NtfsCapabilities()); }

}  // namespace resizer
