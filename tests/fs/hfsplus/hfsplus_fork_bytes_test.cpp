// HFS+ fork byte transfers: the manipulator's reads and writes through an extent list give the same bytes whether a piece goes straight into the caller's buffer or through the work buffer, and every write stays undoable.
#include "engine/buffers.h"
#include "fs/hfsplus/volume/hfsplus_manipulator.h"
#include "tests/fs/hfsplus/hfsplus_fork_lists.h"
#include "tests/fs/hfsplus/hfsplus_mover_volume.h"
#include "tests/support/image_files.h"
#include "tests/support/memory_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

using namespace resizer::hfsplus;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = 64;
const std::vector<std::pair<uint32_t, uint32_t>> kFork = {{10, 2}, {40, 1}, {20, 2}};

// The disk offset of every byte of the fork, in fork order.
std::vector<size_t> ForkBytePlaces() {
  std::vector<size_t> places;
  for (const auto& e : kFork)
    for (size_t b = size_t{e.first} * kBlock; b < size_t{e.first + e.second} * kBlock; ++b) places.push_back(b);
  return places;
}

TEST(HfsPlusForkBytes, InPlaceAndThroughTheWorkBufferGiveTheSameBytes) {
  struct Range {
    uint32_t offset, length;
  } ranges[] = {
      {0, 5 * kBlock},              // the whole fork, whole sectors
      {kBlock + 512, 2 * kBlock},   // whole sectors across two extents
      {100, 3000},                  // inside one sector run, starting mid-sector
      {512, 1000},                  // starting a sector, ending mid-sector
      {2 * kBlock - 512, 1024},     // one sector each side of an extent's end
  };
  // Where the caller's buffer starts: sector-aligned, 8-byte aligned only, odd.
  const size_t shifts[] = {0, 8, 1};
  const std::vector<size_t> places = ForkBytePlaces();
  for (const Range& r : ranges) {
    for (size_t shift : shifts) {
      SCOPED_TRACE(testing::Message() << "offset " << r.offset << " length " << r.length << " shift " << shift);
      orvik_test::MemoryDisk disk(512, std::vector<uint8_t>(orvik_test::RandomBytes(size_t{kBlocks} * kBlock, 41)));
      const std::vector<uint8_t> before = disk.bytes();
      HFSPlusRawVolumeManipulator m(hfsplus_test::OnMemoryDisk(disk, kBlock / 512, kBlocks));
      const ExtentsDescriptorArray fork = hfsplus_test::ForkList(kFork, kSourceVolume);
      AlignedBuffer buffer(r.length + 512, 512);
      uint8_t* at = buffer.Get() + shift;

      m.ReadForkBytes(fork, r.offset, r.length, at);
      for (uint32_t i = 0; i < r.length; ++i) ASSERT_EQ(at[i], before[places[r.offset + i]]) << "byte " << i;

      const std::vector<uint8_t> data = orvik_test::RandomBytes(r.length, 7 + r.offset);
      std::memcpy(at, data.data(), r.length);
      m.WriteForkBytes(fork, r.offset, r.length, at);
      std::vector<uint8_t> expected = before;
      for (uint32_t i = 0; i < r.length; ++i) expected[places[r.offset + i]] = data[i];
      EXPECT_TRUE(disk.bytes() == expected);

      m.Undo();
      EXPECT_TRUE(disk.bytes() == before);
    }
  }
}

}  // namespace
