// The read behind a family's quick refusal: the sectors its superblock reader reads first, taken straight from the area's disk before any processor is built.
#pragma once

#include "engine/buffers.h"
#include "engine/partition_information.h"

#include <cstdint>
#include <optional>

namespace resizer {

// `count` sectors from sector `sector` of the area (relative to its start),
// read from the area's disk into a buffer aligned to its sector size, exactly
// as a processor placed on the area would read them; nothing when that read
// would not simply succeed there: no disk, sector size or sectors, a range
// past the area, a cancel already requested, a failed or throwing read.
//
// NOTE: a family's `rules_out` test answers true only from bytes this returned,
// so that whatever a processor's own read would have raised (an I/O error,
// the cancel) is still raised by the processor the detection then builds.
std::optional<AlignedBuffer> ReadProbeSectors(const PartitionInformation& area, uint64_t sector, uint32_t count);

}  // namespace resizer
