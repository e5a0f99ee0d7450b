// Fuzz target: the HFS+ header validator, the B-tree reader's tree opening, node loading and search, and the allocation bitmap over damaged volumes.
//
// The template is a 2 MiB volume made by our own format (512-byte blocks,
// so the special files start after the header block). Each 4-byte group of
// the input picks a region (the header, the extents and catalog header
// nodes, the catalog leaf, the allocation file's first bytes), an offset in
// it and a byte to store. Then the volume is opened and checked in full
// (with swap files excluded, the bitmap handed out twice), read again the
// quick way, and a few keys searched; with the first byte odd, the input's
// bytes past it are also checked as a catalog and an extents node. Only
// error values may come out.
#include "engine/bitmap.h"
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "support/fuzz_edits.h"
#include "support/memory_disk.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kVolumeBytes = 2 << 20;

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  Template() {
    using namespace resizer::hfsplus;
    orvik_test::MemoryDisk disk(kSector, kVolumeBytes / kSector);
    resizer::HFSPlusProcessor p;
    p.SetPlacement(&disk, kSector, 0, kVolumeBytes / kSector, nullptr, nullptr, nullptr, nullptr);
    resizer::VolumeParameters parameters;
    parameters.sectors_per_block = 1;
    parameters.label_present = true;
    const char16_t name[] = u"Fuzz \u0416";
    std::memcpy(parameters.label, name, sizeof name - 2);
    p.CalculateParameters(&parameters, nullptr);
    p.Format();
    bytes = disk.bytes();
    const VolumeHeaderView h(bytes.data() + kVolumeHeaderOffset);
    const uint64_t bs = h.block_size();
    const uint64_t extents = uint64_t{ForkRecordView(h.fork(vh::kExtentsFile)).extent(0).start_block} * bs;
    const uint64_t catalog = uint64_t{ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block} * bs;
    const uint64_t allocation = uint64_t{ForkRecordView(h.fork(vh::kAllocationFile)).extent(0).start_block} * bs;
    regions = {{kVolumeHeaderOffset, kVolumeHeaderSize}, {extents, 4096}, {catalog, 4096},
               {catalog + 4096, 4096}, {allocation, 512}};
  }
};

void Exercise(orvik_test::MemoryDisk& disk) {
  using namespace resizer::hfsplus;
  resizer::HFSPlusProcessor p;
  p.SetPlacement(&disk, kSector, 0, kVolumeBytes / kSector, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    p.SetExcludeSwapFiles(true);
    try {
      p.ReadControlStructures(0, nullptr);
      Bitmap used;
      p.GetBitmap(used);
      p.GetBitmap(used);
    } catch (const Common::Error&) {
    }
    p.ReadControlStructures(1, nullptr);
    const uint16_t units[] = {'F', 'u', 'z', 'z'};
    const CatalogFileKey keys[] = {
        CatalogFileKey::FromUnits(kRootFolderId, nullptr, 0, kCaseFoldingCompare),
        CatalogFileKey::FromUnits(kRootParentId, units, 4, kCaseFoldingCompare),
        CatalogFileKey::FromUnits(kRootFolderId, units, 4, kCaseFoldingCompare),
    };
    FoundRecord found;
    for (const CatalogFileKey& k : keys) p.reader().FindRecord(kCatalogFileId, k.bytes(), found);
    p.reader().MapForkBlock(VolumeHeaderView(p.header()).fork(vh::kCatalogFile), kCatalogFileId, kDataFork,
                            p.block_count() / 2);
  } catch (const Common::Error&) {
  }
}

// The input as one node of each kind of tree: validated, then read through the views.
void ExerciseNode(const uint8_t* data, size_t size) {
  using namespace resizer::hfsplus;
  std::vector<uint8_t> node(kMinNodeSize, 0);
  std::memcpy(node.data(), data, size < node.size() ? size : node.size());
  for (TreeKind kind : {TreeKind::kCatalog, TreeKind::kExtents, TreeKind::kAttributes}) {
    try {
      ValidateNode(node.data(), kMinNodeSize, kind);
      std::vector<uint8_t> copy = node;
      NodeBlock block(kMinNodeSize);
      block.SetBuffer(copy.data());
      std::memcpy(copy.data(), node.data(), node.size());
      block.SetLoaded();
      const int8_t k = block.GetNodeDescriptor().kind();
      for (uint16_t i = 0; i < block.GetRecordCount(); ++i) {
        if (k == kIndexNode || k == kLeafNode) {
          if (kind == TreeKind::kExtents) {
            const ExtentsOverflowFileKey key(kDataFork, 1, 0);
            CompareExtentsKeys(block.GetRecord(i), key.bytes());
            (void)ExtentsNodeView(block).GetRecordData(i)[0];
          } else if (kind == TreeKind::kCatalog) {
            const CatalogFileKey key(block.GetRecord(i), kCaseFoldingCompare);
            CompareCatalogKeysCaseInsensitive(block.GetRecord(i), key.bytes());
            (void)CatalogNodeView(block).GetRecordDataLength(i);
          } else {
            CompareAttributesKeys(block.GetRecord(i), block.GetRecord(0));
          }
        }
      }
      block.GetFreeSpace();
    } catch (const Common::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  if (size < 1) return 0;
  resizer::NewHandlerGuard guard;
  if ((data[0] & 1) != 0) ExerciseNode(data + 1, size - 1);
  std::vector<uint8_t> bytes = base.bytes;
  orvik_test::ApplyFuzzEdits(data, size, 1, base.regions, bytes);
  orvik_test::MemoryDisk disk(kSector, std::move(bytes));
  Exercise(disk);
  return 0;
}
