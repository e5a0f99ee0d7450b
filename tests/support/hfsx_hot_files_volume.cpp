// Test volumes of HFSX with a hand-built hot-files tree: a fresh format in memory and ".hotfiles.btree" added to its root folder.
#include "support/hfsx_hot_files_volume.h"

#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_check_hot_files.h"
#include "fs/hfsplus/volume/hfsx_processor.h"

#include <cstring>

namespace orvik_test {

using namespace resizer;
using namespace resizer::hfsplus;

namespace {
constexpr uint32_t kBlock = 4096, kHotFileId = 16, kHotNodes = 4;

uint8_t* Header(MemoryDisk& disk) { return disk.bytes().data() + 1024; }
uint8_t* CatalogNodeBytes(MemoryDisk& disk, uint32_t node) {
  const uint32_t start = ForkRecordView(VolumeHeaderView(Header(disk)).fork(vh::kCatalogFile)).extent(0).start_block;
  return disk.bytes().data() + uint64_t{start} * kBlock + uint64_t{node} * 4096;
}
}  // namespace

std::unique_ptr<MemoryDisk> FreshHfsxVolume() {
  auto disk = std::make_unique<MemoryDisk>(512, (uint64_t{8} << 20) / 512);
  HFSXProcessor f;
  f.SetPlacement(disk.get(), 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
  VolumeParameters parameters;
  parameters.sectors_per_block = kBlock / 512;
  f.CalculateParameters(&parameters, nullptr);
  f.Format();
  return disk;
}

std::vector<uint8_t> HotFilesRecord(uint8_t fork, uint32_t temperature, uint32_t file, uint32_t after,
                                    uint16_t key_length) {
  std::vector<uint8_t> r(key_length + 2u + 4u);
  Common::PutBe16(r.data(), key_length);
  r[2] = fork;
  Common::PutBe32(r.data() + 4, temperature);
  Common::PutBe32(r.data() + 8, file);
  Common::PutBe32(r.data() + r.size() - 4, after);
  return r;
}

uint64_t HotFilesTreeOffset(MemoryDisk& disk) {
  return uint64_t{VolumeHeaderView(Header(disk)).next_allocation() - kHotNodes} * kBlock;
}

bool AddHotFilesTree(MemoryDisk& disk, const std::vector<HotFilesNode>& nodes, uint32_t root, uint16_t depth) {
  if (nodes.size() + 1 > kHotNodes) return false;
  MutableVolumeHeaderView h(Header(disk));
  const VolumeHeaderView v(Header(disk));
  const uint32_t first = v.next_allocation();
  uint8_t* tree = disk.bytes().data() + uint64_t{first} * kBlock;
  // Header node: descriptor, header record, user record, map record.
  Common::PutBe16(tree + 10, 3);
  tree[8] = static_cast<uint8_t>(kHeaderNode);
  uint8_t* r = tree + kHeaderRecordOffset;
  Common::PutBe16(r + bth::kTreeDepth, depth);
  Common::PutBe32(r + bth::kRootNode, root);
  Common::PutBe16(r + bth::kNodeSize, 4096);
  Common::PutBe16(r + bth::kMaxKeyLength, kHotFilesKeyLength);
  Common::PutBe32(r + bth::kTotalNodes, kHotNodes);
  Common::PutBe32(r + bth::kFreeNodes, kHotNodes - 1 - static_cast<uint32_t>(nodes.size()));
  Common::PutBe32(r + bth::kAttributes, kBigKeysAttribute | kVariableIndexKeysAttribute);
  for (uint32_t n = 0; n <= nodes.size(); ++n) tree[kMapRecordOffset + n / 8] |= static_cast<uint8_t>(0x80u >> (n % 8));
  const uint16_t offsets[] = {kHeaderRecordOffset, kUserRecordOffset, kMapRecordOffset, 4096 - 8};
  for (uint32_t i = 0; i < 4; ++i) Common::PutBe16(tree + 4096 - 2 * (i + 1), offsets[i]);
  for (size_t n = 0; n < nodes.size(); ++n) {
    std::vector<uint8_t> bytes(4096);
    NodeBlock block(4096);
    block.SetBuffer(bytes.data());
    block.InitDescriptor(nodes[n].kind, 0, 0, nodes[n].height);
    for (const auto& rec : nodes[n].records)
      if (!block.AppendRecord(rec.data(), static_cast<uint16_t>(rec.size()))) return false;
    std::memcpy(tree + (n + 1) * 4096, bytes.data(), 4096);
  }
  // Its blocks in the allocation file.
  uint8_t* bits =
      disk.bytes().data() + uint64_t{ForkRecordView(v.fork(vh::kAllocationFile)).extent(0).start_block} * kBlock;
  for (uint32_t b = first; b < first + kHotNodes; ++b) bits[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
  h.set32(vh::kFreeBlocks, v.free_blocks() - kHotNodes);
  h.set32(vh::kNextAllocation, first + kHotNodes);
  h.set32(vh::kFileCount, v.file_count() + 1);
  h.set32(vh::kNextCatalogId, kHotFileId + 1);

  // The file record and its thread, after the root folder's two records.
  uint8_t file[248] = {};
  Common::PutBe16(file, 2);
  Common::PutBe32(file + 8, kHotFileId);
  Common::PutBe16(file + 42, 0x8000);
  MutableForkRecordView fork(file + 88);
  fork.set_logical_size(uint64_t{kHotNodes} * 4096);
  fork.set_total_blocks(kHotNodes);
  fork.set_extent(0, {first, kHotNodes});
  const char* name = ".hotfiles.btree";
  std::vector<uint16_t> units(name, name + std::strlen(name));
  const CatalogFileKey key =
      CatalogFileKey::FromUnits(kRootFolderId, units.data(), static_cast<uint16_t>(units.size()), kBinaryCompare);
  const CatalogFileKey thread_key = CatalogFileKey::FromUnits(kHotFileId, nullptr, 0, kBinaryCompare);
  std::vector<uint8_t> thread(10 + 2 * units.size());
  Common::PutBe16(thread.data(), 4);
  Common::PutBe32(thread.data() + 4, kRootFolderId);
  Common::PutBe16(thread.data() + 8, static_cast<uint16_t>(units.size()));
  for (size_t i = 0; i < units.size(); ++i) Common::PutBe16(thread.data() + 10 + 2 * i, units[i]);
  uint8_t* leaf = CatalogNodeBytes(disk, 1);
  std::vector<uint8_t> work(4096);
  NodeBlock block(4096);
  block.SetBuffer(work.data());
  std::memcpy(work.data(), leaf, 4096);
  block.SetLoaded();
  uint8_t record[1024];
  uint16_t size = CalcRecordSize(key.size(), sizeof file);
  BuildRecord(record, size, key.bytes(), key.size(), file, sizeof file);
  if (!block.AppendRecord(record, size)) return false;
  size = CalcRecordSize(thread_key.size(), static_cast<uint32_t>(thread.size()));
  BuildRecord(record, size, thread_key.bytes(), thread_key.size(), thread.data(), static_cast<uint32_t>(thread.size()));
  if (!block.AppendRecord(record, size)) return false;
  std::memcpy(leaf, work.data(), 4096);
  uint8_t* catalog_header = CatalogNodeBytes(disk, 0) + kHeaderRecordOffset;
  Common::PutBe32(catalog_header + bth::kLeafRecords, Common::Be32(catalog_header + bth::kLeafRecords) + 2);
  uint8_t* root_folder = leaf + 14 + PaddedKeySize(leaf + 14);
  Common::PutBe32(root_folder + 4, Common::Be32(root_folder + 4) + 1);
  return true;
}

}  // namespace orvik_test
