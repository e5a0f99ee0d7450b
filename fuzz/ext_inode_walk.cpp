// Fuzz target: the ext inode walk, the full and quick control-structure reading, the used-block bitmap, the file traversal with its listing records and the hashing pass over damaged populated volumes.
//
// The input patches one of two small populated volumes (ext3 and ext4, 1 KiB
// blocks, made once by mke2fs -d when it is installed, else empty): each
// 4-byte group picks a region (the superblock and descriptors, the group-0
// bitmaps, the first inode-table blocks, the first data blocks holding the
// directories, indirect blocks, extent nodes and attribute blocks), an
// offset in it and a byte to store. The processor then reads the result in
// full or quick mode and hands out its bitmap; only error values may come out.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "foundation/files/entry_info.h"
#include "fs/ext/ext4_extents.h"
#include "fs/ext/ext4_processor.h"
#include "support/fuzz_edits.h"
#include "support/fault_injecting_disk.h"
#include "support/memory_disk.h"
#include "support/quiet_run.h"
#include <orvik/simple_disk.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace resizer;

constexpr uint32_t kSector = 512;
constexpr uint64_t kVolumeBytes = 3 << 20;
constexpr uint32_t kBlock = 1024;


bool Run(const std::vector<const char*>& argv) { return orvik_test::RunQuietly(argv); }

std::unique_ptr<Ext2fsProcessor> Make(uint32_t type) {
  if (type == kFSExt4) return std::make_unique<Ext4fsProcessor>();
  return std::make_unique<Ext3fsProcessor>();
}

struct Template {
  uint32_t type;
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  explicit Template(uint32_t t) : type(t), bytes(kVolumeBytes, 0) {
    char folder[] = "/tmp/orvik-fuzz-ext-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
      const std::string image = std::string(folder) + "/v.img", tree = std::string(folder) + "/t";
      mkdir(tree.c_str(), 0755);
      mkdir((tree + "/d").c_str(), 0755);
      for (int i = 0; i < 12; ++i)
        std::ofstream(tree + (i % 2 ? "/d/f" : "/f") + std::to_string(i), std::ios::binary)
            << std::string(static_cast<size_t>(i) * i * 1500, static_cast<char>('a' + i));
      link((tree + "/f2").c_str(), (tree + "/d/hard").c_str());
      symlink("f2", (tree + "/fast").c_str());
      symlink(std::string(120, 'y').c_str(), (tree + "/slow").c_str());
      std::ofstream(image, std::ios::binary).close();
      const char* features = type == kFSExt4 ? "^metadata_csum,^metadata_csum_seed,^orphan_file" : "^has_journal";
      if (truncate(image.c_str(), kVolumeBytes) == 0 &&
          Run({"mke2fs", "-q", "-F", "-t", type == kFSExt4 ? "ext4" : "ext3", "-b", "1024", "-I", "128", "-N", "64",
               "-O", features, "-E", "lazy_itable_init=0", "-d", tree.c_str(), image.c_str(), nullptr})) {
        Run({"debugfs", "-w", "-R", "ea_set /f4 user.x 0123456789abcdef", image.c_str(), nullptr});
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (read.size() == kVolumeBytes) bytes = read;
      }
      Run({"rm", "-rf", folder, nullptr});
    }
    regions.push_back({kBlock, 2 * kBlock});
    try {
      NewHandlerGuard guard;
      orvik_test::MemoryDisk volume(kSector, bytes);
      orvik_test::FaultInjectingDisk disk(volume);
      disk.SetReadOnly(true);
      std::unique_ptr<Ext2fsProcessor> p = Make(type);
      p->SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
      p->ReadSuperblock();
      p->volume().ReadGroupDescriptors();
      regions.push_back({uint64_t{p->volume().GetGroupBlockBitmapBlock(0)} * kBlock, kBlock});
      regions.push_back({uint64_t{p->volume().GetGroupInodeBitmapBlock(0)} * kBlock, kBlock});
      const uint32_t table = p->volume().GetGroupInodeTableBlock(0);
      regions.push_back({uint64_t{table} * kBlock, 8 * kBlock});
      // The data blocks after the group-0 metadata: directories, mapping and attribute blocks.
      const uint32_t data = std::max(table + 8, p->volume().GetGroupBlockBitmapBlock(0) + 1);
      regions.push_back({uint64_t{data} * kBlock, 64 * kBlock});
    } catch (const Common::Error&) {
    }
  }
};

// Reads every field of each entry and answers 0 to 4 by turns.
class Answers final : public FileTraversalCallback {
 public:
  explicit Answers(unsigned seed) : next_(seed) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    sink_ += e->get_size() + e->get_allocated_size() + e->get_type() + e->get_mode() + e->get_uid() + e->get_gid() +
             e->get_link_count() + e->get_device_major() + e->get_device_minor() + e->get_file_id();
    sink_ += static_cast<uint64_t>(e->get_modification_time() + e->get_change_time() + e->get_access_time());
    if (e->get_name() != nullptr) sink_ += e->get_name()[0];
    return static_cast<int>(next_++ % 5);
  }

 private:
  unsigned next_;
  uint64_t sink_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template ext3(kFSExt3), ext4(kFSExt4);
  if (size < 1) return 0;
  const Template& base = (data[0] & 2) ? ext4 : ext3;
  std::vector<uint8_t> bytes = base.bytes;
  orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  // The walk and the check never write: the disk refuses writes.
  orvik_test::MemoryDisk volume(kSector, bytes);
  orvik_test::FaultInjectingDisk disk(volume);
  disk.SetReadOnly(true);
  try {
    NewHandlerGuard guard;
    std::unique_ptr<Ext2fsProcessor> p = Make(base.type);
    p->SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    p->ReadControlStructures(data[0] & 1, nullptr);
    PartitionInformation info;
    p->GetPartitionInformation(info);
    Bitmap used;
    p->GetBitmap(used);
    if (base.type == kFSExt4) {
      // The flex metadata lookups over the damaged descriptors, and each
      // small file's extent map read back and laid out again (a dry run).
      auto& e4 = static_cast<Ext4fsProcessor&>(*p);
      for (uint32_t b = 0; b < e4.block_count(); b += 5) {
        (void)e4.volume().IsMetadataBlock(b);
        (void)e4.volume().GetInodeTableBlockIndex(b);
      }
      AlignedBuffer block(e4.volume().geometry().block_size, kSector);
      for (uint32_t index = 11; index < 16; ++index) {
        try {
          const uint32_t per_block = e4.volume().geometry().block_size / e4.volume().geometry().inode_size;
          e4.ReadBlocks(e4.volume().GetInodeTableBlockOfInode({index}), 1, block.Get());
          std::vector<uint8_t> inode(block.Get() + (index % per_block) * e4.volume().geometry().inode_size,
                                     block.Get() + (index % per_block + 1) * e4.volume().geometry().inode_size);
          BlockRangeList list;
          std::vector<ext::MappingBlockLocation> mapping;
          e4.walker().CollectInodeLocations(list, inode.data(), mapping);
          std::vector<uint32_t> nodes(e4.walker().CountFileBlocks(list) - list.MappedCount(), 1);
          e4.walker().BuildIndirectBlocks(inode.data(), list, nodes.data(), static_cast<uint32_t>(nodes.size()), true);
        } catch (const Common::Error&) {
        }
      }
    }
  } catch (const Common::Error&) {
  }
  // The file traversal (every entry's fields read, answers from the input)
  // and the hashing pass over the same bytes.
  try {
    NewHandlerGuard guard;
    std::unique_ptr<Ext2fsProcessor> p = Make(base.type);
    p->SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    Answers answers(data[0] >> 2);
    p->SetFileTraversal(&answers, 0, (data[0] & 1) != 0);
    Bitmap hashed, unchanged;
    AlignedBuffer digests;
    p->CalculateIncrementalHashes(hashed, digests, unchanged);
  } catch (const Common::Error&) {
  }
  return 0;
}
