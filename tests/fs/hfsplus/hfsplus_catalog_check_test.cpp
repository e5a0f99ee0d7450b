// The full check against single catalog faults on a filled volume, on a memory disk and from an image file: a thread naming another name, a record of an id no thread names, two records of one id, a fork sharing a block with another, also across two words of the used-block map.
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"
#include "engine/file_disk.h"
#include "tests/support/memory_disk.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace resizer {
namespace hfsplus {
namespace {

// The leaf records of the catalog of a fresh volume (its first extent holds the whole tree).
struct LeafRecord {
  uint8_t* key;
  uint8_t* data;
};

std::vector<LeafRecord> CatalogLeafRecords(orvik_test::MemoryDisk& disk) {
  uint8_t* volume = disk.bytes().data();
  const VolumeHeaderView h(volume + 1024);
  const uint32_t block_size = Common::Be32(volume + 1024 + 40);
  const ForkRecordView fork(h.fork(vh::kCatalogFile));
  uint8_t* tree = volume + uint64_t{fork.extent(0).start_block} * block_size;
  const uint32_t node_size = Common::Be16(tree + 14 + 18);
  std::vector<LeafRecord> out;
  for (uint32_t n = 1; uint64_t{n} * node_size < uint64_t{fork.extent(0).block_count} * block_size; ++n) {
    uint8_t* node = tree + uint64_t{n} * node_size;
    if (static_cast<int8_t>(node[8]) != -1) continue;
    for (uint16_t i = 0; i < Common::Be16(node + 10); ++i) {
      uint8_t* key = node + Common::Be16(node + node_size - 2 * (i + 1));
      out.push_back({key, key + ((Common::Be16(key) + 3u) & ~1u)});
    }
  }
  return out;
}

TEST(HfsPlusCatalogCheck, EachFaultIsFoundByTheFullCheck) {
  constexpr uint16_t kFile = 2, kFileThread = 4;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t*>& files, std::vector<uint8_t*>& threads)> change;
    const char* text;
  } cases[] = {
      {"none", [](auto&, auto&) {}, ""},
      {"a thread naming another name", [](auto&, auto& threads) { threads[0][11] ^= 1; },
       "Node corrupted (Internal error: Invalid record key)"},
      {"a record of an id no thread names", [](auto& files, auto&) { Common::PutBe32(files[0] + 8, 0x00FFFFF0); },
       "Node corrupted (Internal error: Special file of the volume is corrupted)"},
      {"two records of one id",
       [](auto& files, auto&) { std::copy_n(files[0] + 8, 4, files[1] + 8); },
       "Node corrupted (Internal error: Invalid record key)"},
      {"a fork sharing a block with another",
       [](auto& files, auto&) { std::copy_n(files[0] + 88 + 16, 4, files[1] + 88 + 16); },
       "Block bitmap corrupted"},
      {"a fork of 16 blocks across two words of the used-block map, one of them another fork's",
       [](auto& files, auto&) {
         for (uint8_t* f : files) {
           const uint32_t b = Common::Be32(f + 88 + 16);
           if (b < 32 || b % 32 == 15 || b % 32 == 16) continue;
           uint8_t* other = f == files[0] ? files[1] : files[0];
           Common::PutBe32(other + 88 + 12, 16);
           Common::PutBe32(other + 88 + 16, b % 32 < 15 ? b / 32 * 32 - 1 : b / 32 * 32 + 17);
           Common::PutBe32(other + 88 + 20, 16);
           return;
         }
         ADD_FAILURE() << "no fork starts where a 16-block extent can cross a word onto it";
       },
       "Block bitmap corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = hfsplus_test::FormatOurVolume(512, 8 << 20, false, u"Faults");
    hfsplus_test::FillSpec spec;
    spec.files = 40;
    spec.fragmented = 0;
    hfsplus_test::FillVolume(*disk, false, spec);
    // Files with a data fork of 1 to 16 blocks in their first extent, and the file threads.
    std::vector<uint8_t*> files, threads;
    for (const LeafRecord& r : CatalogLeafRecords(*disk)) {
      const uint16_t type = Common::Be16(r.data);
      const uint32_t first = Common::Be32(r.data + 88 + 16 + 4);
      if (type == kFile && first >= 1 && first <= 16) files.push_back(r.data);
      if (type == kFileThread) threads.push_back(r.data);
    }
    ASSERT_GE(files.size(), 2u);
    ASSERT_FALSE(threads.empty());
    c.change(files, threads);
    // The same verdict from the memory disk and through the file disk's
    // reads of an image file.
    orvik_test::ScratchDir dir;
    const std::string image = dir.Join("faults.img");
    orvik_test::MakeImage(image, 0);
    orvik_test::WriteBytes(image, 0, disk->bytes());
    Common::Error error;
    std::unique_ptr<FileDisk> file(FileDisk::Open(image, false, 512, error));
    ASSERT_NE(file, nullptr);
    for (Fdisk::SimpleDisk* on : {static_cast<Fdisk::SimpleDisk*>(disk.get()), static_cast<Fdisk::SimpleDisk*>(file.get())}) {
      SCOPED_TRACE(on == file.get() ? "image file" : "memory disk");
      HFSPlusProcessor p;
      p.SetPlacement(on, 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(hfsplus_test::ErrorTextOf([&] {
                  p.ReadSuperblock();
                  p.ReadControlStructures(0, nullptr);
                }),
                c.text);
    }
  }
}

}  // namespace
}  // namespace hfsplus
}  // namespace resizer
