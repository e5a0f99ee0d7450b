// HFS+ tests and benchmarks: a volume of our format in memory with the movers' view of it (a header copy, the manipulator, the allocation and extents-overflow movers).
#pragma once

#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_allocation_file.h"
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_manipulator.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "support/memory_disk.h"

#include <cstring>
#include <memory>

namespace hfsplus_test {

// The manipulator's sector access to a memory disk; a failed transfer is raised.
inline resizer::hfsplus::ManipulatedVolume OnMemoryDisk(orvik_test::MemoryDisk& disk, uint32_t sectors_per_block,
                                                        uint32_t total_blocks) {
  resizer::hfsplus::ManipulatedVolume v;
  v.read = [&disk](uint64_t s, uint32_t c, void* b) {
    const Common::Error e = disk.Op(Fdisk::DiskOp::Read, s, b, c);
    if (e.GetCode() != 0) throw e;
  };
  v.write = [&disk](uint64_t s, uint32_t c, const void* b) {
    const Common::Error e = disk.Op(Fdisk::DiskOp::Write, s, const_cast<void*>(b), c);
    if (e.GetCode() != 0) throw e;
  };
  v.sector_size = disk.GetSectorSize();
  v.sectors_per_block = sectors_per_block;
  v.total_blocks = total_blocks;
  v.volume_sectors = disk.GetSectorCount();
  return v;
}

// The node size field of a tree's header node (node 0, record 0, byte 18).
inline uint32_t TreeNodeSize(const orvik_test::MemoryDisk& disk, const uint8_t* fork, uint32_t block_size) {
  const uint64_t at = uint64_t{resizer::hfsplus::ForkRecordView(fork).extent(0).start_block} * block_size;
  return Common::Be16(disk.bytes().data() + at + 14 + 18);
}

// A volume of our format (512-byte sectors, 4096-byte blocks) and its movers.
struct MoverVolume {
  explicit MoverVolume(uint64_t bytes) : disk(512, bytes / 512) {
    using namespace resizer::hfsplus;
    resizer::HFSPlusProcessor p;
    p.SetPlacement(&disk, 512, 0, bytes / 512, nullptr, nullptr, nullptr, nullptr);
    resizer::VolumeParameters parameters;
    parameters.sectors_per_block = 8;
    p.CalculateParameters(&parameters, nullptr);
    p.Format();
    std::memcpy(header, disk.bytes().data() + 1024, sizeof header);
    manipulator.reset(new HFSPlusRawVolumeManipulator(OnMemoryDisk(disk, 8, VolumeHeaderView(header).total_blocks())));
    allocation.reset(new AllocationFile(*manipulator, header + vh::kAllocationFile));
    allocation->Load();
    extents.reset(new ExtentsOverflowFile(*manipulator, header + vh::kExtentsFile, NodeSize(vh::kExtentsFile),
                                          allocation.get()));
  }
  uint32_t NodeSize(size_t fork) const { return TreeNodeSize(disk, header + fork, 4096); }

  orvik_test::MemoryDisk disk;
  uint8_t header[resizer::hfsplus::kVolumeHeaderSize];
  std::unique_ptr<resizer::hfsplus::HFSPlusRawVolumeManipulator> manipulator;
  std::unique_ptr<resizer::hfsplus::AllocationFile> allocation;
  std::unique_ptr<resizer::hfsplus::ExtentsOverflowFile> extents;
};

}  // namespace hfsplus_test
