// The extents-overflow file's mover: reading, removing, inserting and storing the overflow records of forks.
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <cstring>
#include <vector>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100085;
constexpr uint8_t kCacheCapacity = 8;

[[noreturn]] void Corrupt(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Extents overflow file is corrupted");
}
}  // namespace

ExtentsOverflowFile::ExtentsOverflowFile(HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record,
                                         uint32_t node_size, AllocationFile* allocation)
    : SpecialFileWithBTree(kExtentsFileId, manipulator, fork_record, node_size, TreeKind::kExtents, kCacheCapacity,
                           allocation) {
  // Its own extents are all in its record: there is nothing to look up.
  if (HasOverflowExtents()) Corrupt(1);
  Open();
}

void ExtentsOverflowFile::ReadForkExtents(uint32_t file_id, uint8_t fork_type, uint32_t total_blocks,
                                          ExtentsDescriptorArray& out) {
  while (out.GetBlockCount() < total_blocks) {
    const ExtentsOverflowFileKey key(fork_type, file_id, out.GetBlockCount());
    const RecordPosition at = tree().FindRecord(key.bytes());
    if (at.IsNull()) Corrupt(2);
    NodeBlock& node = tree().GetNode(at.node);
    const uint8_t* record = node.GetRecord(at.index);
    const uint32_t key_size = PaddedKeySize(record);
    if (node.GetRecordLength(at.index) < key_size + kExtentRecordSize) Corrupt(3);
    const uint32_t before = out.GetBlockCount();
    out.AddExtents(record + key_size, kExtentsPerRecord);
    // Each record adds blocks, so the walk ends; never past the fork.
    if (out.GetBlockCount() == before || out.GetBlockCount() > total_blocks) Corrupt(4);
  }
}

void ExtentsOverflowFile::LoadSpecialFileExtents(SpecialFile& f) {
  if (f.GetFileID() == kExtentsFileId) return;
  if (f.GetExtents().GetBlockCount() > ForkRecordView(f.GetForkRecord()).total_blocks())
    ThrowInternalError(7, kSiteFile, "Internal error: Special file of the volume is corrupted");
  ReadForkExtents(f.GetFileID(), kDataForkType, ForkRecordView(f.GetForkRecord()).total_blocks(), f.GetExtents());
}

std::vector<SpecialFileWithBTreeKey> ExtentsOverflowFile::KeysOf(uint32_t file_id, uint8_t fork_type) {
  std::vector<SpecialFileWithBTreeKey> keys;
  std::vector<bool> seen(tree().GetNodeCount(), false);
  for (uint32_t n = tree().GetFirstLeafNode(); n != 0;) {
    if (n >= seen.size() || seen[n]) Corrupt(5);
    seen[n] = true;
    NodeBlock& node = tree().GetNode(n);
    if (node.GetNodeDescriptor().kind() != kLeafNode) Corrupt(6);
    for (uint16_t i = 0; i < node.GetRecordCount(); ++i) {
      const uint8_t* r = node.GetRecord(i);
      if (r[2] == fork_type && Common::Be32(r + 4) == file_id) keys.emplace_back(r);
    }
    n = node.GetForwardLink();
  }
  return keys;
}

void ExtentsOverflowFile::RemoveForkRecords(uint32_t file_id, uint8_t fork_type) {
  for (const SpecialFileWithBTreeKey& key : KeysOf(file_id, fork_type)) tree().RemoveRecord(key.bytes());
}

void ExtentsOverflowFile::InsertExtentRecord(uint32_t file_id, uint8_t fork_type, uint32_t start_block,
                                             const uint8_t* record) {
  // The extents file's own extents never leave its fork record.
  if (file_id == kExtentsFileId) ThrowInternalError(8, kSiteFile, "Internal error: Invalid file ID");
  const ExtentsOverflowFileKey key(fork_type, file_id, start_block);
  tree().InsertRecord(key.bytes(), key.size(), record, kExtentRecordSize);
}

void ExtentsOverflowFile::StoreSpecialFileExtents(SpecialFile& f, uint32_t data_clump_size) {
  ExtentsDescriptorArray& d = f.GetThirdExtents();
  if (d.GetCount() == 0) return;
  if (d.GetRecordCount() > 1 && f.GetFileID() == kExtentsFileId)
    ThrowInternalError(10, kSiteFile, "Internal error: Destination volume is too low");
  f.UpdateForkData(data_clump_size);
  MutableForkRecordView fork(f.GetForkRecord());
  std::memcpy(f.GetForkRecord() + 16, d.GetExtentRecord(0), kExtentRecordSize);
  fork.set_total_blocks(d.GetBlockCount());
  fork.set_logical_size(uint64_t{d.GetBlockCount()} * manipulator().GetBlockSize());
  if (f.GetFileID() == kExtentsFileId) return;
  // What the tree holds now, compared record by record with what it should.
  std::vector<SpecialFileWithBTreeKey> keys = KeysOf(f.GetFileID(), kDataForkType);
  bool same = keys.size() + 1 == d.GetRecordCount();
  for (uint32_t r = 1; same && r < d.GetRecordCount(); ++r) {
    const ExtentsOverflowFileKey key(kDataForkType, f.GetFileID(), d.GetFileBlockOfRecord(r));
    const RecordPosition at = tree().FindRecord(key.bytes());
    if (at.IsNull()) {
      same = false;
      break;
    }
    NodeBlock& node = tree().GetNode(at.node);
    const uint8_t* record = node.GetRecord(at.index);
    const uint32_t key_size = PaddedKeySize(record);
    same = node.GetRecordLength(at.index) >= key_size + kExtentRecordSize &&
           std::memcmp(record + key_size, d.GetExtentRecord(r), kExtentRecordSize) == 0;
  }
  if (same) return;
  RemoveForkRecords(f.GetFileID(), kDataForkType);
  for (uint32_t r = 1; r < d.GetRecordCount(); ++r)
    InsertExtentRecord(f.GetFileID(), kDataForkType, d.GetFileBlockOfRecord(r), d.GetExtentRecord(r));
}

}  // namespace hfsplus
}  // namespace resizer
