// The JFS resize block remapping over real volumes: mkfs.jfs volumes filled by the library's writers, planned for shrinks, grows, copies and moves by blocks and by sectors; every used block gets a destination of its own, stays on its sectors or moves in order onto the lowest free places, and planning writes nothing.
#include "engine/file_disk.h"
#include "fs/jfs/jfs_least_size.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_resize.h"
#include "fs/jfs/jfs_resize_views.h"
#include "tests/fs/jfs/jfs_resize_fill_support.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using resizer::JFSProcessor;
using resizer::jfs::InodeExtentView;
using resizer::jfs::OrdinaryBlockView;
using resizer::jfs::PlannedBlockPlaces;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kAt = 32 * kMiB;  // where the volume lies in its image

// One filled source volume.
struct VolumeFixture {
  const char* name;
  uint64_t bytes;
  std::function<void(const std::string&)> fill;
};

void FillSpread(const std::string& image) {
  uint32_t first_data = 0, blocks = 0;
  {
    jfs_test::Checked c(image);
    first_data = c.jfs->geometry().first_data_block;
    blocks = c.jfs->geometry().blocks;
  }
  jfs_test::AddFiles(image, jfs_test::SpreadFiles(first_data, blocks), jfs_test::SpreadTreePage(first_data), 45);
}

const VolumeFixture kVolumes[] = {
    {"128 MiB, files at the start, middle and end", 128 * kMiB, FillSpread},
    {"512 MiB, files at the start, middle and end", 512 * kMiB, FillSpread},
    // Inode extents whose blocks run against inode order, directory pages.
    {"128 MiB, 152 inodes in extents out of order", 128 * kMiB,
     [](const std::string& image) {
       jfs_test::AddTree(image, {3000, 5000, 1000, 7000}, 9000, 4545, {{0, 8}, {6, 1}, {11, 0}}, {40, 41, 42, 43});
     }},
    // 584 files one block apart over the data area's first 6 MiB.
    {"64 MiB, 584 files in 19 extents", 64 * kMiB,
     [](const std::string& image) {
       std::vector<uint32_t> extents;
       for (uint32_t k = 0; k < 18; ++k) extents.push_back(1000 + 8 * k);
       jfs_test::AddTree(image, extents, 2000, 588, {{0, 8}, {0, 8}, {8, 0}});
     }},
};

// A planned placement, in bytes: in the source's image at `to` (a resize
// or a move over its own sectors), or in an image of its own.
struct PlacementCase {
  const char* name;
  bool elsewhere;
  std::function<uint64_t(uint64_t volume, uint64_t least)> to, size;
};

const PlacementCase kPlacements[] = {
    {"shrink in place to 60 %", false, [](uint64_t, uint64_t) { return kAt; },
     [](uint64_t v, uint64_t) { return v * 6 / 10 / 4096 * 4096; }},
    {"shrink in place to the least size", false, [](uint64_t, uint64_t) { return kAt; },
     [](uint64_t, uint64_t least) { return least; }},
    {"grow in place x2", false, [](uint64_t, uint64_t) { return kAt; }, [](uint64_t v, uint64_t) { return 2 * v; }},
    {"forward by 3 blocks", false, [](uint64_t, uint64_t) { return kAt + 3 * 4096; },
     [](uint64_t v, uint64_t) { return v; }},
    {"backward by 8 MiB, shrunk to 60 %", false, [](uint64_t, uint64_t) { return kAt - 8 * kMiB; },
     [](uint64_t v, uint64_t) { return v * 6 / 10 / 4096 * 4096; }},
    {"forward by 16 MiB, shrunk to the least size", false, [](uint64_t, uint64_t) { return kAt + 16 * kMiB; },
     [](uint64_t, uint64_t least) { return least; }},
    {"backward by 2 blocks and 1 sector, shrunk to the least size", false,
     [](uint64_t, uint64_t) { return kAt - 2 * 4096 - 512; }, [](uint64_t, uint64_t least) { return least; }},
    {"forward by 5 sectors", false, [](uint64_t, uint64_t) { return kAt + 5 * 512; },
     [](uint64_t v, uint64_t) { return v; }},
    {"backward by a block and 3 sectors, grown by 40 MiB", false,
     [](uint64_t, uint64_t) { return kAt - 4096 - 3 * 512; }, [](uint64_t v, uint64_t) { return v + 40 * kMiB; }},
    {"copy elsewhere to the least size", true, [](uint64_t, uint64_t) { return uint64_t{0}; },
     [](uint64_t, uint64_t least) { return least; }},
    {"copy elsewhere to 200 %", true, [](uint64_t, uint64_t) { return uint64_t{0}; },
     [](uint64_t v, uint64_t) { return 2 * v; }},
};

std::unique_ptr<resizer::FileDisk> OpenDisk(const std::string& image) {
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(image, true, 512, error));
  EXPECT_NE(disk, nullptr) << image << ": error " << std::hex << error.GetCode();
  return disk;
}

// The properties of one plan: `what` names the case.
void ExpectRemapProperties(const PlannedBlockPlaces& p, bool elsewhere, const std::string& what) {
  const uint32_t s_offset = p.source.common_offset, d_offset = p.destination.common_offset;
  const OrdinaryBlockView ordinary(&p.destination);
  const InodeExtentView source_extents(&p.source, true);
  // A free place: an ordinary destination block whose sectors hold no used
  // source block and no source inode.
  const auto free_place = [&](uint32_t to) {
    if (!ordinary.Test(to)) return false;
    const int64_t s = int64_t{to} + d_offset - s_offset;
    return s < 0 || s >= int64_t{p.source.blocks} ||
           (!p.used.Test(static_cast<uint32_t>(s)) && !source_extents.Test(static_cast<uint32_t>(s)));
  };
  ASSERT_EQ(p.blocks.size(), p.used.CountSet(1, p.source.blocks)) << what;
  ASSERT_GT(p.blocks.size(), 10u) << what;
  std::set<uint32_t> destinations;
  std::vector<uint32_t> moved;
  for (const auto& [b, to] : p.blocks) {
    ASSERT_TRUE(ordinary.Test(to)) << what << ": " << b << " -> " << to << " is no ordinary block";
    ASSERT_TRUE(destinations.insert(to).second) << what << ": " << to << " given twice";
    if (uint64_t{to} + d_offset == uint64_t{b} + s_offset) continue;
    ASSERT_TRUE(free_place(to)) << what << ": " << b << " -> " << to << " lands on the source's blocks";
    ASSERT_TRUE(moved.empty() || to > moved.back()) << what << ": " << b << " -> " << to << " breaks the order";
    moved.push_back(to);
  }
  if (elsewhere) {
    EXPECT_EQ(moved.size(), p.blocks.size()) << what << ": on another disk every block moves";
  }
  if (moved.empty()) return;
  // The moved blocks fill the free places from the lowest up, none skipped.
  uint32_t free_below = 0;
  for (uint32_t to = 0; to <= moved.back(); ++to) free_below += free_place(to);
  EXPECT_EQ(free_below, moved.size()) << what;
}

TEST(JfsResizeRemapOnVolumes, RemapBlockIsInjectiveAndKeepsOrderOverEveryUsedBlock) {
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string volume = dir.Join("volume.img"), image = dir.Join("disk.img"), other = dir.Join("other.img");
  for (const VolumeFixture& v : kVolumes) {
    SCOPED_TRACE(v.name);
    jfs_test::MakeJfs(volume, v.bytes, "REMAP");
    v.fill(volume);
    ASSERT_EQ(orvik_test::RunTool({"fsck.jfs", "-n", "-f", volume}).status, 0);
    orvik_test::MakeImage(image, kAt + 2 * v.bytes + 64 * kMiB);
    orvik_test::WriteBytes(image, kAt, orvik_test::ReadBytes(volume, 0, v.bytes));
    const std::string md5 = orvik_test::Md5OfFile(image);
    std::unique_ptr<resizer::FileDisk> disk = OpenDisk(image);
    ASSERT_NE(disk, nullptr);
    JFSProcessor source;
    source.SetPlacement(disk.get(), 512, kAt / 512, v.bytes / 512, nullptr, nullptr, nullptr, nullptr);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    const std::optional<uint32_t> least = resizer::jfs::LeastSizeBlocks(source);
    ASSERT_TRUE(least.has_value());
    for (const PlacementCase& c : kPlacements) {
      SCOPED_TRACE(c.name);
      const uint64_t to = c.to(v.bytes, uint64_t{*least} * 4096), size = c.size(v.bytes, uint64_t{*least} * 4096);
      std::unique_ptr<resizer::FileDisk> other_disk;
      if (c.elsewhere) {
        orvik_test::MakeImage(other, size);
        other_disk = OpenDisk(other);
        ASSERT_NE(other_disk, nullptr);
      }
      JFSProcessor destination;
      destination.SetPlacement(c.elsewhere ? other_disk.get() : disk.get(), 512, to / 512, size / 512, nullptr,
                               nullptr, nullptr, nullptr);
      destination.CalculateParameters(nullptr, &source);
      const PlannedBlockPlaces p = resizer::jfs::PlanBlockPlaces(source, destination);
      ExpectRemapProperties(p, c.elsewhere, std::string(v.name) + ", " + c.name);
    }
    EXPECT_EQ(orvik_test::Md5OfFile(image), md5) << "the planning wrote";
  }
}

}  // namespace
