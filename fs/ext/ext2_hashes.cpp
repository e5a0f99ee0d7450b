// Ext2 incremental hashes: an MD5 digest per inode, the comparison with the earlier backup's digests by rank, and the unchanged-blocks bitmap.
//
// Steps of CalculateIncrementalHashes:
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
    : InodeProcessor(volume, index, in_use ? 1 : 0, inode), claimed_(claimed) {
  if (!md5_.Start()) ThrowNotEnoughMemory();
}

ExtInodeDigestVisitor::~ExtInodeDigestVisitor() = default;

void ExtInodeDigestVisitor::ProcessInode(const uint8_t* inode, uint32_t size) { md5_.Update(inode, size); }

void ExtInodeDigestVisitor::ProcessBlock(uint32_t block, bool mapping) {
  if (claimed_.Test(block)) throw InvalidBlockList(1, kSiteFile);
  if (mapping) {
    Ext2fsProcessor& v = processor_;
    AlignedBuffer contents(v.block_size(), v.sector_size() != 0 ? v.sector_size() : 512);
    v.ReadBlocks(block, 1, contents.Get());
    md5_.Update(contents.Get(), v.block_size());
  }
  AddRun(runs_, block);
}

bool ExtInodeDigestVisitor::Finish(uint8_t* digest) {
  if (total_blocks_ <= (HasAcl() ? 1u : 0u)) return false;
  if (!md5_.Finish(digest)) ThrowInternalError(2, kSiteFile, "Internal error: MD5 digest failed");
  return true;
}

void ExtHashVisitor::ProcessBlock(uint32_t block, bool mapping) {
  ExtInodeDigestVisitor::ProcessBlock(block, mapping);
  marks_.Set(block);
}

void ExtHashVisitor::StartInode() {
  const uint32_t acl = processor_.GetInodeFileAcl(inode_);
  if (acl != 0 && acl < processor_.block_count()) marks_.Set(acl);
}

// ---- digest records ----

void Ext2fsProcessor::AddInodeDigest(uint32_t index, const uint8_t* digest,
                                     const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
  HashPass* pass = hash_pass_;
  if (pass == nullptr) return;  // a traversal without a hashing pass
  if (index < first_inode_.value) return;
  if (journal_inode_ && journal_inode_->value == index) return;
  if (std::binary_search(pass->snapshot_inodes.begin(), pass->snapshot_inodes.end(), uint64_t{index} + 1)) return;
  std::array<uint8_t, kDigestBytes> d;
  std::memcpy(d.data(), digest, kDigestBytes);
  pass->records.emplace_back(index, d);
  if (pass->previous_ranks == nullptr || !pass->previous->Test(index)) return;
  const uint64_t rank = pass->previous_ranks->CountSet(0, index);
  if (rank >= pass->previous_count) return;
  if (std::memcmp(pass->previous_digests + rank * kDigestBytes, digest, kDigestBytes) != 0) return;
  Bitmap& unchanged = *pass->unchanged;
  if (unchanged.End() == 0) unchanged.Reset(block_count_);
  for (const auto& r : runs) {
    if (r.second > block_count_ || unchanged.CountSet(r.first, r.second) != 0) throw InvalidBlockList(4, kSiteFile);
    unchanged.MarkRange(r.first, r.second, true);
  }
}

// ---- the pass ----

void Ext2fsProcessor::CalculateIncrementalHashes(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) {
  // 1.
  unchanged.Reset(0);
  ReadGroupDescriptors();
  MarkMetadataBlocks();
  RecoverJournal();
  // 2. The earlier state is copied: `hashed` and `digests` are rewritten at the end.
  HashPass pass;
  pass.snapshot_inodes = GetSnapshotData();
  std::sort(pass.snapshot_inodes.begin(), pass.snapshot_inodes.end());
  const Bitmap previous(hashed);
  pass.previous = &previous;
  if (previous.End() != 0) pass.previous_ranks = std::make_unique<CountedBitmap<Bitmap>>(&previous);
  pass.previous_digests = digests.Get();
  pass.previous_count = digests.Get() == nullptr ? 0 : digests.Size() / kDigestBytes;
  pass.unchanged = &unchanged;
  hash_pass_ = &pass;
  struct Clear {
    HashPass*& p;
    ~Clear() { p = nullptr; }
  } clear{hash_pass_};
  if (traversal_callback_ != nullptr) {
    // 3.
    TraverseFiles();
  } else {
    // 4.
    orphans_to_delete_.clear();
    orphans_to_truncate_.clear();
    if (GetFSType() != kFSExt2 && Sb().last_orphan() != 0) CollectOrphans();
    if (!filter_set_) ReadInodeBitmaps();
    const uint32_t t = table_blocks_per_group_;
    AlignedBuffer table(size_t{t} * block_size_, sector_size_ != 0 ? sector_size_ : 512);
    uint8_t digest[kDigestBytes];
    for (uint32_t g = 0; g < groups_; ++g) {
      CheckCancel();
      if (IsGroupInodesUninit(g)) continue;
      const uint32_t base = g * inodes_per_group_;
      if (inode_bitmap_.CountSet(base, base + inodes_per_group_) == 0) continue;
      ReadBlocks(GetGroupInodeTableBlock(g), t, table.Get());
      for (uint32_t j = 0; j < inodes_per_group_; ++j) {
        const uint32_t index = base + j;
        if (std::binary_search(orphans_to_delete_.begin(), orphans_to_delete_.end(), index)) continue;
        const bool in_use = inode_bitmap_.Test(index);
        if (!in_use) continue;
        ExtHashVisitor v(*this, ext::InodeIndex{index}, in_use, table.Get() + size_t{j} * inode_size_, block_bitmap_a_);
        v.Process();
        if (v.Finish(digest)) AddInodeDigest(index, digest, v.runs());
      }
    }
  }
  // 5. The traversal retains inodes out of order.
  std::sort(pass.records.begin(), pass.records.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 1; k < pass.records.size(); ++k)
    if (pass.records[k].first == pass.records[k - 1].first)
      ThrowInternalError(3, kSiteFile, "Internal error: two digests for one inode");
  hashed.Reset(inodes_count_);
  AlignedBuffer out(pass.records.size() * kDigestBytes, 1);
  for (size_t k = 0; k < pass.records.size(); ++k) {
    hashed.Set(pass.records[k].first);
    std::memcpy(out.Get() + k * kDigestBytes, pass.records[k].second.data(), kDigestBytes);
  }
  digests = std::move(out);
}

}  // namespace resizer
