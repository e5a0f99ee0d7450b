// The least placement a copy or a shrink in place of a checked JFS volume fits on: found by the resize's own planning at candidate sizes, from a lower bound that the format's layout rules give.
#pragma once

#include <cstdint>
#include <optional>

namespace resizer {

class JFSProcessor;

namespace jfs {

// The blocks a placement needs at least, from what the full check collected:
// every used data, EA, tree and directory block, and the inode extents the
// used inodes fill beyond the first one. The format's layout (PlanFormat)
// adds the fixed metadata, the fsck work area and the inline log on top.
uint64_t LeastPayloadBlocks(const JFSProcessor& source);

// The least placement, in blocks of the source's size, that both a copy of
// the checked volume `source` to another place and a shrink of it in place
// accept: its resize plans every place before its first write, so a
// candidate size is asked of the resize itself on a destination that stops
// at that first write (for the shrink, a view of the source's own disk that
// both sides read through) and never holds data. The search:
//  1. from the lower bound (the least size whose format layout has room for
//     LeastPayloadBlocks after its fixed metadata), upward in doubling steps
//     to the first size accepted, or downward in doubling steps to the first
//     refused;
//  2. between the last refused and the first accepted size, by halving.
// The result is accepted and one block less is refused by the copy or the
// shrink (the resize's granularity: part of a block more gives the same
// layout). Empty when no size up to four times the source's and 2^32 - 1
// blocks is accepted (a damaged or full volume): the minimal size is then
// not known. Each probe reads the source's inodes and trees again; nothing
// is written.
// NOTE: the source's full check must be done (JFSProcessor::check_done).
std::optional<uint32_t> LeastSizeBlocks(JFSProcessor& source);

// The probes of the search: whether a copy of `source` onto a placement of
// `sectors` sectors elsewhere, or a resize in place to `sectors`, is planned
// through to its first write.
bool CopyFits(JFSProcessor& source, uint64_t sectors);
bool ShrinkFits(JFSProcessor& source, uint64_t sectors);

}  // namespace jfs
}  // namespace resizer
