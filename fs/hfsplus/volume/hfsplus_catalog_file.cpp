// The catalog file's mover: construction over the fork and its overflow extents, and the rename of the root folder.
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"

#include <cstring>
#include <vector>

namespace resizer {
namespace hfsplus {

namespace {
// Moves the catalog of an HFS+ volume to its new layout and renames the volume. Construction makes
// the tree readable, and after that two separate jobs edit its cached nodes. The rename goes from
// the root's thread record to the root folder record and rewrites both. The fork conversion walks
// the leaf chain and hands the two forks of a file record to ConvertForkRecord, which edits them
// in place and keeps the extents overflow tree in step. The placement overrides at the end divert
// the two journal files to extents their own movers chose.
constexpr unsigned kSiteFile = 0x70100086;
constexpr uint8_t kCacheCapacity = 8;
constexpr uint32_t kThreadHeaderSize = 10;  // type, reserved, parent id, name length
// The two forks fill the end of a file record: 88 + 80 = 168 starts the resource fork, and 168 +
// 80 = 248 ends the record.
constexpr uint32_t kFileRecordSize = 248, kDataForkOffset = 88, kResourceForkOffset = 168;
constexpr uint32_t kForkExtentsOffset = 16;

[[noreturn]] void Corrupt(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Catalog file is corrupted");
}

// The data of the leaf record with exactly this key, or empty.
std::vector<uint8_t> DataOf(BTree& tree, const uint8_t* key) {
  // The result is a copy, so callers can go on using it while they insert and remove records in
  // the same tree. A missing record comes back with size 0, which lets callers catch it with the
  // same minimum-size test that catches a short one.
  const RecordPosition at = tree.FindRecord(key);
  if (at.IsNull()) return {};
  NodeBlock& node = tree.GetNode(at.node);
  const uint8_t* record = node.GetRecord(at.index);
  const uint32_t key_size = PaddedKeySize(record);
  const uint32_t length = node.GetRecordLength(at.index);
  if (length < key_size) Corrupt(1);
  return std::vector<uint8_t>(record + key_size, record + length);
}
}  // namespace

CatalogFile::CatalogFile(HFSPlusRawVolumeManipulator& manipulator, AllocationFile* allocation,
                         ExtentsOverflowFile& extents, uint8_t* fork_record, uint32_t node_size,
                         VolumeBitmapConverter* converter, JournalSpecialFile* journal)
    : SpecialFileWithBTree(kCatalogFileId, manipulator, fork_record, node_size, TreeKind::kCatalog, kCacheCapacity,
                           allocation, converter),
      extents_(extents), journal_(journal), converter_(converter) {
  // The overflow extents must be loaded before Open, because nodes of the catalog may lie in
  // blocks beyond the eight extents of its fork record.
  extents_.LoadSpecialFileExtents(*this);
  Open();
}

void CatalogFile::SetVolumeName(const uint16_t* units, uint32_t length) {
  if (length > kMaxNameUnits) throw UnableToSetVolumeLabel(10, kSiteFile);
  // Record 0 of node 0 is the tree's header record. The keys built below must compare in the order
  // this tree is sorted by, or the searches would take wrong branches.
  const uint8_t compare = BTreeHeaderView(tree().GetNode(0).GetRecord(0)).key_compare_type();
  // 1. The root's thread: (2, ""), a folder thread naming parent 1.
  const CatalogFileKey thread_key = CatalogFileKey::FromUnits(kRootFolderId, nullptr, 0, compare);
  std::vector<uint8_t> thread = DataOf(tree(), thread_key.bytes());
  if (thread.size() < kThreadHeaderSize || static_cast<int16_t>(Common::Be16(thread.data())) != kFolderThreadRecord ||
      Common::Be32(thread.data() + 4) != kRootParentId)
    Corrupt(2);
  const uint16_t old_length = Common::Be16(thread.data() + 8);
  // This bound must hold before old_key is built from the thread's bytes: a name of 4 units needs
  // 10 + 2 * 4 = 18 bytes.
  if (old_length > kMaxNameUnits || thread.size() < kThreadHeaderSize + 2u * old_length) Corrupt(3);
  // 2. The root folder under (1, the thread's name): a folder record of id 2.
  const CatalogFileKey old_key(kRootParentId, thread.data() + 8, compare);
  const std::vector<uint8_t> folder = DataOf(tree(), old_key.bytes());
  if (folder.size() < kFolderRecordSize || static_cast<int16_t>(Common::Be16(folder.data())) != kFolderRecord ||
      Common::Be32(folder.data() + 8) != kRootFolderId)
    Corrupt(4);
  // 3. The new records.
  const CatalogFileKey new_key =
      CatalogFileKey::FromUnits(kRootParentId, units, static_cast<uint16_t>(length), compare);
  // The first 8 bytes, with the type and parent id, survive the resize; the length and name after
  // them are rewritten.
  thread.resize(kThreadHeaderSize + 2 * length);
  Common::PutBe16(thread.data() + 8, static_cast<uint16_t>(length));
  for (uint32_t i = 0; i < length; ++i) Common::PutBe16(thread.data() + kThreadHeaderSize + 2 * i, units[i]);
  // 4. New before old, unless the two keys are one in the catalog's order
  // (a change of letter case on a case-folding catalog).
  if (new_key == old_key) {
    // Going from "Disk" to "DISK" with case folding gives equal keys, and inserting first would
    // put two equal keys in the tree. The folder data is already held in memory, so removing the
    // record loses nothing that the insert needs.
    tree().RemoveRecord(old_key.bytes());
    tree().InsertRecord(new_key.bytes(), new_key.size(), folder.data(), static_cast<uint32_t>(folder.size()));
  } else {
    tree().InsertRecord(new_key.bytes(), new_key.size(), folder.data(), static_cast<uint32_t>(folder.size()));
    tree().RemoveRecord(old_key.bytes());
  }
  // The thread is keyed by the folder's id and an empty name, so a rename changes its data but not
  // its key.
  tree().ReplaceRecord(thread_key.bytes(), thread_key.size(), thread.data(), static_cast<uint32_t>(thread.size()));
}

bool CatalogFile::FindFile(uint32_t parent, const char* name, uint32_t& id, uint8_t* data_fork) {
  const uint8_t compare = BTreeHeaderView(tree().GetNode(0).GetRecord(0)).key_compare_type();
  std::vector<uint16_t> units(name, name + std::strlen(name));
  const CatalogFileKey key =
      CatalogFileKey::FromUnits(parent, units.data(), static_cast<uint16_t>(units.size()), compare);
  const std::vector<uint8_t> data = DataOf(tree(), key.bytes());
  // The size test also covers a missing record. On false, neither id nor data_fork has been
  // written.
  if (data.size() < kFileRecordSize || static_cast<int16_t>(Common::Be16(data.data())) != kFileRecord) return false;
  id = Common::Be32(data.data() + 8);
  std::memcpy(data_fork, data.data() + kDataForkOffset, kForkRecordSize);
  return true;
}

void CatalogFile::ConvertForkRecords() {
  if (IsForkEmpty() || tree().GetFirstLeafNode() == 0 || tree().GetLastLeafNode() == 0) return;
  // One flag per node ends a looping chain at the first node met twice, so the walk visits at most
  // as many nodes as the tree has.
  std::vector<bool> seen(tree().GetNodeCount(), false);
  for (uint32_t n = tree().GetFirstLeafNode(); n != 0;) {
    if (n >= seen.size() || seen[n]) Corrupt(20);
    seen[n] = true;
    NodeBlock& node = tree().GetNode(n);
    if (node.GetNodeDescriptor().kind() != kLeafNode) Corrupt(21);
    bool modified = false;
    for (uint16_t i = 0; i < node.GetRecordCount(); ++i) {
      uint8_t* record = node.GetRecord(i);
      const uint32_t key_size = PaddedKeySize(record);
      const uint32_t length = node.GetRecordLength(i);
      if (length < key_size + 2) Corrupt(22);
      // This points into the cached node itself. Forks are overwritten at their fixed size, so
      // record offsets and lengths stay valid through the loop.
      uint8_t* data = record + key_size;
      if (static_cast<int16_t>(Common::Be16(data)) != kFileRecord) continue;
      if (length < key_size + kFileRecordSize) Corrupt(23);
      const uint32_t id = Common::Be32(data + 8);
      // Only the extents tree changes meanwhile: this node stays in the cache.
      if (ConvertForkRecord(id, kDataForkType, data + kDataForkOffset)) modified = true;
      if (ConvertForkRecord(id, kResourceForkType, data + kResourceForkOffset)) modified = true;
    }
    if (modified) node.SetModified(true);
    n = node.GetForwardLink();
  }
}

bool CatalogFile::ConvertForkRecord(uint32_t file_id, uint8_t fork_type, uint8_t* fork) {
  const ForkRecordView view(fork);
  // A fork whose first extent is all zero has no blocks to place, so its record stays as it is.
  if (view.extent(0).start_block == 0 && view.extent(0).block_count == 0) return false;
  const bool journal_file = journal_ != nullptr && journal_->ids().AreKnown() &&
                            (file_id == journal_->ids().info_block || file_id == journal_->ids().journal);
  if (journal_file && journal_->IsDropped()) {
    // No journal on the destination: the two files stay, empty.
    extents_.RemoveForkRecords(file_id, fork_type);
    std::memset(fork, 0, kForkRecordSize);
    return true;
  }
  // Journal files skip this shortcut because their destination comes from the movers, whatever the
  // converter says about their present blocks.
  if (!journal_file && KeepsItsBlocks(view)) return false;
  ExtentsDescriptorArray& input = GetForkInputExtents();
  ExtentsDescriptorArray& output = GetForkOutputExtents();
  input.Clear();
  output.Clear();
  input.AddExtents(view.extents(), kExtentsPerRecord);
  if (input.GetBlockCount() > view.total_blocks()) Corrupt(24);
  // The test has to come before ReadForkExtents adds to the list. With 100 total blocks and 60 in
  // the record's eight extents, the other 40 must come from overflow records.
  const bool had_overflow = input.GetBlockCount() < view.total_blocks();
  if (had_overflow) extents_.ReadForkExtents(file_id, fork_type, view.total_blocks(), input);
  input.SetVolumeIndex(kSourceVolume);
  if (!PlaceExtents(file_id, input, output)) return false;
  if (output.GetCount() == 0) ThrowInternalError(25, kSiteFile, "Internal error: Extent is corrupted");
  MutableForkRecordView record(fork);
  // This copies just the extents, leaving the 16 bytes before them alone, so the total block count
  // compared below is still the old one.
  std::memcpy(fork + kForkExtentsOffset, output.GetExtentRecord(0), kExtentRecordSize);
  const bool journal = journal_ != nullptr && journal_->ids().AreKnown() &&
                       (file_id == journal_->ids().info_block || file_id == journal_->ids().journal);
  if (journal) {
    record.set_total_blocks(output.GetBlockCount());
    // Widening comes before the multiplication: 1048576 blocks of 4096 bytes make 4294967296, one
    // more than 32 bits can hold.
    record.set_logical_size(uint64_t{output.GetBlockCount()} * manipulator().GetBlockSize());
  } else if (output.GetBlockCount() != view.total_blocks()) {
    ThrowInternalError(26, kSiteFile, "Internal error: Extent is corrupted");
  }
  // Old overflow records go first, since a new one may start at the same file block and so have
  // the same key. This also clears leftovers when the new list needs fewer records.
  if (had_overflow) extents_.RemoveForkRecords(file_id, fork_type);
  // Record 0 already sits in the catalog, so overflow starts at 1. If record 0 covers 60 blocks,
  // record 1 is filed under file block 60.
  for (uint32_t r = 1; r < output.GetRecordCount(); ++r)
    extents_.InsertExtentRecord(file_id, fork_type, output.GetFileBlockOfRecord(r), output.GetExtentRecord(r));
  return true;
}

bool CatalogFile::KeepsItsBlocks(const ForkRecordView& view) {
  if (converter_ == nullptr) return false;
  ExtentDescriptor e[kExtentsPerRecord];
  uint32_t n = 0;
  uint64_t blocks = 0;
  for (; n < kExtentsPerRecord; ++n) {
    e[n] = view.extent(n);
    if (e[n].start_block == 0 && e[n].block_count == 0) break;
    // A half-empty extent, or one that is not kept, takes the full path (which refuses the first).
    if (e[n].start_block == 0 || e[n].block_count == 0 || converter_->ClassifyExtent(e[n]) != KeepBlocks) return false;
    blocks += e[n].block_count;
  }
  // Overflow records, or more blocks than the fork has: the full path.
  if (blocks != view.total_blocks()) return false;
  // Marking waits until every extent has passed. Otherwise a refusal at the third extent would
  // leave the first two marked before the full path places the same fork.
  for (uint32_t k = 0; k < n; ++k) converter_->MarkKept(e[k].start_block, e[k].block_count);
  return true;
}

// The return value says whether the file belongs to the journal, and `changed` whether its extents
// moved. When it returns false, output is untouched and the base placement can fill it.
bool CatalogFile::ConvertJournalFileFork(uint32_t file_id, const ExtentsDescriptorArray& input,
                                         ExtentsDescriptorArray& output, bool& changed) {
  if (journal_ == nullptr || !journal_->ids().AreKnown()) return false;
  JournalFileMover* mover = nullptr;
  const char* missing = nullptr;
  if (file_id == journal_->ids().info_block) {
    mover = &journal_->info_block();
    missing = "Internal error: Journal info block is corrupted";
  } else if (file_id == journal_->ids().journal) {
    mover = &journal_->journal_file();
    missing = "Internal error: Journal buffer is corrupted";
  } else {
    return false;
  }
  // The journal movers have placed the two files before the catalog's forks.
  if (mover->GetThirdExtents().GetCount() == 0) ThrowInternalError(27, kSiteFile, missing);
  output.AppendExtents(mover->GetThirdExtents());
  output.SetVolumeIndex(kDestinationVolume);
  // Unequal counts settle the matter at once. The loop then runs just for equal counts, so index i
  // is valid in both lists.
  changed = output.GetCount() != input.GetCount();
  for (uint32_t i = 0; i < output.GetCount() && !changed; ++i) {
    const ExtentDescriptor a = input.GetExtent(i), b = output.GetExtent(i);
    changed = a.start_block != b.start_block || a.block_count != b.block_count;
  }
  return true;
}

bool CatalogFile::MarkExtentsInDestination(uint32_t file_id, const ExtentsDescriptorArray& input,
                                           ExtentsDescriptorArray& output) {
  bool changed = false;
  // Returning `changed` rather than true lets ConvertForkRecord stop early for a journal file that
  // stays put, without rewriting its record or overflow entries.
  if (ConvertJournalFileFork(file_id, input, output, changed)) return changed;
  return SpecialFileWithBTree::MarkExtentsInDestination(file_id, input, output);
}

bool CatalogFile::ConvertExtentsByBlock(uint32_t file_id, const ExtentsDescriptorArray& input,
                                        ExtentsDescriptorArray& output) {
  bool changed = false;
  if (ConvertJournalFileFork(file_id, input, output, changed)) return changed;
  return SpecialFileWithBTree::ConvertExtentsByBlock(file_id, input, output);
}

bool CatalogFile::ConvertExtentsByZone(uint32_t file_id, const ExtentsDescriptorArray& input,
                                       ExtentsDescriptorArray& output) {
  bool changed = false;
  if (ConvertJournalFileFork(file_id, input, output, changed)) return changed;
  return SpecialFileWithBTree::ConvertExtentsByZone(file_id, input, output);
}

bool CatalogFile::ReallocateExtents(uint32_t file_id, const ExtentsDescriptorArray& input,
                                    ExtentsDescriptorArray& output) {
  bool changed = false;
  // Journal files take the blocks their mover already holds, so the base is not asked to allocate
  // a second set for them.
  if (ConvertJournalFileFork(file_id, input, output, changed)) return changed;
  return SpecialFileWithBTree::ReallocateExtents(file_id, input, output);
}

}  // namespace hfsplus
}  // namespace resizer
