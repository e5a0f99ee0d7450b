// Byte swaps and the Adler-32 checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/common/adler32.h"
#include "foundation/common/byte_order.h"

namespace {

// Swaps are tried on literals first, then on integers filled by memcpy from a byte array. The
// array cases give the expected value only on a little-endian host, where the eight bytes 1 to 8
// load as 0x0807060504030201 and the swap yields 0x0102030405060708.
TEST(ByteOrder, SwapsReverseTheStoredBytes) {
  EXPECT_EQ(Common::ByteSwap16(0x1234), 0x3412);
  EXPECT_EQ(Common::ByteSwap16(0x00FF), 0xFF00);
  EXPECT_EQ(Common::ByteSwap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(Common::ByteSwap32(0xFF000001u), 0x010000FFu);

  // Big-endian bytes as stored on disk, read on this little-endian host.
  const unsigned char stored[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t raw64;
  std::memcpy(&raw64, stored, 8);
  EXPECT_EQ(Common::ByteSwap64(raw64), 0x0102030405060708ull);
  uint32_t raw32;
  std::memcpy(&raw32, stored, 4);
  EXPECT_EQ(Common::ByteSwap32(raw32), 0x01020304u);
  uint16_t raw16;
  std::memcpy(&raw16, stored, 2);
  EXPECT_EQ(Common::ByteSwap16(raw16), 0x0102);
  // Being inside a static_assert, this also requires ByteSwap64 to be usable in constant
  // expressions.
  static_assert(Common::ByteSwap64(Common::ByteSwap64(0x8877665544332211ull)) ==
                    0x8877665544332211ull,
                "a swap is its own inverse");
}

TEST(ByteOrder, FieldReadersAndWritersKeepTheStoredOrderAtOddAddresses) {
  // One byte of offset so every field sits at an unaligned address.
  const uint8_t stored[9] = {0xEE, 1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t* field = stored + 1;
  EXPECT_EQ(Common::Le16(field), 0x0201);
  EXPECT_EQ(Common::Le32(field), 0x04030201u);
  EXPECT_EQ(Common::Le64(field), 0x0807060504030201ull);
  EXPECT_EQ(Common::Be16(field), 0x0102);
  EXPECT_EQ(Common::Be32(field), 0x01020304u);
  EXPECT_EQ(Common::Be64(field), 0x0102030405060708ull);
  // The first argument becomes the upper 32 bits, the second the lower 32.
  EXPECT_EQ(Common::JoinHalves(0x01020304u, 0x05060708u), 0x0102030405060708ull);

  uint8_t out[9] = {};
  Common::PutLe64(out + 1, 0x0807060504030201ull);
  EXPECT_EQ(out[0], 0) << "bytes outside the field stay untouched";
  EXPECT_EQ(std::memcmp(out + 1, field, 8), 0);
  Common::PutBe64(out + 1, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(out + 1, field, 8), 0);
  // Cleared so that bytes left by PutBe64 cannot satisfy the next comparison.
  std::memset(out, 0, sizeof out);
  // The three writes tile the field: bytes 1 to 4, 5 to 6 and 7 to 8. Little-endian 0x0605 stores
  // 05 06, big-endian 0x0708 stores 07 08.
  Common::PutLe32(out + 1, 0x04030201u);
  Common::PutLe16(out + 5, 0x0605);
  Common::PutBe16(out + 7, 0x0708);
  EXPECT_EQ(std::memcmp(out + 1, field, 8), 0);
  Common::PutBe32(out + 1, 0x01020304u);
  EXPECT_EQ(std::memcmp(out + 1, field, 4), 0);
}

TEST(Adler32, MatchesKnownChecksums) {
  struct Case {
    std::string text;
    uint32_t sum;
  };
  // For "a" the low sum is 1 + 97 = 98 (0x62) and the high sum 0 + 98, giving 0x00620062. Empty
  // input leaves the starting sums 1 and 0.
  const Case cases[] = {
      {"", 1u},
      {"a", 0x00620062u},
      {"Wikipedia", 0x11E60398u},
      {"abcdefghijklmnopqrstuvwxyz", 0x90860B20u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Common::Adler32(c.text.data(), c.text.size()), c.sum) << c.text;
  }
}

TEST(Adler32, ReducesModuloTheLargestPrimeOverLongRuns) {
  // 4096 bytes of 0xFF: both sums wrap past 65521 many times.
  std::vector<unsigned char> block(4096, 0xFF);
  // The reference reduces after every byte, so neither sum can overflow 32 bits. The low sum ends
  // at (1 + 4096 * 255) % 65521 = 61666.
  uint32_t a = 1, b = 0;
  for (unsigned char byte : block) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(Common::Adler32(block.data(), block.size()), (b << 16) | a);
}

}  // namespace
