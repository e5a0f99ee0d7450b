// The threaded block writer and the no-resize copy base on in-memory disks.
#include "engine/block_writer.h"
#include "engine/engine_errors.h"
#include "engine/noresize_processor.h"
#include "support/fault_injecting_disk.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace resizer;

// A volume of `blocks` blocks of `block_bytes` whose used blocks are listed;
// the same class stands for source and destination.
class BlockVolume final : public NoResizeFSProcessor {
 public:
  BlockVolume(uint32_t block_bytes, uint32_t blocks, std::vector<uint32_t> used)
      : block_bytes_(block_bytes), blocks_(blocks), used_(std::move(used)) {}
  uint32_t GetFSType() const override { return 9; }
  void ReadSuperblock() override {
    // Uses the sector size of the placed disk, so Copy calls SetPlacement first. Blocks of 4096
    // bytes on 512-byte sectors give 8 sectors per block, and 64 such blocks give 512 sectors.
    sectors_per_block_ = block_bytes_ / sector_size_;
    block_count_ = blocks_;
    fs_size_ = uint64_t{blocks_} * sectors_per_block_;
  }
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void GetBitmap(Bitmap& bitmap) override {
    bitmap.Reset(blocks_ + 5);  // trailing free bits are ignored
    for (uint32_t b : used_) bitmap.Set(b, true);
  }

 private:
  uint32_t block_bytes_, blocks_;
  std::vector<uint32_t> used_;
};

void Fill(orvik_test::MemoryDisk& disk) {
  // The term i * 7 repeats every 256 bytes, so on its own it would make all 4096-byte blocks
  // equal. Adding i >> 12 shifts each block by its number: block 3 starts at byte 12288 and its
  // first value is 3.
  for (size_t i = 0; i < disk.bytes().size(); ++i) disk.bytes()[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
}

// Copies a source volume at `src_start` into a destination placement.
Common::Error Copy(orvik_test::MemoryDisk& from, uint64_t src_start, orvik_test::MemoryDisk& to, uint64_t dst_start,
                   uint64_t dst_size, uint32_t block_bytes, uint32_t blocks, const std::vector<uint32_t>& used,
                   uint64_t* written = nullptr) {
  // Turns a thrown error into a return value so that tests can compare codes; 0 means the copy
  // succeeded. On failure `written` keeps its old value.
  try {
    BlockVolume source(block_bytes, blocks, used);
    source.SetPlacement(&from, 0, src_start, uint64_t{blocks} * block_bytes / from.GetSectorSize(), nullptr, nullptr,
                        nullptr, nullptr);
    source.ReadSuperblock();
    BlockVolume destination(block_bytes, blocks, used);
    destination.SetPlacement(&to, 0, dst_start, dst_size, nullptr, nullptr, nullptr, nullptr);
    // The destination never reads a superblock here. It takes its parameters from the source,
    // whose superblock must therefore have been read before.
    destination.CalculateParameters(nullptr, &source);
    destination.Resize(source);
    if (written != nullptr) *written = destination.sectors_written();
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

TEST(NoResizeTest, CopiesUsedBlocksAcrossSectorSizes) {
  orvik_test::MemoryDisk from(512, 8 * 64);
  Fill(from);
  orvik_test::MemoryDisk to(4096, 64);
  const std::vector<uint32_t> used{0, 1, 2, 7, 40, 41, 63};
  uint64_t written = 0;
  ASSERT_EQ(Copy(from, 0, to, 0, 64, 4096, 64, used, &written).GetCode(), 0);
  // Block b starts at sector b * 8 on the 512-byte disk but at sector b on the 4096-byte one.
  for (uint32_t b : used) EXPECT_EQ(0, memcmp(to.SectorData(b), from.SectorData(b * 8), 4096)) << b;
  // Block 3 is not in the list. The source holds 191 at this byte, so a stray copy would be seen.
  EXPECT_EQ(to.SectorData(3)[100], 0);  // free blocks are not copied
  EXPECT_EQ(written, used.size());      // sectors of 4096 bytes, one per block

  orvik_test::MemoryDisk small(4096, 8);
  EXPECT_EQ(Copy(from, 0, to, 0, 64, 2048, 8, {0}).GetCode(), kResizeImpossibleCode);  // 2048 onto 4096
  EXPECT_EQ(Copy(from, 0, to, 0, 63, 4096, 64, used).GetCode(), kResizeImpossibleCode);  // one sector short
}

TEST(NoResizeTest, MoveUpIntoItselfEqualsACopyToAnotherDisk) {
  orvik_test::MemoryDisk disk(512, 4000);
  Fill(disk);
  orvik_test::MemoryDisk reference(512, 4000);
  // Keeps the contents from before the move, because the move overwrites part of its own source.
  reference.bytes() = disk.bytes();
  const std::vector<uint32_t> used{0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 300, 301, 302};
  orvik_test::MemoryDisk other(512, 4000);
  ASSERT_EQ(Copy(reference, 0, other, 80, 3900, 4096, 320, used).GetCode(), 0);
  uint64_t written = 0;
  // Order matters here: block 3 moves to sector 104, which is where used block 13 still lies.
  // Copying upwards one block at a time would destroy 13 before it is read.
  ASSERT_EQ(Copy(disk, 0, disk, 80, 3900, 4096, 320, used, &written).GetCode(), 0);  // up by 10 blocks, overlapping
  for (uint32_t b : used) EXPECT_EQ(0, memcmp(disk.SectorData(80 + b * 8), other.SectorData(80 + b * 8), 4096)) << b;
  // 16 used blocks of 8 sectors make 128 sectors.
  EXPECT_EQ(written, used.size() * 8);
  // Onto itself: nothing is written.
  ASSERT_EQ(Copy(disk, 80, disk, 80, 3900, 4096, 320, used, &written).GetCode(), 0);
  // Still 128 from the move above, so 0 proves that this copy ran and wrote nothing.
  EXPECT_EQ(written, 0u);
}

// The writer needs only a placed destination, so the file system methods stay empty. In the test
// below, list entry k lands in sector k.
class ListVolume final : public NoResizeFSProcessor {
 public:
  uint32_t GetFSType() const override { return 1; }
  void ReadSuperblock() override {}
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void GetBitmap(Bitmap&) override {}
};

TEST(ThreadedBlockWriterTest, SplitsSynchronousModeAndWorkerErrors) {
  orvik_test::MemoryDisk source_disk(512, 64), disk(512, 64);
  ListVolume destination;
  destination.SetPlacement(&disk, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
  std::vector<uint32_t> list(10);
  AlignedBuffer data(10 * 512, 512);
  {
    ThreadedBlockWriter writer(list.data(), 10, data.Get(), destination, &source_disk);
    EXPECT_TRUE(writer.threaded());
    std::vector<uint32_t> capacities;
    for (int k = 0; k < 4; ++k) {
      // Capacity, list and data are fetched anew in each round, since every Write moves on to
      // another part of the shared buffers.
      capacities.push_back(writer.GetCapacity());
      writer.GetList()[0] = static_cast<uint32_t>(k);
      std::memset(writer.GetData(), 'a' + k, 512);
      writer.Write(1);
    }
    // Writes may still be pending on the worker, so the disk is compared only after Finish.
    writer.Finish();
    // The ten blocks are divided among four buffers: 2 + 2 + 3 + 3 = 10.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{2, 2, 3, 3}));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(disk.SectorData(k)[0], 'a' + k);
  }
  {
    // The source disk is also the destination, so the writer works without a thread and offers all
    // ten blocks as one buffer.
    ThreadedBlockWriter same(list.data(), 10, data.Get(), destination, &disk);
    EXPECT_FALSE(same.threaded());
    EXPECT_EQ(same.GetCapacity(), 10u);
    EXPECT_EQ(ThreadedBlockWriter::BufferCount(destination, &disk), 1u);
    same.GetList()[0] = 9;
    same.Write(1);  // at once
    // Four writes from the threaded part and this one. Checked before Finish to show that Write
    // itself reached the disk.
    EXPECT_EQ(disk.writes(), 5u);
    same.Finish();
  }
  {
    orvik_test::FaultInjectingDisk faulty(disk);
    destination.SetPlacement(&faulty, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
    faulty.FailWriteNumber(1);
    ThreadedBlockWriter writer(list.data(), 10, data.Get(), destination, &source_disk);
    writer.GetList()[0] = 1;
    writer.Write(1);
    // The first Write stands outside because the worker's error cannot be expected from it. Which
    // later call reports the error depends on timing, so any of the eight writes or Finish may
    // throw.
    EXPECT_THROW(
        {
          for (int k = 0; k < 8; ++k) {
            writer.GetList()[0] = 2;
            writer.Write(1);
          }
          writer.Finish();
        },
        Common::Error);
  }
}

}  // namespace
