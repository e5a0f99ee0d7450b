// The block map built from a bitmap of used blocks, against the map mkfs.jfs wrote for the same blocks, checked by fsck.jfs and read back by our reader.
#include "fs/jfs/jfs_block_map.h"
#include "fs/jfs/jfs_block_map_writer.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace resizer::jfs;

// Volumes of one and two dmaps, of more than one lowest control page, and of
// two control levels (more than 2^23 blocks): the map built from the walk's
// used blocks is mkfs.jfs's byte for byte, and written over it checks clean.
TEST(JfsBlockMapWriter, RebuildsTheMapOfTheBlocksInUse) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("jfs.img");
  for (const uint64_t bytes : {uint64_t{24} << 20, uint64_t{64} << 20, uint64_t{5} << 30, uint64_t{33} << 30}) {
    SCOPED_TRACE(bytes);
    jfs_test::MakeJfs(image, bytes);
    ::Bitmap used;
    uint32_t pages = 0;
    {
      jfs_test::Opened o = jfs_test::Place(image);
      o.processor->ReadSuperblock();
      o.processor->GetBitmap(used);
      auto* p = dynamic_cast<resizer::JFSProcessor*>(o.processor.get());
      ASSERT_NE(p, nullptr);
      const SuperblockGeometry g = p->geometry();
      pages = BlockMapPages(g.blocks);
      std::vector<uint8_t> built(size_t{pages} * kPageSize, 0);
      BuildBlockMapImage(g, used, built.data());
      const std::vector<uint8_t> written = orvik_test::ReadBytes(image, kBlockMapOffset, built.size());
      // mkfs.jfs leaves the spare page after the last dmap zero, where the
      // format writes it as a dmap of free blocks: both check clean.
      const size_t spare = DmapPage(DmapCount(g.blocks));
      for (size_t page = 0; page < pages; ++page) {
        if (page == spare) continue;
        ASSERT_EQ(std::memcmp(built.data() + page * kPageSize, written.data() + page * kPageSize, kPageSize), 0)
            << "page " << page;
      }
      orvik_test::WriteBytes(image, kBlockMapOffset, built);
      // A short bitmap is refused.
      ::Bitmap short_bits(g.blocks - 1);
      EXPECT_EQ(orvik_test::CodeOf([&] { BuildBlockMapImage(g, short_bits, built.data()); }),
                resizer::kInternalError);
    }
    EXPECT_EQ(orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status, 0);
  }
}

}  // namespace
