// Signatures of the file systems the engine knows, for telling unformatted space from a volume its processor rejected.
#pragma once

#include <orvik/error.h>

#include "engine/partition_information.h"

#include <cstdint>

namespace resizer {

// What a signature scan found on an area detection took for unformatted space.
struct SignatureRejection {
  bool found = false;       // some known file system's signature is there
  uint32_t fs_type = 0;     // the type id whose processor's refusal is reported
  const char* family = "";  // the family's name ("ext2/ext3/ext4", "vfat" ...)
  Common::Error error;      // that processor's error, with its whole chain
};

// Looks for the signatures of the known file systems (magic numbers at their
// fixed offsets) inside the area `record` describes and, where one is found,
// runs the family's processors on the area to collect the refusal. Reads only
// sectors inside the area; a read failure is no signature. Never throws.
SignatureRejection FindRejectedSignature(const PartitionInformation& record);

}  // namespace resizer
