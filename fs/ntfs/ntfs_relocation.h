// Gathering pass of an NTFS resize to larger clusters: every attribute of the volume's records laid into the cluster groups.
#pragma once

#include "fs/ntfs/ntfs_cluster_groups.h"

#include "engine/bitmap.h"
#include "fs/ntfs/ntfs_structures.h"

#include <cstdint>

namespace resizer {

class NtfsRecordStore;

// True for the attributes the destination builds anew and that never move:
// the unnamed $BITMAP of record 0, the unnamed $DATA of records 2 and 6, and
// the $DATA named "$Bad" of record 8. `attr` is an attribute header; the list
// form takes an attribute-list entry.
bool IsRebuiltAttribute(uint32_t record, ntfs::AttributeView attr);
bool IsRebuiltListEntry(uint32_t record, const uint8_t* entry);

// The gathering pass over `source`: for each record set in `pending` (in-use
// records with allocations), in ascending order, appends every non-resident
// attribute that moves (through the attribute list when the record has one)
// to `groups`; clears the bits of records that need no rewrite. Ends with
// ClusterGroups::Finish and returns the number of groups. Errors as
// ClusterGroups raises them, plus "Internal error: unused file record".
uint32_t CollectClusterGroups(const NtfsRecordStore& source, Bitmap& pending, ClusterGroups& groups);

}  // namespace resizer
