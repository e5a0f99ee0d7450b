// The ReiserFS tree walk: nodes collected by rank in batches, each referenced block taken once against the bitmap, objects counted, the node bitmap left for the resize.
#include "fs/reiserfs/reiserfs_tree_walk.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace resizer {
namespace reiserfs {

namespace {

constexpr unsigned kSiteFile = 0x90200006;

// The checking visitor: takes every child and data block of the node being
// parsed, and counts its stat data.
class TakingVisitor final : public NodeVisitor {
 public:
  TakingVisitor(const SuperblockGeometry& g, const CountedBitmap<Bitmap>& ranks, Bitmap& node_bits, Bitmap& visited,
                Bitmap& pending, std::unordered_map<uint32_t, uint16_t>& expected_level, ObjectCounts& counts,
                NamesCheck* names)
      : g_(g),
        ranks_(ranks),
        node_bits_(node_bits),
        visited_(visited),
        pending_(pending),
        expected_level_(expected_level),
        counts_(counts),
        names_(names) {}

  uint32_t Child(uint32_t node, uint32_t level, uint32_t child) override {
    const uint32_t r = Take(node, child, "child");
    node_bits_.Set(r);
    pending_.Set(r);
    expected_level_[r] = static_cast<uint16_t>(level - 1);
    return child;
  }
  uint32_t Data(uint32_t node, uint32_t block) override {
    visited_.Set(Take(node, block, "data block"));
    return block;
  }
  void Stat(uint32_t node, const StatData& stat) override {
    counts_.Count(stat);
    if (names_ != nullptr) names_->Stat(node, stat);
  }
  void Entry(uint32_t node, const DirectoryEntry& entry) override {
    if (names_ != nullptr) names_->Entry(node, entry);
  }
  void DirectoryItem(uint32_t, const ObjectKey& directory, uint32_t bytes) override {
    if (names_ != nullptr) names_->DirectoryItem(directory, bytes);
  }
  void SaveLink(uint32_t, uint32_t object_id) override {
    if (names_ != nullptr) names_->SaveLink(object_id);
  }

 private:
  uint32_t Take(uint32_t node, uint32_t block, const char* what) {
    // The place is put in words only when it is damaged.
    const auto where = [&] { return "node " + std::to_string(node) + ": " + what + " " + std::to_string(block); };
    if (block < g_.metadata_end || block >= g_.block_count)
      ThrowAt<CorruptNode>(1, kSiteFile, where() + " lies outside the tree's blocks");
    if (!ranks_.Test(block)) ThrowAt<CorruptBlockBitmap>(2, kSiteFile, where() + " is marked free");
    // A used block right after the last one taken is the next rank.
    const uint32_t r = have_last_ && block == last_block_ + 1 ? last_rank_ + 1 : ranks_.CountSet(0, block);
    have_last_ = true;
    last_block_ = block;
    last_rank_ = r;
    if (node_bits_.Test(r) || visited_.Test(r))
      ThrowAt<CorruptNode>(3, kSiteFile, where() + " is referred to twice");
    return r;
  }

  const SuperblockGeometry& g_;
  const CountedBitmap<Bitmap>& ranks_;
  Bitmap& node_bits_;
  Bitmap& visited_;
  Bitmap& pending_;
  std::unordered_map<uint32_t, uint16_t>& expected_level_;
  ObjectCounts& counts_;
  NamesCheck* names_;
  bool have_last_ = false;
  uint32_t last_block_ = 0, last_rank_ = 0;
};

}  // namespace

void ObjectCounts::Count(const StatData& stat) {
  switch (stat.mode & 0xF000) {
    case 0x1000: ++entries.fifos; break;
    case 0x2000: ++entries.char_devices; break;
    case 0x4000: ++directories; break;
    case 0x6000: ++entries.block_devices; break;
    case 0x8000:
      ++files;
      file_bytes += stat.size;
      if (stat.links >= 2) entries.extra_hard_links += stat.links - 1;
      break;
    case 0xA000: ++entries.symbolic_links; break;
    case 0xC000: ++entries.sockets; break;
    default: break;
  }
}

uint32_t TreeWalk::BatchBlocks(uint32_t block_size) {
  const uint32_t n = GetMaxIoBufferSize() / (block_size + 4);
  return n == 0 ? 1 : n;
}

TreeWalk::TreeWalk(const SuperblockGeometry& geometry, const Bitmap& used, BlockListReader read)
    : g_(geometry), used_(used), read_(std::move(read)) {}

TreeLayout TreeWalk::Run(ObjectCounts& counts, NamesCheck* names, CheckFindings* findings) {
  TreeLayout layout;
  layout.ranks.reset(new CountedBitmap<Bitmap>(&used_));
  const CountedBitmap<Bitmap>& ranks = *layout.ranks;
  const uint32_t u = ranks.CountSet(0, g_.block_count);
  layout.rank_count = u;
  layout.used_area_end = u == 0 ? g_.metadata_end : ranks.FindNthSet(0, u - 1, g_.block_count) + 1;
  if (!used_.Test(g_.root_block) || g_.root_block < g_.metadata_end)
    ThrowAt<CorruptBlockBitmap>(4, kSiteFile, "root block " + std::to_string(g_.root_block) + " is marked free");

  Bitmap visited(u), pending(u);
  layout.node_bits.Reset(u);
  std::unordered_map<uint32_t, uint16_t> expected_level;
  const uint32_t root_rank = ranks.CountSet(0, g_.root_block);
  layout.node_bits.Set(root_rank);
  pending.Set(root_rank);
  // The superblock's height counts one level above the root.
  expected_level[root_rank] = static_cast<uint16_t>(g_.tree_height - 1);

  TakingVisitor taker(g_, ranks, layout.node_bits, visited, pending, expected_level, counts, names);
  const uint32_t bs = g_.block_size;
  const uint32_t n = TreeWalk::BatchBlocks(bs);
  AlignedBuffer buffer(uint64_t{n} * bs, 4096);
  std::vector<uint32_t> blocks, batch_ranks;
  blocks.reserve(n);
  batch_ranks.reserve(n);
  // The scan goes on from the last collected rank and wraps once, so that a
  // whole walk looks at each rank a bounded number of times.
  uint32_t cursor = 0;
  for (;;) {
    blocks.clear();
    batch_ranks.clear();
    for (int pass = 0; pass < 2 && blocks.size() < n; ++pass) {
      const uint32_t from = pass == 0 ? cursor : 0, to = pass == 0 ? u : cursor;
      for (uint32_t r = pending.FindNextSet(from, to); r != kBitNotFound && r < to && blocks.size() < n;
           r = pending.FindNextSet(r + 1, to)) {
        pending.Set(r, false);
        visited.Set(r);
        batch_ranks.push_back(r);
        blocks.push_back(ranks.FindNthSet(0, r, g_.block_count));
        cursor = r + 1 < u ? r + 1 : 0;
      }
    }
    if (blocks.empty()) break;
    read_(blocks.data(), static_cast<uint32_t>(blocks.size()), buffer.Get());
    for (size_t i = 0; i < blocks.size(); ++i) {
      uint8_t* node = buffer.Get() + uint64_t{i} * bs;
      const uint32_t r = batch_ranks[i];
      const uint16_t want = expected_level[r];
      expected_level.erase(r);
      if (NodeLevel(node) != want)
        ThrowAt<CorruptNode>(5, kSiteFile, "node " + std::to_string(blocks[i]) + ": level " +
                                                std::to_string(NodeLevel(node)) + " where " + std::to_string(want) +
                                                " belongs");
      if (!ParseNode(node, bs, blocks[i], taker)) layout.node_bits.Set(r, false);
    }
  }
  const uint32_t missed = visited.FindNthClear(0, 0, u);
  if (missed != kBitNotFound && missed < u)
    ThrowAt<CorruptBlockBitmap>(6, kSiteFile, "block " + std::to_string(ranks.FindNthSet(0, missed, g_.block_count)) +
                                                  " is marked used but no node refers to it");
  if (names != nullptr) {
    CheckFindings ignored;
    names->Finish(findings != nullptr ? *findings : ignored);
  }
  return layout;
}

}  // namespace reiserfs
}  // namespace resizer
