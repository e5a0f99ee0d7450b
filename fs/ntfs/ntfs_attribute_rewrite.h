// Rewriting one non-resident attribute extent for a destination with r times larger clusters: new VCNs, sizes, compression unit and a runlist of destination clusters.
#pragma once

#include "engine/bitmap.h"

#include <cstdint>
#include <functional>

namespace resizer {

class ClusterGroups;
class FileRecord;
class NtfsRecordStore;
class RunlistEncoder;

// What the rewrite reads of a resize to larger clusters.
struct AttributeRewriteContext {
  const NtfsRecordStore* source = nullptr;  // the source's records: runs are checked against its cluster count
  uint32_t ratio = 1;                     // r: destination / source cluster size, a power of two 2 .. 128
  uint32_t destination_cluster_bytes = 0;
  // The destination cluster of a used source cluster that leads its group
  // (the first real cluster of r consecutive VCNs).
  std::function<uint32_t(uint32_t)> remap_block;
  // The recorded compressed sizes of attributes spread over several records
  // (null: none recorded).
  const ClusterGroups* groups = nullptr;
  // Base records whose non-resident attribute list must be rewritten later
  // (null: not collected).
  Bitmap* records_to_fix = nullptr;
};

// Rewrites the header of the non-resident extent `attr` of `record` in place
// for the destination and appends its runs, in destination clusters, to
// `out` (which the caller has initialised):
//   - starting VCN = ceil(starting VCN / r), last VCN = last VCN / r;
//   - allocated size rounded up to whole destination clusters;
//   - compression-unit byte lowered by log2 r; at or below 0 the extent is
//     no longer compressed (byte 34 and the low byte of the flags cleared);
//   - destination cluster w is RemapBlock of the first real source cluster
//     among VCNs [w r, w r + r), sparse when all of them are sparse;
//   - the compressed size (at 64) of a VCN-0 extent that is still
//     compressed or sparse, from the recorded sizes or estimated from the
//     extent.
// `next_extent` is the attribute's following extent (its starting VCN is
// this one's last VCN + 1), or null when this is the attribute's last: the
// last destination cluster of an extent may reach into the next one, and
// its first real cluster then comes from there.
// Returns false when the extent keeps no destination cluster of its own
// (all its clusters belong to a destination cluster begun by the previous
// extent): the caller removes it. CorruptRunList for bad runs,
// CorruptFileRecord for sizes that overflow; the header is then partly
// changed and the resize must fail.
bool RemapNonResidentAttribute(const AttributeRewriteContext& context, const FileRecord& record, uint8_t* attr,
                               RunlistEncoder& out, const uint8_t* next_extent = nullptr);

}  // namespace resizer
