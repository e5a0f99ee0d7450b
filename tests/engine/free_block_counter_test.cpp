// Free-block counter: agreement of a bitmap with a claimed free count, split chunks and the three failures.
#include "engine/free_block_counter.h"

#include <orvik/error.h>

#include <gtest/gtest.h>

#include "error_text.h"

#include <string>
#include <vector>

namespace {

// A bitmap of `bits` bits with the given blocks set, padded to whole chunks.
std::vector<uint8_t> Bitmap(uint32_t bits, uint32_t chunk, std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
  uint32_t chunks = (bits + chunk - 1) / chunk;
  std::vector<uint8_t> map((size_t{chunks} * chunk + 7) / 8, 0);
  for (auto [from, to] : runs)
    for (uint32_t b = from; b < to; ++b) map[b / 8] |= uint8_t(1u << (b % 8));
  return map;
}

uint32_t Feed(resizer::FreeBlockCounter& counter, const std::vector<uint8_t>& map, uint32_t chunk, uint32_t chunks) {
  for (uint32_t i = 0; i < chunks; ++i) counter.AddChunk(map.data() + size_t{i} * chunk / 8);
  return counter.Finish();
}

TEST(FreeBlockCounter, FinishesWithUsedPlusBlocksBeyondIt) {
  const struct {
    uint32_t total, free, chunk;
    std::initializer_list<std::pair<uint32_t, uint32_t>> runs;
    uint32_t expected;
  } cases[] = {
      {100, 40, 64, {{0, 60}}, 60},
      {100, 40, 64, {{0, 59}, {70, 71}}, 61},          // one used block above the claimed used count
      {100, 40, 64, {{0, 50}, {90, 100}}, 70},
      {100, 40, 64, {{0, 30}, {64, 94}}, 90},          // the split falls inside the second chunk
      {100, 100, 64, {}, 0},
      {100, 0, 64, {{0, 100}}, 100},
      {128, 64, 64, {{64, 128}}, 128},                 // chunk boundary equals the used count
      {100, 40, 8, {{0, 59}, {99, 100}}, 61},
      {100, 40, 64, {{0, 60}, {100, 128}}, 60},        // bits past the total are ignored
  };
  for (const auto& c : cases) {
    resizer::FreeBlockCounter counter(c.total, c.free, c.chunk);
    auto map = Bitmap(c.total, c.chunk, c.runs);
    EXPECT_EQ(Feed(counter, map, c.chunk, (c.total + c.chunk - 1) / c.chunk), c.expected)
        << c.total << " " << c.free << " " << c.chunk;
  }
}

TEST(FreeBlockCounter, Failures) {
  using engine_test::ExpectInternalError;
  ExpectInternalError([] { resizer::FreeBlockCounter counter(10, 11, 8); },
                      "Internal error: free block count too big");
  auto map = Bitmap(100, 64, {{0, 60}});
  ExpectInternalError(
      [&] {
        resizer::FreeBlockCounter incomplete(100, 40, 64);
        incomplete.AddChunk(map.data());
        incomplete.Finish();
      },
      "Internal error: incomplete bitmap");
  ExpectInternalError(
      [&] {
        resizer::FreeBlockCounter wrong(100, 41, 64);
        Feed(wrong, map, 64, 2);
      },
      "Internal error: incorrect free block count");
}

}  // namespace
