// The writer's ring of buffer parts: how the areas are split and how the current part moves.
#include "engine/block_buffer_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BlockBufferSetTest, PartsSplitTheAreasByRemainingCapacity) {
  struct Case {
    uint32_t capacity, parts;
    std::vector<uint32_t> capacities;
  };
  const Case cases[] = {
      {10, 4, {2, 2, 3, 3}},
      {3, 4, {0, 1, 1, 1}},
      {100, 1, {100}},
      {7, 0, {7}},  // a count of 0 parts is taken as 1
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> data(c.capacity * 512);
    std::vector<uint32_t> list(c.capacity * 2);
    resizer::BlockBufferSet set;
    set.Split(data.data(), list.data(), c.capacity, 512, 2, c.parts);
    ASSERT_EQ(set.PartCount(), c.capacities.size());
    uint32_t offset = 0;
    for (uint32_t k = 0; k < set.PartCount(); ++k) {
      EXPECT_EQ(set.CurrentIndex(), k);
      EXPECT_EQ(set.CurrentCount(), c.capacities[k]);
      EXPECT_EQ(set.CurrentData(), data.data() + offset * 512);
      EXPECT_EQ(set.CurrentBlockNumbers(), list.data() + offset * 2);
      offset += c.capacities[k];
      set.Advance();
    }
    EXPECT_EQ(offset, c.capacity);
    EXPECT_EQ(set.CurrentIndex(), 0u);  // the ring wraps
  }
}

}  // namespace
