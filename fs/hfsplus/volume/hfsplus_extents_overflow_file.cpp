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
// Reaches the overflow records of a fork in two ways: a descent to the fork's lowest key followed
// by a walk along the leaves, for callers that want whatever is there, and exact lookups by
// running block count, for callers that know the fork's total. Changes are removals and insertions
// of whole records, made only once the full new extent list is known. What is read from the tree
// is checked for node range, node kind, record length and repeated links before use, and a failed
// check raises an error with its own site number.
constexpr unsigned kSiteFile = 0x70100085;
constexpr uint8_t kCacheCapacity = 8;

[[noreturn]] void Corrupt(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Extents overflow file is corrupted");
}

constexpr uint32_t kBadBlockFileId = 5;

// Extents keys in the tree's order: file id, fork type, start block.
int CompareKeys(const uint8_t* a, const uint8_t* b) {
  // The fork type goes in the low byte under the file id, so one comparison orders both: file 5
  // gives 0x500 for its data fork and 0x5FF for its resource fork, both below file 6 at 0x600.
  const uint64_t x = uint64_t{Common::Be32(a + 4)} << 8 | a[2];
  const uint64_t y = uint64_t{Common::Be32(b + 4)} << 8 | b[2];
  if (x != y) return x < y ? -1 : 1;
  const uint32_t s = Common::Be32(a + 8), t = Common::Be32(b + 8);
  return s == t ? 0 : (s < t ? -1 : 1);
}

bool IsOfFork(const uint8_t* key, uint32_t file_id, uint8_t fork_type) {
  return key[2] == fork_type && Common::Be32(key + 4) == file_id;
}

// A key is read only when it fits its record.
const uint8_t* KeyOf(NodeBlock& node, uint16_t i) {
  // 12 bytes are the 2-byte key length and the 10 key bytes it must at least announce; CompareKeys
  // reads up to the last of them.
  if (node.GetRecordLength(i) < 12 || Common::Be16(node.GetRecord(i)) < 10) Corrupt(20);
  return node.GetRecord(i);
}
}  // namespace

// Searches with start block 0, the lowest key the fork can have, so the caller need not know where
// the fork's first overflow record starts. A tree without a root gives the null position.
RecordPosition ExtentsOverflowFile::FindFirstForkRecord(uint32_t file_id, uint8_t fork_type) {
  const ExtentsOverflowFileKey key(fork_type, file_id, 0);
  uint32_t n = tree().GetRootNode();
  if (n == 0) return {};
  // Down the index levels: the last record whose key is not above the search
  // key (the first record when all are), once per level.
  for (uint32_t level = tree().GetDepth(); level > 1; --level) {
    if (n >= tree().GetNodeCount()) Corrupt(21);
    NodeBlock& node = tree().GetNode(n);
    if (node.GetNodeDescriptor().kind() != kIndexNode || node.GetRecordCount() == 0) Corrupt(22);
    uint16_t pick = 0;
    // Record 0 is the default and is never compared, so a search key below all others still goes
    // down the leftmost child. With index keys for files 16, 20 and 30, a search for file 25 picks
    // the second record and one for file 10 the first.
    for (uint16_t i = 1; i < node.GetRecordCount() && CompareKeys(KeyOf(node, i), key.bytes()) <= 0; ++i) pick = i;
    const uint8_t* record = node.GetRecord(pick);
    const uint32_t key_size = PaddedKeySize(record);
    if (node.GetRecordLength(pick) < key_size + 4) Corrupt(23);
    n = Common::Be32(record + key_size);
  }
  // Along the leaves to the first record not below the key.
  std::vector<bool> seen(tree().GetNodeCount(), false);
  while (n != 0) {
    if (n >= seen.size() || seen[n]) Corrupt(24);
    seen[n] = true;
    NodeBlock& node = tree().GetNode(n);
    if (node.GetNodeDescriptor().kind() != kLeafNode) Corrupt(25);
    for (uint16_t i = 0; i < node.GetRecordCount(); ++i) {
      const uint8_t* k = KeyOf(node, i);
      if (CompareKeys(k, key.bytes()) < 0) continue;
      // The first key not below the search key belongs to another fork, so in key order this fork
      // has no record further on either.
      if (!IsOfFork(k, file_id, fork_type)) return {};
      RecordPosition at;
      at.node = n;
      at.index = i;
      return at;
    }
    // The descent can end in a leaf whose keys are all below the search key; the fork's first
    // record then opens a later leaf.
    n = node.GetForwardLink();
  }
  return {};
}

// The visitor gets a live node and index and must not change the tree, as the walk goes on from
// both afterwards.
template <class Visit>
void ExtentsOverflowFile::ForEachForkRecord(uint32_t file_id, uint8_t fork_type, Visit visit) {
  const RecordPosition first = FindFirstForkRecord(file_id, fork_type);
  if (first.IsNull()) return;
  std::vector<bool> seen(tree().GetNodeCount(), false);
  uint16_t i = first.index;
  // Only the first leaf starts at the found index; each following leaf starts at record 0.
  for (uint32_t n = first.node; n != 0; i = 0) {
    if (n >= seen.size() || seen[n]) Corrupt(26);
    seen[n] = true;
    NodeBlock& node = tree().GetNode(n);
    if (node.GetNodeDescriptor().kind() != kLeafNode) Corrupt(27);
    for (; i < node.GetRecordCount(); ++i) {
      // Records are in key order: the fork's are all behind its first.
      if (!IsOfFork(KeyOf(node, i), file_id, fork_type)) return;
      visit(node, i);
    }
    n = node.GetForwardLink();
  }
}

void ExtentsOverflowFile::ReadForkExtents(uint32_t file_id, uint8_t fork_type, ExtentsDescriptorArray& out) {
  if (file_id == kExtentsFileId) return;
  ForEachForkRecord(file_id, fork_type, [&](NodeBlock& node, uint16_t i) {
    const uint8_t* k = node.GetRecord(i);
    const uint32_t key_size = PaddedKeySize(k);
    if (node.GetRecordLength(i) < key_size + kExtentRecordSize) Corrupt(28);
    out.AddExtents(k + key_size, kExtentsPerRecord);
  });
}

void ExtentsOverflowFile::RebuildBadBlockRecords() {
  if (converter() == nullptr) ThrowInternalError(29, kSiteFile, "Internal error: Pointer has NULL value");
  VolumeBitmapConverter& c = *converter();
  ExtentsDescriptorArray list;
  list.SetVolumeIndex(kSourceVolume);
  ReadForkExtents(kBadBlockFileId, kDataForkType, list);
  if (list.GetCount() == 0) return;
  // Everything is computed before the tree changes.
  const BlockArea valid = c.GetUsableArea();
  // Goes from the last extent down, so that removing one shifts only extents already handled.
  for (uint32_t i = list.GetCount(); i-- > 0;) {
    const BlockArea from = list.GetExtentArea(i);
    // With zero offsets and usable blocks 1 to 998, an extent of 10 blocks from 995 is cut to the
    // 4 blocks 995 to 998.
    const BlockArea to =
        (c.numbering().AreOffsetsZero() ? from : c.numbering().ConvertAreaToDestination(from)).Intersection(valid);
    if (to.IsEmpty())
      list.RemoveExtent(i);
    else
      list.SetExtent(i, to.first, to.GetLength());
  }
  list.SetVolumeIndex(kDestinationVolume);
  // The old records go before the new are inserted because keys can coincide: the first record
  // starts at file block 0 in both sets.
  RemoveForkRecords(kBadBlockFileId, kDataForkType);
  for (uint32_t i = 0; i < list.GetCount(); ++i) {
    const ExtentDescriptor e = list.GetExtent(i);
    c.MarkDestination(e.start_block, e.block_count, true);
  }
  // The bad-block file has no fork record: every extent is in this tree.
  for (uint32_t r = 0; r < list.GetRecordCount(); ++r)
    InsertExtentRecord(kBadBlockFileId, kDataForkType, list.GetFileBlockOfRecord(r), list.GetExtentRecord(r));
}

// The converter may be null as long as RebuildBadBlockRecords is not called.
ExtentsOverflowFile::ExtentsOverflowFile(HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record,
                                         uint32_t node_size, AllocationFile* allocation,
                                         VolumeBitmapConverter* converter)
    : SpecialFileWithBTree(kExtentsFileId, manipulator, fork_record, node_size, TreeKind::kExtents, kCacheCapacity,
                           allocation, converter) {
  // Its own extents are all in its record: there is nothing to look up.
  if (HasOverflowExtents()) Corrupt(1);
  Open();
}

// The blocks already in `out` give the next key, so it must come in holding the fork record's own
// extents. With 100 blocks there and a total of 160, the record at 100 is looked up; if it brings
// 40 blocks, the next is the one at 140.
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
  // Tested here because the walk ends at once when the list already reaches the total, and would
  // let a longer one pass.
  if (f.GetExtents().GetBlockCount() > ForkRecordView(f.GetForkRecord()).total_blocks())
    ThrowInternalError(7, kSiteFile, "Internal error: Special file of the volume is corrupted");
  ReadForkExtents(f.GetFileID(), kDataForkType, ForkRecordView(f.GetForkRecord()).total_blocks(), f.GetExtents());
}

std::vector<SpecialFileWithBTreeKey> ExtentsOverflowFile::KeysOf(uint32_t file_id, uint8_t fork_type) {
  std::vector<SpecialFileWithBTreeKey> keys;
  ForEachForkRecord(file_id, fork_type, [&](NodeBlock& node, uint16_t i) { keys.emplace_back(node.GetRecord(i)); });
  return keys;
}

void ExtentsOverflowFile::RemoveForkRecords(uint32_t file_id, uint8_t fork_type) {
  // The keys are gathered before the first removal, since removing records during the walk would
  // upset its node and index.
  for (const SpecialFileWithBTreeKey& key : KeysOf(file_id, fork_type)) tree().RemoveRecord(key.bytes());
}

// `start_block` must be the number of fork blocks before this record's first extent;
// ReadForkExtents finds the next record by exactly that count.
void ExtentsOverflowFile::InsertExtentRecord(uint32_t file_id, uint8_t fork_type, uint32_t start_block,
                                             const uint8_t* record) {
  // The extents file's own extents never leave its fork record.
  if (file_id == kExtentsFileId) ThrowInternalError(8, kSiteFile, "Internal error: Invalid file ID");
  const ExtentsOverflowFileKey key(fork_type, file_id, start_block);
  tree().InsertRecord(key.bytes(), key.size(), record, kExtentRecordSize);
}

// An empty destination list means there is nothing to store, and the fork record stays as it is.
// The extents file's limit is tested before the first write.
void ExtentsOverflowFile::StoreSpecialFileExtents(SpecialFile& f, uint32_t data_clump_size) {
  ExtentsDescriptorArray& d = f.GetThirdExtents();
  if (d.GetCount() == 0) return;
  if (d.GetRecordCount() > 1 && f.GetFileID() == kExtentsFileId)
    ThrowInternalError(10, kSiteFile, "Internal error: Destination volume is too low");
  f.UpdateForkData(data_clump_size);
  MutableForkRecordView fork(f.GetForkRecord());
  std::memcpy(f.GetForkRecord() + 16, d.GetExtentRecord(0), kExtentRecordSize);
  fork.set_total_blocks(d.GetBlockCount());
  // Widened before the multiplication: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes,
  // past 32 bits.
  fork.set_logical_size(uint64_t{d.GetBlockCount()} * manipulator().GetBlockSize());
  if (f.GetFileID() == kExtentsFileId) return;
  // What the tree holds now, compared record by record with what it should.
  std::vector<SpecialFileWithBTreeKey> keys = KeysOf(f.GetFileID(), kDataForkType);
  // Record 0 of the list lives in the fork record, so 20 extents make 3 records, of which the tree
  // should hold 2. Equal counts with every expected record found leave no room for a stray one.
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
    // A record too short for its extents counts as different and is replaced, not raised as
    // corruption.
    same = node.GetRecordLength(at.index) >= key_size + kExtentRecordSize &&
           std::memcmp(record + key_size, d.GetExtentRecord(r), kExtentRecordSize) == 0;
  }
  if (same) return;
  // When the list now fits the fork record, this removes the leftover records and the loop below
  // inserts none.
  RemoveForkRecords(f.GetFileID(), kDataForkType);
  for (uint32_t r = 1; r < d.GetRecordCount(); ++r)
    InsertExtentRecord(f.GetFileID(), kDataForkType, d.GetFileBlockOfRecord(r), d.GetExtentRecord(r));
}

}  // namespace hfsplus
}  // namespace resizer
