// Ext incremental hashes: an MD5 digest per inode, the comparison with the earlier backup's digests by rank, and the unchanged-blocks bitmap.
//
// Steps of Ext2fsProcessor::CalculateIncrementalHashes, handed to ExtHashPass:
//   1. the descriptors, the metadata map in block bitmap A, the journal replay;
//   2. the snapshot's inode list and the ranks of the earlier hashed inodes;
//   3. with a file traversal, the traversal digests the kept inodes; else
//   4. every inode of every initialised group, in table order;
//   5. the hashed-inode bitmap and the digests of this run, in inode order.
#include "fs/ext/ext2_hashes.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext2_file_info.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100021;
constexpr uint32_t kDigestBytes = 16;

// Extends the last run only when the block directly follows it, so walk order matters: blocks 7,
// 8, 9, 20 give [7, 10) and [20, 21), while 8 followed by 7 gives two runs.
void AddRun(std::vector<std::pair<uint32_t, uint32_t>>& runs, uint32_t block) {
  if (!runs.empty() && runs.back().second == block) {
    ++runs.back().second;
    return;
  }
  runs.emplace_back(block, block + 1);
}

}  // namespace

// ---- the visitors ----

ExtInodeDigestVisitor::ExtInodeDigestVisitor(Ext2fsProcessor& volume, ext::InodeIndex index, bool in_use,
                                             const uint8_t* inode, const Bitmap& claimed)
    : ExtInodeVisitor(volume.walker(), index, in_use ? 1 : 0, inode), claimed_(claimed) {
  if (!md5_.Start()) ThrowNotEnoughMemory();
}

ExtInodeDigestVisitor::~ExtInodeDigestVisitor() = default;

void ExtInodeDigestVisitor::ProcessInode(const uint8_t* inode, uint32_t size) { md5_.Update(inode, size); }

void ExtInodeDigestVisitor::ProcessBlock(uint32_t block, bool mapping) {
  // Blocks of the current inode count too once a derived visitor marks them, so a block met twice
  // in one inode is rejected like one taken by another inode.
  if (claimed_.Test(block)) throw InvalidBlockList(1, kSiteFile);
  if (mapping) {
    ExtBlockAccess& v = access_;
    // The buffer is aligned to the volume's sector size, or to 512 when that size is reported as
    // zero.
    AlignedBuffer contents(v.volume().geometry().block_size, v.sector_size() != 0 ? v.sector_size() : 512);
    v.ReadBlocks(block, 1, contents.Get());
    md5_.Update(contents.Get(), v.volume().geometry().block_size);
  }
  AddRun(runs_, block);
}

bool ExtInodeDigestVisitor::Finish(uint8_t* digest) {
  // The count must exceed the attribute block itself: with an ACL a total of 1 yields no digest
  // and 2 does; without one, 1 is enough. On false, `digest` is left unwritten.
  if (total_blocks_ <= (HasAcl() ? 1u : 0u)) return false;
  if (!md5_.Finish(digest)) ThrowInternalError(2, kSiteFile, "Internal error: MD5 digest failed");
  return true;
}

void ExtHashVisitor::ProcessBlock(uint32_t block, bool mapping) {
  // The base call must come first. `claimed_` and `marks_` are the same bitmap, so marking before
  // the test would make every block look already claimed.
  ExtInodeDigestVisitor::ProcessBlock(block, mapping);
  marks_.Set(block);
}

// Marks the attribute block without testing it, because Ext lets several inodes share one. Zero
// means no such block, and a number beyond the volume is ignored here.
void ExtHashVisitor::StartInode() {
  const uint32_t acl = walker_.GetInodeFileAcl(inode_);
  if (acl != 0 && acl < access_.block_count()) marks_.Set(acl);
}

// ---- the pass ----

ExtHashPass::ExtHashPass(Ext2fsProcessor& volume, std::vector<uint64_t> snapshot_inodes, const Bitmap& hashed,
                         const AlignedBuffer& digests, Bitmap& unchanged)
    : volume_(volume),
      snapshot_inodes_(std::move(snapshot_inodes)),
      previous_(hashed),
      previous_digests_(digests.Get()),
      previous_count_(digests.Get() == nullptr ? 0 : digests.Size() / kDigestBytes),
      unchanged_(unchanged) {
  // Add looks inodes up by binary search, which needs this order.
  std::sort(snapshot_inodes_.begin(), snapshot_inodes_.end());
  // With no earlier bitmap the ranks stay null, and Add then records digests without comparing
  // them.
  if (previous_.End() != 0) previous_ranks_ = std::make_unique<CountedBitmap<Bitmap>>(&previous_);
}

void ExtHashPass::Add(uint32_t index, const uint8_t* digest, const Runs& runs) {
  if (index < volume_.volume().geometry().first_inode.value) return;
  const std::optional<ext::InodeIndex> journal = volume_.volume().geometry().journal_inode;
  if (journal && journal->value == index) return;
  // `index` counts from zero and the snapshot list from one, so index 11 is looked up as 12.
  if (std::binary_search(snapshot_inodes_.begin(), snapshot_inodes_.end(), uint64_t{index} + 1)) return;
  std::array<uint8_t, kDigestBytes> d;
  std::memcpy(d.data(), digest, kDigestBytes);
  // Recorded before any comparison, so new and changed inodes also reach the output of Finish.
  records_.emplace_back(index, d);
  if (previous_ranks_ == nullptr || !previous_.Test(index)) return;
  // The rank is the number of earlier hashed inodes below this one. With bits 12, 15 and 20 set,
  // index 15 has rank 1 and its digest starts at byte 16.
  const uint64_t rank = previous_ranks_->CountSet(0, index);
  if (rank >= previous_count_) return;
  if (std::memcmp(previous_digests_ + rank * kDigestBytes, digest, kDigestBytes) != 0) return;
  const uint32_t block_count = volume_.block_count();
  // Sized on the first match only, so a bitmap still empty after the pass means that no inode
  // matched.
  if (unchanged_.End() == 0) unchanged_.Reset(block_count);
  for (const auto& r : runs) {
    // The bound is tested before the count so that the range lies inside the bitmap. A nonzero
    // count means that another unchanged inode, or an earlier run of this one, already holds a
    // block of it.
    if (r.second > block_count || unchanged_.CountSet(r.first, r.second) != 0) throw InvalidBlockList(4, kSiteFile);
    unchanged_.MarkRange(r.first, r.second, true);
  }
}

void ExtHashPass::HashInodeTables(Bitmap& claimed) {
  Ext2fsProcessor& v = volume_;
  const Bitmap& in_use = v.allocation().inodes();
  const std::vector<uint32_t>& orphans = v.checker().orphans().to_delete();
  const uint32_t t = v.volume().geometry().table_blocks_per_group,
                 inodes_per_group = v.volume().geometry().inodes_per_group,
                 inode_size = v.volume().geometry().inode_size;
  // Holds one group's whole inode table and is reused for each group.
  AlignedBuffer table(size_t{t} * v.volume().geometry().block_size, v.sector_size() != 0 ? v.sector_size() : 512);
  uint8_t digest[kDigestBytes];
  for (uint32_t g = 0; g < v.volume().geometry().groups; ++g) {
    v.PollCancel();
    if (v.volume().IsGroupInodesUninit(g)) continue;
    const uint32_t base = g * inodes_per_group;
    // Spares reading the table of a group with no inode in use.
    if (in_use.CountSet(base, base + inodes_per_group) == 0) continue;
    v.ReadBlocks(v.volume().GetGroupInodeTableBlock(g), t, table.Get());
    for (uint32_t j = 0; j < inodes_per_group; ++j) {
      const uint32_t index = base + j;
      // Inodes on the orphan list get no digest, even when the bitmap still has them in use. The
      // search relies on the list being sorted.
      if (std::binary_search(orphans.begin(), orphans.end(), index)) continue;
      if (!in_use.Test(index)) continue;
      // The visitor lives for one inode, but `claimed` carries over, so blocks shared between
      // inodes of different groups are caught.
      ExtHashVisitor visitor(v, ext::InodeIndex{index}, true, table.Get() + size_t{j} * inode_size, claimed);
      visitor.Process();
      // An inode without a digest is not recorded, yet the blocks it marked stay claimed.
      if (visitor.Finish(digest)) Add(index, digest, visitor.runs());
    }
  }
}

// The traversal retains inodes out of order.
void ExtHashPass::Finish(Bitmap& hashed, AlignedBuffer& digests) {
  std::sort(records_.begin(), records_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the sort duplicates are neighbours. They must not pass: a repeated index would set one
  // bit but store two digests, shifting every later rank.
  for (size_t k = 1; k < records_.size(); ++k)
    if (records_[k].first == records_[k - 1].first)
      ThrowInternalError(3, kSiteFile, "Internal error: two digests for one inode");
  hashed.Reset(volume_.volume().geometry().inodes_count);
  AlignedBuffer out(records_.size() * kDigestBytes, 1);
  for (size_t k = 0; k < records_.size(); ++k) {
    // The k-th set bit belongs to the k-th digest, which is the pairing that Add's rank lookup
    // depends on in the next run.
    hashed.Set(records_[k].first);
    std::memcpy(out.Get() + k * kDigestBytes, records_[k].second.data(), kDigestBytes);
  }
  // Replaces the buffer that `previous_digests_` points into, so Add must not be called after
  // this.
  digests = std::move(out);
}

// ---- the processor's hand-off ----

void Ext2fsProcessor::CalculateIncrementalHashes(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) {
  // 1.
  unchanged.Reset(0);
  volume_.ReadGroupDescriptors();
  // Metadata blocks are marked before any inode is walked, so in step 4 an inode that claims one
  // fails with InvalidBlockList.
  allocation_.MarkMetadata(volume_, block_count_);
  journal_.Recover();
  // 2.
  ExtHashPass pass(*this, GetSnapshotData(), hashed, digests, unchanged);
  if (selection_.has_traversal()) {
    // 3.
    selection_.Traverse(&pass);
  } else {
    // 4.
    checker_.orphans().Clear();
    // A zero list head means there are no orphans; the list cleared above then excludes nothing.
    if (GetFSType() != kFSExt2 && volume_.superblock().last_orphan() != 0) checker_.CollectOrphans();
    if (!selection_.filter_set()) checker_.ReadInodeBitmaps();
    pass.HashInodeTables(allocation_.block_bitmap_a());
  }
  // 5.
  pass.Finish(hashed, digests);
}

}  // namespace resizer
