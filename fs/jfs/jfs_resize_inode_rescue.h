// The inode-block rescue of a JFS resize whose destination overlaps its source: a source inode block that a destination inode extent covers before it is read is first saved in a source inode block already read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace resizer {
namespace jfs {

// The inode copy reads the source's inode extents in inode order and writes
// the destination's extents as they fill. Where the two placements overlap,
// a destination extent may lie on source inode blocks not yet read: each of
// them is copied first to a pool block, a source inode block whose inodes
// are already in memory, and read back from there later. A pool block that a
// later extent covers hands its copy on to another pool block first.
//
// The planning pass runs the copy's exact sequence of ReadExtent and
// BeforeWrite calls on one object without any I/O, the writing pass on a
// fresh one with the copies made: both decide alike, so a pool that would run
// dry is refused ("Internal error: free inode blocks pool's empty in
// CopyInodes") before the first write.
//
// All blocks are the source's numbering. Not safe for concurrent use.
class InodeBlockRescue {
 public:
  // One block copy to make before a write: block `from` goes to `to`.
  struct Copy {
    uint32_t from = 0;
    uint32_t to = 0;
    bool operator==(const Copy& o) const { return from == o.from && to == o.to; }
  };

  // `source_extents`: the source's inode extents (first block -> first
  // inode), `blocks_per_extent` blocks each. `destination_to_source`: what a
  // destination block number becomes on the source's numbering (the common
  // offsets' difference), or empty when the placements do not overlap (then
  // nothing is ever saved). `source_blocks`: the source's block count.
  InodeBlockRescue(const std::map<uint32_t, uint32_t>* source_extents, uint32_t blocks_per_extent,
                   std::optional<int64_t> destination_to_source, uint32_t source_blocks);

  // The source extent at `block` is read now: where each of its blocks is to
  // be read from (its own place, or the pool block holding its copy). From
  // then on its blocks serve as pool blocks.
  std::vector<uint32_t> ReadExtent(uint32_t block);
  // Destination blocks [block, block + count) are written next: the copies
  // to make before, in order.
  std::vector<Copy> BeforeWrite(uint32_t block, uint32_t count);

  size_t saved() const { return saved_.size(); }

 private:
  bool UnreadInodeBlock(uint32_t b) const;
  uint32_t TakePoolBlock();

  const std::map<uint32_t, uint32_t>* extents_;
  uint32_t bpe_;
  std::optional<int64_t> shift_;
  uint32_t blocks_;
  std::set<uint32_t> read_;               // extents read, by first block
  std::map<uint32_t, uint32_t> saved_;    // source block -> pool block with its copy
  std::map<uint32_t, uint32_t> owners_;   // pool block -> the source block it holds
  std::set<uint32_t> pool_;               // read, not overwritten, holding nothing
};

}  // namespace jfs
}  // namespace resizer
