// The JFS resize's directory pages through the block mover's pieces: whatever batch cuts them, in either order, every block comes out as its whole page rewritten once, and only cut pages are read again.
#include "fs/jfs/jfs_resize_page_pieces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using resizer::jfs::PagePieces;

constexpr uint32_t kBlockBytes = 16, kBlocks = 48;

// Source block b holds bytes b; a page's rewrite folds its whole contents and
// its destination into every byte, so a block taken from a page cut wrongly,
// or from a page rewritten twice, differs.
uint8_t SourceByte(uint32_t block) { return static_cast<uint8_t>(block * 7 + 1); }
void Rewrite(uint8_t* page, uint32_t bytes, uint32_t destination) {
  uint8_t sum = static_cast<uint8_t>(destination);
  for (uint32_t i = 0; i < bytes; ++i) sum = static_cast<uint8_t>(sum * 31 + page[i]);
  for (uint32_t i = 0; i < bytes; ++i) page[i] = static_cast<uint8_t>(page[i] ^ sum ^ i);
}

TEST(JfsResizePagePieces, EveryCutInEitherOrderGivesTheWholePagesRewrittenOnce) {
  for (const uint32_t bpp : {1u, 2u, 8u}) {
    // Pages at the volume's start, back to back, unaligned and at its end.
    std::map<uint32_t, uint32_t> where;  // source page -> destination block
    for (const uint32_t p : {0u, bpp + 3, 2 * bpp + 3, 30u, kBlocks - bpp}) where.emplace(p, 100 + p);
    std::vector<uint8_t> source(size_t{kBlocks} * kBlockBytes);
    for (uint32_t b = 0; b < kBlocks; ++b) std::memset(&source[size_t{b} * kBlockBytes], SourceByte(b), kBlockBytes);
    std::vector<uint8_t> expected = source;
    for (const auto& [p, d] : where) Rewrite(&expected[size_t{p} * kBlockBytes], bpp * kBlockBytes, d);

    for (const uint32_t piece : {1u, 3u, 4u, 5u, 7u, 9u, kBlocks}) {
      for (const bool downward : {false, true}) {
        SCOPED_TRACE(testing::Message() << bpp << " blocks a page, pieces of " << piece << (downward ? " down" : " up"));
        uint32_t rewrites = 0, reads = 0;
        PagePieces pages(
            kBlockBytes, bpp,
            [&](uint8_t* page, uint32_t d) {
              ++rewrites;
              Rewrite(page, bpp * kBlockBytes, d);
            },
            [&](uint32_t first, uint32_t count, uint8_t* out) {
              ++reads;
              std::memcpy(out, &source[size_t{first} * kBlockBytes], size_t{count} * kBlockBytes);
            });
        for (const auto& [p, d] : where) pages.Add(p, d);
        std::vector<uint8_t> out(source.size());
        for (uint32_t done = 0; done < kBlocks;) {
          const uint32_t k = std::min(piece, kBlocks - done);
          const uint32_t first = downward ? kBlocks - done - k : done;
          std::vector<uint8_t> data(&source[size_t{first} * kBlockBytes], &source[size_t{first + k} * kBlockBytes]);
          pages.Filter(first, k, data.data());
          std::memcpy(&out[size_t{first} * kBlockBytes], data.data(), data.size());
          done += k;
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(rewrites, where.size());
        EXPECT_EQ(pages.held(), 0u);
        // Only a page that a piece boundary falls inside is read again.
        uint32_t cut = 0;
        for (const auto& [p, d] : where) {
          bool inside = false;
          for (uint32_t b = p + 1; b < p + bpp; ++b) inside |= (downward ? (kBlocks - b) % piece : b % piece) == 0;
          cut += inside;
        }
        EXPECT_EQ(reads, cut);
      }
    }
  }
}

}  // namespace
