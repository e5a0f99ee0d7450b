// The catalog file's mover: construction over the fork and its overflow extents, and the rename of the root folder.
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <cstring>
#include <vector>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100086;
constexpr uint8_t kCacheCapacity = 8;
constexpr uint32_t kThreadHeaderSize = 10;  // type, reserved, parent id, name length

[[noreturn]] void Corrupt(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Catalog file is corrupted");
}

// The data of the leaf record with exactly this key, or empty.
std::vector<uint8_t> DataOf(BTree& tree, const uint8_t* key) {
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
                         ExtentsOverflowFile& extents, uint8_t* fork_record, uint32_t node_size)
    : SpecialFileWithBTree(kCatalogFileId, manipulator, fork_record, node_size, TreeKind::kCatalog, kCacheCapacity,
                           allocation),
      extents_(extents) {
  extents_.LoadSpecialFileExtents(*this);
  Open();
}

void CatalogFile::SetVolumeName(const uint16_t* units, uint32_t length) {
  if (length > kMaxNameUnits) throw UnableToSetVolumeLabel(10, kSiteFile);
  const uint8_t compare = BTreeHeaderView(tree().GetNode(0).GetRecord(0)).key_compare_type();
  // 1. The root's thread: (2, ""), a folder thread naming parent 1.
  const CatalogFileKey thread_key = CatalogFileKey::FromUnits(kRootFolderId, nullptr, 0, compare);
  std::vector<uint8_t> thread = DataOf(tree(), thread_key.bytes());
  if (thread.size() < kThreadHeaderSize || static_cast<int16_t>(Common::Be16(thread.data())) != kFolderThreadRecord ||
      Common::Be32(thread.data() + 4) != kRootParentId)
    Corrupt(2);
  const uint16_t old_length = Common::Be16(thread.data() + 8);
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
  thread.resize(kThreadHeaderSize + 2 * length);
  Common::PutBe16(thread.data() + 8, static_cast<uint16_t>(length));
  for (uint32_t i = 0; i < length; ++i) Common::PutBe16(thread.data() + kThreadHeaderSize + 2 * i, units[i]);
  // 4. New before old, unless the two keys are one in the catalog's order
  // (a change of letter case on a case-folding catalog).
  if (new_key == old_key) {
    tree().RemoveRecord(old_key.bytes());
    tree().InsertRecord(new_key.bytes(), new_key.size(), folder.data(), static_cast<uint32_t>(folder.size()));
  } else {
    tree().InsertRecord(new_key.bytes(), new_key.size(), folder.data(), static_cast<uint32_t>(folder.size()));
    tree().RemoveRecord(old_key.bytes());
  }
  tree().ReplaceRecord(thread_key.bytes(), thread_key.size(), thread.data(), static_cast<uint32_t>(thread.size()));
}

}  // namespace hfsplus
}  // namespace resizer
