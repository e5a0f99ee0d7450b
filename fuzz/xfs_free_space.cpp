// Fuzz target: the XFS superblock validator and the free-space walk (AGF, free-list ring, by-block B-tree) over a damaged two-group volume.
//
// The volume is built here: two groups of 256 blocks of 512 bytes, each with
// its AGF, a free list of two blocks and a by-block leaf of two extents. The
// input's 4-byte groups each store one byte: bytes 0-1 pick an offset in the
// first eight blocks of a group, byte 2 the group, byte 3 the value. The
// validator reads the input itself as a superblock. Only error values may
// come out, and no read leaves the volume.
#include "engine/bitmap.h"
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "foundation/common/byte_order.h"
#include "fs/xfs/xfs_free_space.h"
#include "fs/xfs/xfs_superblock_validator.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kGroupBlocks = 256;
constexpr uint32_t kGroups = 2;

std::vector<uint8_t> Template() {
  std::vector<uint8_t> v(size_t{kGroups} * kGroupBlocks * kBlock, 0);
  for (uint32_t a = 0; a < kGroups; ++a) {
    uint8_t* g = v.data() + size_t{a} * kGroupBlocks * kBlock;
    uint8_t* agf = g + 512;
    Common::PutBe32(agf + 0, 0x58414746);
    Common::PutBe32(agf + 4, 1);
    Common::PutBe32(agf + 8, a);
    Common::PutBe32(agf + 12, kGroupBlocks);
    Common::PutBe32(agf + 16, 4);  // by-block root
    Common::PutBe32(agf + 20, 5);  // by-count root
    Common::PutBe32(agf + 28, 1);
    Common::PutBe32(agf + 32, 1);
    Common::PutBe32(agf + 40, 0);
    Common::PutBe32(agf + 44, 1);
    Common::PutBe32(agf + 48, 2);
    uint8_t* agfl = g + 3 * 512;
    Common::PutBe32(agfl + 0, 6);
    Common::PutBe32(agfl + 4, 7);
    uint8_t* leaf = g + 4 * kBlock;
    Common::PutBe32(leaf + 0, 0x41425442);
    Common::PutBe16(leaf + 6, 2);
    Common::PutBe32(leaf + 8, 0xFFFFFFFF);
    Common::PutBe32(leaf + 12, 0xFFFFFFFF);
    Common::PutBe32(leaf + 16, 10), Common::PutBe32(leaf + 20, 20);
    Common::PutBe32(leaf + 24, 100), Common::PutBe32(leaf + 28, 50);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = Template();
  resizer::NewHandlerGuard guard;
  // The input as a superblock on a partition of the template's size.
  uint8_t superblock[512] = {};
  std::memcpy(superblock, data, size < sizeof(superblock) ? size : sizeof(superblock));
  try {
    resizer::xfs::ValidateSuperblock(superblock, 512, base.size() / 512);
  } catch (const Common::Error&) {
  }

  std::vector<uint8_t> volume = base;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t offset = (uint32_t{data[i]} | uint32_t{data[i + 1]} << 8) % (8 * kBlock);
    const uint32_t group = data[i + 2] % kGroups;
    volume[size_t{group} * kGroupBlocks * kBlock + offset] = data[i + 3];
  }
  resizer::xfs::Geometry g;
  g.version_number = 4;
  g.block_size = kBlock;
  g.sector_size = 512;
  g.ag_count = kGroups;
  g.ag_blocks = kGroupBlocks;
  g.block_count = kGroups * kGroupBlocks;
  g.log_start = kGroupBlocks + 200;
  g.log_length = 16;
  resizer::xfs::FreeSpaceWalk walk(g, [&volume](uint64_t offset, uint32_t bytes, uint8_t* out) {
    if (offset > volume.size() || bytes > volume.size() - offset)
      resizer::ThrowInternalError(1, 0x5010FF10, "Internal error: read outside the volume");
    std::memcpy(out, volume.data() + offset, bytes);
  });
  try {
    Bitmap used;
    walk.Run(used);
  } catch (const Common::Error&) {
  }
  return 0;
}
