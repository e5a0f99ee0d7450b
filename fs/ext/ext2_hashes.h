// The Ext incremental-hash visitors on the inode walk: an MD5 digest per inode over its record and mapping blocks, and the state of one hashing pass.
#pragma once

#include "engine/counted_bitmap.h"
#include "foundation/common/md5_digest.h"
#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext2_processor.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace resizer {

// ---------------------------------------------------------------------------
// ExtHashPass
//
// One incremental-hashes pass: a digest per inode in use (the reserved
// inodes, the journal and the snapshot's inodes have none), compared by rank
// with the earlier backup's digests; an inode whose digest is unchanged puts
// its blocks into the unchanged-blocks bitmap. The digests come from the file
// traversal (Add) or, without one, from HashInodeTables. Finish writes the
// hashed-inode bitmap and this pass's digests, in inode order. The volume is
// only read.
//
// Not safe for concurrent use: one thread of one engine operation.
// ---------------------------------------------------------------------------
class ExtHashPass {
 public:
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
  // `hashed` and `digests`: the earlier backup's state, copied here (they are
  // rewritten by Finish); `unchanged` is filled as digests come.
  ExtHashPass(Ext2fsProcessor& volume, std::vector<uint64_t> snapshot_inodes, const Bitmap& hashed,
              const AlignedBuffer& digests, Bitmap& unchanged);
  ExtHashPass(const ExtHashPass&) = delete;
  ExtHashPass& operator=(const ExtHashPass&) = delete;

  // Records inode `index`'s digest over `runs` (its blocks, [first, end)).
  void Add(uint32_t index, const uint8_t* digest, const Runs& runs);
  // Digests every inode in use of every initialised group, in table order,
  // marking their blocks in `claimed` (block bitmap A).
  void HashInodeTables(Bitmap& claimed);
  void Finish(Bitmap& hashed, AlignedBuffer& digests);

 private:
  Ext2fsProcessor& volume_;
  std::vector<uint64_t> snapshot_inodes_;  // sorted inode numbers without a digest
  const Bitmap previous_;                  // the earlier backup's hashed inodes
  std::unique_ptr<CountedBitmap<Bitmap>> previous_ranks_;
  const uint8_t* previous_digests_ = nullptr;
  uint64_t previous_count_ = 0;            // digests in previous_digests_
  Bitmap& unchanged_;
  std::vector<std::pair<uint32_t, std::array<uint8_t, 16>>> records_;  // index, digest
};

// ---------------------------------------------------------------------------
// ExtInodeDigestVisitor: MD5 over the inode copy (access time zeroed by the
// walk) and the contents of every mapping block, in walk order; data blocks
// are not read. Collects the inode's blocks as runs [first, end). A block
// already in `claimed` (the blocks the pass has taken so far) is
// InvalidBlockList. Reads the volume's blocks, writes nothing but its own
// members. Lives for one inode.
// ---------------------------------------------------------------------------
class ExtInodeDigestVisitor : public ExtInodeVisitor {
 public:
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
  ExtInodeDigestVisitor(Ext2fsProcessor& volume, ext::InodeIndex index, bool in_use, const uint8_t* inode,
                        const Bitmap& claimed);
  ~ExtInodeDigestVisitor() override;
  void ProcessInode(const uint8_t* inode, uint32_t size) override;
  void ProcessBlock(uint32_t block, bool mapping) override;
  // The digest, unless the inode has no blocks beyond its attribute block.
  bool Finish(uint8_t* digest);
  const Runs& runs() const { return runs_; }

 protected:
  const Bitmap& claimed_;
  Runs runs_;
  Common::Md5Digest md5_;
};

// The pass without a traversal: the inode's attribute block and its blocks
// enter `claimed` as they are met (the caller hands in block bitmap A).
class ExtHashVisitor : public ExtInodeDigestVisitor {
 public:
  ExtHashVisitor(Ext2fsProcessor& volume, ext::InodeIndex index, bool in_use, const uint8_t* inode, Bitmap& claimed)
      : ExtInodeDigestVisitor(volume, index, in_use, inode, claimed), marks_(claimed) {}
  void ProcessBlock(uint32_t block, bool mapping) override;
  void StartInode() override;

 private:
  Bitmap& marks_;
};

}  // namespace resizer
