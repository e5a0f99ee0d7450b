// Fuzz target: the ext superblock validator, and the processors' descriptor reading and journal recovery over damaged volumes.
//
// The input patches a small ext3 volume with a journal of committed
// transactions (made once by mke2fs and debugfs when they are installed, else
// an empty volume): each 4-byte group picks a region (the boot block and
// superblock, the descriptor block, the journal inode's table block, the
// first journal blocks), an offset in it and a byte to store. The validator
// then checks the superblock with each member's rules, and every processor
// type reads the result; only error values may come out.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "engine/number_array.h"
#include "fs/ext/ext4_processor.h"
#include "fs/ext/ext_superblock_validator.h"
#include "support/fuzz_edits.h"
#include "support/memory_disk.h"
#include "support/quiet_run.h"
#include <orvik/simple_disk.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 1024;
constexpr uint64_t kVolumeBytes = 4 << 20;

bool Run(const std::vector<const char*>& argv) { return orvik_test::RunQuietly(argv); }

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  Template() : bytes(kVolumeBytes, 0) {
    char folder[] = "/tmp/orvik-fuzz-ext-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      const std::string image = std::string(folder) + "/v.img", data = std::string(folder) + "/data",
                        commands = std::string(folder) + "/commands";
      std::ofstream(data, std::ios::binary) << std::string(3 * kBlock, '\x5a') << "\xC0\x3B\x39\x98";
      std::ofstream(commands) << "jo -c\njw -b 3000,3001,3002 " << data << "\njw -r 3001 " << data
                              << "\njw -b 1 " << data << "\njw -b 3003 -c " << data << "\njc\n";
      std::ofstream(image, std::ios::binary).close();
      if (truncate(image.c_str(), kVolumeBytes) == 0 &&
          Run({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "1024", "-O", "^resize_inode", image.c_str(), nullptr}) &&
          Run({"debugfs", "-w", "-f", commands.c_str(), image.c_str(), nullptr})) {
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (read.size() == kVolumeBytes) bytes = read;
      }
      std::remove(image.c_str());
      std::remove(data.c_str());
      std::remove(commands.c_str());
      rmdir(folder);
    }
    regions.push_back({0, 2048});
    regions.push_back({2 * kBlock, kBlock});
    // The journal's own blocks, as the processor finds them in the template.
    try {
      resizer::NewHandlerGuard guard;
      orvik_test::MemoryDisk disk(kSector, bytes);
      resizer::Ext3fsProcessor p;
      p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
      p.ReadSuperblock();
      p.volume().ReadGroupDescriptors();
      regions.push_back({uint64_t{p.volume().GetInodeTableBlockOfInode(resizer::ext::InodeIndex{7})} * kBlock, kBlock});
      std::vector<uint32_t> journal;
      p.journal().GetBlockList(journal);
      for (size_t i = 0; i < journal.size() && i < 12; ++i) regions.push_back({uint64_t{journal[i]} * kBlock, kBlock});
    } catch (const Common::Error&) {
    }
  }
};

void Exercise(resizer::Ext2fsProcessor& p, orvik_test::MemoryDisk& disk, uint64_t sectors) {
  try {
    resizer::NewHandlerGuard guard;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    resizer::PartitionInformation info;
    p.GetPartitionInformation(info);
    p.volume().ReadGroupDescriptors();
    NumberArray keys;
    p.GetRemappedBlocks(keys);
    std::unique_ptr<Fdisk::SimpleDisk> remap = p.CreateRemapDisk();
    std::vector<uint8_t> buffer(16 * kBlock);
    if (remap != nullptr) (void)remap->Op(Fdisk::DiskOp::Read, 2990 * 2, buffer.data(), 32);
    p.ReadBlocks(2990, 16, buffer.data());
    if (remap != nullptr) {
      auto* replay = dynamic_cast<resizer::JournalReplayDisk*>(remap.get());
      if (replay != nullptr) (void)replay->Replay();
    }
    p.ReplayJournal(nullptr);
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  if (size < 1) return 0;
  std::vector<uint8_t> bytes = base.bytes;
  if ((data[0] & 1) != 0) {
    // Raw mode: the input is the volume's first bytes.
    std::memcpy(bytes.data(), data + 1, std::min<size_t>(size - 1, bytes.size()));
  } else {
    orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  }
  // Bit 1..2 of the first byte cut the partition short.
  const uint64_t sectors = (kVolumeBytes / kSector) >> ((data[0] >> 1) & 3);
  for (const resizer::ext::ProcessorRules* rules :
       {&resizer::ext::kExt2Rules, &resizer::ext::kExt3Rules, &resizer::ext::kExt4Rules}) {
    try {
      resizer::NewHandlerGuard guard;
      (void)resizer::ext::ValidateSuperblock(bytes.data() + resizer::ext::kSuperblockOffset, kSector, sectors, *rules);
    } catch (const Common::Error&) {
    }
  }
  orvik_test::MemoryDisk disk(kSector, bytes);
  resizer::Ext2fsProcessor ext2;
  Exercise(ext2, disk, sectors);
  resizer::Ext3fsProcessor ext3;
  Exercise(ext3, disk, sectors);
  resizer::Ext4fsProcessor ext4;
  Exercise(ext4, disk, sectors);
  return 0;
}
