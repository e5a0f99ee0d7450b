// Fuzz target: the full check of an HFSX volume whose root folder holds a hot-files tree, over damaged copies of the tree and the catalog leaf.
//
// The template is an 8 MiB HFSX volume of our format with ".hotfiles.btree":
// a two-level tree (an index node over two leaves) of hot records and their
// threads. Each 4-byte group of the input picks a region (the tree's four
// nodes, the catalog leaf holding the file's record, the volume header), an
// offset in it and a byte to store; then the volume is checked in full and
// read the quick way. Only error values may come out.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_check_hot_files.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "support/fuzz_edits.h"
#include "support/hfsx_hot_files_volume.h"
#include "support/memory_disk.h"

#include <cstdint>
#include <vector>

namespace {

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  Template() {
    using namespace resizer::hfsplus;
    using orvik_test::HotFilesRecord;
    auto disk = orvik_test::FreshHfsxVolume();
    const uint32_t thread = kHotFilesThreadTemperature;
    const std::vector<orvik_test::HotFilesNode> nodes = {
        {kIndexNode, 2, {HotFilesRecord(0, 30, 100, 2), HotFilesRecord(0, 50, 101, 3)}},
        {kLeafNode, 1, {HotFilesRecord(0xFF, 30, 100, 0), HotFilesRecord(0, 40, 100, 0)}},
        {kLeafNode,
         1,
         {HotFilesRecord(0, 50, 101, 0), HotFilesRecord(0, thread, 100, 40), HotFilesRecord(0xFF, thread, 100, 30),
          HotFilesRecord(0, thread, 101, 50)}}};
    if (!orvik_test::AddHotFilesTree(*disk, nodes, 1, 2)) __builtin_trap();
    const uint64_t tree = orvik_test::HotFilesTreeOffset(*disk);
    const VolumeHeaderView h(disk->bytes().data() + kVolumeHeaderOffset);
    const uint64_t catalog = uint64_t{ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block} * 4096;
    regions = {{tree, 4096},      {tree + 4096, 4096}, {tree + 8192, 4096}, {tree + 12288, 4096},
               {catalog + 4096, 4096}, {kVolumeHeaderOffset, kVolumeHeaderSize}};
    bytes = disk->bytes();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  resizer::NewHandlerGuard guard;
  std::vector<uint8_t> bytes = base.bytes;
  orvik_test::ApplyFuzzEdits(data, size, 0, base.regions, bytes);
  orvik_test::MemoryDisk disk(512, std::move(bytes));
  resizer::HFSXProcessor p;
  p.SetPlacement(&disk, 512, 0, disk.bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    try {
      p.ReadControlStructures(0, nullptr);
    } catch (const Common::Error&) {
    }
    p.ReadControlStructures(1, nullptr);
  } catch (const Common::Error&) {
  }
  return 0;
}
