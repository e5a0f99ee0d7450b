// FAT resize phases 6 and 7: the destination's used clusters counted against its free ones, and its FAT table built
// from the source's chains through the block map and the root map.
#include "engine/engine_errors.h"
#include "fs/fat/fat_resizer.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100066;

}  // namespace

void FatResizer::CountUsedClusters() {
  const uint32_t clusters = new_.block_count();
  dest_.table().Rank();
  if (uint64_t{new_.free_blocks()} + new_.table().used_count() != clusters)
    ThrowInternalError(1, kSiteFile, "Internal error: used block count precalculated incorrectly");
}

void FatResizer::BuildTable() {
  const FATProcessor& d = new_;
  const uint32_t clusters = d.block_count();
  dest_.table().InitValues(d.table().used_count());
  for (uint32_t c = 0; c < bad_.End(); ++c)
    if (bad_.Test(c) && d.table().IsUsed(c)) dest_.SetTableValue(d.table().IndexOf(c), fat::kBadCluster);
  if (clustered_root_ && root_map_.Count() != 0) {
    const uint32_t last = root_map_.Count() - 1;
    for (uint32_t k = last + 1; k-- > 0;) {
      const uint32_t t = d.table().IndexOf(root_map_.Get(k));
      dest_.SetTableValue(t, k == last ? fat::kEndOfChain : static_cast<int32_t>(d.table().IndexOf(root_map_.Get(k + 1))));
    }
  }
  for (uint32_t block = 0; block < map_.Count(); ++block) {
    const std::optional<uint32_t> planned = map_.Cluster(block);
    if (!planned.has_value()) continue;
    if (*planned >= clusters || !d.table().IsUsed(*planned))
      ThrowInternalError(2, kSiteFile, "Internal error: invalid value in block map");
    const uint32_t t = d.table().IndexOf(*planned);
    int32_t next = fat::kEndOfChain;
    const std::optional<uint32_t> following = blocks_->NextBlock(blocks_->BlockHead(block));
    if (following.has_value()) {
      const uint32_t index = blocks_->FirstBlockIndex(*following);
      const std::optional<uint32_t> nd = map_.Cluster(index);
      if (nd.has_value()) {
        if (*nd >= clusters || !d.table().IsUsed(*nd))
          ThrowInternalError(3, kSiteFile, "Internal error: invalid value in block map");
        next = static_cast<int32_t>(d.table().IndexOf(*nd));
      }
    }
    // The root chain linked from the root map keeps its links.
    if (next == fat::kEndOfChain && d.table().Value(t) >= 0) continue;
    dest_.SetTableValue(t, next);
  }
}

}  // namespace resizer
