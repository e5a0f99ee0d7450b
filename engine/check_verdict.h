// The verdict of a check: the accepted conditions of a processor's flags word as findings, and the fsck-style status of a check's outcome.
#pragma once

#include "engine/check_findings.h"

#include <orvik/error.h>

#include <cstdint>

namespace resizer {

// Adds a finding in words for every bit of `flags` that records a condition a
// processor accepts but a peer checker rejects (allocation-table chains
// mended in memory 0x1, FAT copies that differ 0x2, damaged long-name
// entries 0x4, blocks marked used that nothing owns 0x8, a symbolic link with
// an improper target 0x10, an allocation table shorter than the cluster count
// 0x40), unless a finding already carries that bit. Layout bits (0x20,
// 0x200, 0x400) are not conditions and add nothing.
void AddFlagFindings(uint32_t flags, CheckFindings& findings);

// True when `code` is one of the damage classes a check throws (a corrupt
// FAT, directory, inode, bitmap, FILE record, run list, index, node ...,
// unfinished transactions, a file system larger than its place): the volume
// was checked and found damaged, as opposed to one that could not be checked.
bool IsDamageCode(int code);

}  // namespace resizer
