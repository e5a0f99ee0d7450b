// The RAID configuration document and the matching of recorded disks with the machine's disks.
#pragma once

#include <string>

#include <orvik/config_node.h>
#include <orvik/export.h>

namespace orvik {

// The machine's LVM volume groups (with their physical and logical volumes
// and each group's metadata backup), MD arrays, and the disks they rest on
// (with their partition-table sectors), as a tree whose root is "raidconfig"
// (version "1.0"). Null when the library cannot be started or the lvm tool is
// missing or its listings fail. The caller owns the tree (delete the root).
ORVIK_EXPORT ConfigNode* GetRAIDConfig();

// Pairs recorded disks with the machine's disks. The input file holds one
// recorded disk per line: name, size in sectors, sector size, and the rest of
// the line (a device path or anything else). A recorded disk keeps the disk of
// the very same path, size and sector size; otherwise it gets the smallest
// free disk of the same sector size that is large enough. Each disk is given
// out once. The output file gets one line name="device path" per pairing in
// name order; names or paths holding a double quote, a backslash, "=" or a
// control character are never paired. The unmatched file gets every other
// record as it was read. True when every record was paired.
ORVIK_EXPORT bool MatchDeviceNames(const std::string& input, const std::string& output,
                                   const std::string& unmatched);

}  // namespace orvik
