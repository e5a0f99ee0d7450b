// The Ext2 incremental-hash visitors: an MD5 digest per inode over its record and mapping blocks, and the state of one hashing pass.
#pragma once

#include "engine/counted_bitmap.h"
#include "foundation/common/md5_digest.h"
#include "fs/ext/ext2_inode_walk.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace resizer {

// The digests of one CalculateIncrementalHashes pass, held by the processor
// while it runs.
struct Ext2fsProcessor::HashPass {
  std::vector<uint64_t> snapshot_inodes;  // sorted inode numbers without a digest
  const Bitmap* previous = nullptr;       // the earlier backup's hashed inodes
  std::unique_ptr<CountedBitmap<Bitmap>> previous_ranks;
  const uint8_t* previous_digests = nullptr;
  uint64_t previous_count = 0;            // digests in previous_digests
  Bitmap* unchanged = nullptr;
  std::vector<std::pair<uint32_t, std::array<uint8_t, 16>>> records;  // index, digest, ascending
};

// ---------------------------------------------------------------------------
// IncrementalHashInodeProcessorBase: MD5 over the inode copy (access time
// zeroed by the walk) and the contents of every mapping block, in walk order;
// data blocks are not read. Collects the inode's blocks as runs [first, end).
// A block already in block bitmap A is InvalidBlockList. Lives for one inode.
// ---------------------------------------------------------------------------
class Ext2fsProcessor::IncrementalHashInodeProcessorBase : public InodeProcessor {
 public:
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
  IncrementalHashInodeProcessorBase(Ext2fsProcessor& processor, ext::InodeIndex index, bool in_use,
                                    const uint8_t* inode);
  ~IncrementalHashInodeProcessorBase() override;
  void ProcessInode(const uint8_t* inode, uint32_t size) override;
  void ProcessBlock(uint32_t block, bool mapping) override;
  // The digest, unless the inode has no blocks beyond its attribute block.
  bool Finish(uint8_t* digest);
  const Runs& runs() const { return runs_; }

 protected:
  Runs runs_;
  Common::Md5Digest md5_;
};

// The pass without a traversal: the blocks enter block bitmap A as they are met.
class Ext2fsProcessor::IncrementalHashInodeProcessor : public IncrementalHashInodeProcessorBase {
 public:
  using IncrementalHashInodeProcessorBase::IncrementalHashInodeProcessorBase;
  void ProcessBlock(uint32_t block, bool mapping) override;
  void StartInode() override;
};

}  // namespace resizer
