// The FAT copies written from a FatTable and read back into one: every entry width, batches that split 12-bit pairs
// and entries, a compared copy that differs, and odd first entries; FSInfo's next-free hint.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_table_reader.h"
#include "fs/fat/fat_table_writer.h"

namespace resizer {
namespace {

constexpr uint32_t kSector = 512;

// A volume of `clusters` clusters with two FAT copies after one reserved sector, held in memory.
struct MemoryFats {
  MemoryFats(uint32_t clusters, uint32_t bits) : shape{bits, fat::FatSectorsFor(clusters, kSector, bits), 0} {
    g.reserved_sectors = 1;
    g.fat_count = 2;
    g.sectors_per_fat = shape.fat_sectors;
    g.clusters = clusters;
    sectors.assign((1 + 2 * size_t{shape.fat_sectors}) * kSector, 0);
  }
  FatSectorReader reader() {
    return [this](uint64_t s, uint32_t n, void* b) { std::memcpy(b, sectors.data() + s * kSector, size_t{n} * kSector); };
  }
  FatSectorWriter writer() {
    return [this](uint64_t s, uint32_t n, const void* b) { std::memcpy(sectors.data() + s * kSector, b, size_t{n} * kSector); };
  }
  fat::FatGeometry g;
  FatTableShape shape;
  std::vector<uint8_t> sectors;
};

// Chains over every third cluster: 0 -> 3 -> 6 ... with a bad cluster and an end mark between.
void BuildTable(FatTable& t, uint32_t clusters) {
  t.Clear(clusters);
  for (uint32_t c = 0; c < clusters; c += 3) t.SetUsed(c, true);
  t.Rank();
  t.InitValues(t.used_count());
  for (uint32_t i = 0; i < t.used_count(); ++i)
    t.SetValue(i, i % 7 == 6 ? fat::kEndOfChain : i % 11 == 10 ? fat::kBadCluster : static_cast<int32_t>((i + 1) % t.used_count()));
}

TEST(FatTableCopies, WrittenCopiesReadBackAsTheTableInEveryWidthAndBatch) {
  const struct {
    uint32_t bits, clusters, batch;
  } cases[] = {{12, 4000, 3}, {12, 1000, 126}, {16, 30000, 1}, {16, 30000, 126}, {32, 70000, 1}, {32, 70000, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, batch " << c.batch);
    MemoryFats m(c.clusters, c.bits);
    m.shape.batch_sectors = c.batch;
    FatTable table;
    BuildTable(table, c.clusters);
    for (uint32_t copy = 0; copy < 2; ++copy) WriteFatCopy(table, m.g, m.shape, c.clusters, kSector, copy, m.writer());
    uint32_t flags = 0;
    FatTable read;
    FatTableReader reader(read, m.g, m.shape, c.clusters, kSector, m.reader(), flags);
    reader.ReadCopyInUse();
    read.Rank();
    EXPECT_FALSE(reader.CompareCopies().has_value());
    reader.SetValues();
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(read.used_count(), table.used_count());
    for (uint32_t i = 0; i < table.used_count(); ++i) {
      ASSERT_EQ(read.ClusterOf(i), table.ClusterOf(i)) << i;
      ASSERT_EQ(read.Value(i), table.Value(i)) << i;
    }
  }
}

TEST(FatTableCopies, ADifferingCopyIsNamedNearItsClusterAndOddHeadsAreFlagged) {
  for (uint32_t bits : {12u, 16u, 32u}) {
    SCOPED_TRACE(bits);
    const uint32_t clusters = bits == 12 ? 3000 : bits == 16 ? 20000 : 70000;
    MemoryFats m(clusters, bits);
    m.shape.batch_sectors = bits == 12 ? 126 : 127;
    FatTable table;
    BuildTable(table, clusters);
    for (uint32_t copy = 0; copy < 2; ++copy) WriteFatCopy(table, m.g, m.shape, clusters, kSector, copy, m.writer());
    // Copy 2 marks free cluster 1000 (cluster number 1002) as an end of chain.
    const fat::FatEntryCodec codec(bits);
    uint8_t* second = m.sectors.data() + (1 + size_t{m.shape.fat_sectors}) * kSector;
    codec.Put(second, 0, uint64_t{m.shape.fat_sectors} * kSector, 1000 + 2, codec.end_of_chain());
    // Copy 1's entry 1 is not the end mark.
    m.sectors[kSector + 2] = 0;
    uint32_t flags = 0;
    FatTable read;
    FatTableReader reader(read, m.g, m.shape, clusters, kSector, m.reader(), flags);
    reader.ReadCopyInUse();
    read.Rank();
    const std::optional<FatCopyDifference> d = reader.CompareCopies();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->copy, 1u);
    EXPECT_EQ(d->near_cluster, 1002u);  // the next used cluster after the last that agreed
    EXPECT_EQ(flags & 0x1, 0x1u);
  }
}

// FSInfo's next-free hint: the first clear bit as a cluster number, none
// when every cluster is used or there are none.
TEST(FatTableCopies, NextFreeHintIsTheFirstFreeClusterNumber) {
  const struct {
    uint32_t clusters;
    std::vector<uint32_t> used;
    uint32_t hint;
  } cases[] = {{0, {}, fat::kFsInfoNoHint},
               {5, {}, 2},
               {5, {0, 1, 3}, 4},
               {5, {0, 1, 2, 3}, 6},
               {5, {0, 1, 2, 3, 4}, fat::kFsInfoNoHint},
               {70000, {0, 1, 2}, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clusters << " clusters, " << c.used.size() << " used");
    FatTable table;
    table.Clear(c.clusters);
    for (uint32_t u : c.used) table.SetUsed(u, true);
    table.Rank();
    EXPECT_EQ(FatFirstFreeClusterNumber(table, c.clusters), c.hint);
  }
}

}  // namespace
}  // namespace resizer
