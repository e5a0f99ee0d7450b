// The swap-file excluder: the path of the virtual-memory folder resolved in catalog order, its folders and files collected, their extents gathered.
#include "fs/hfsplus/volume/hfsplus_swap_excluder.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "fs/hfsplus/structures/hfsplus_names.h"

namespace resizer {

namespace {
// Resolves a fixed path one component at a time from the folder records of a catalog walk, then
// collects what lies below its last folder. Each folder record either advances the path or, once
// the path is found, adds a nested folder and corrects the number of files expected. File records
// count only after that, and the walk's work ends when the collected ids reach that number.
// AddExtent accepts only ids collected this way, so file records must come before their extents.
constexpr unsigned kSiteFile = 0x70100061;
constexpr const char* kCannotExclude = "Internal error: Cannot exclude swap file";
constexpr const char* kNoBuffer = "Internal error: Pointer has NULL value";
}  // namespace

SwapFileExcluder::HFSUnicodeString::HFSUnicodeString(const uint16_t* units, uint16_t length) {
  // A zero length gives an empty name even with a null pointer, while units that are all zero are
  // refused below.
  if (length == 0) return;
  if (units == nullptr) ThrowInternalError(1, kSiteFile, kNoBuffer);
  while (length > 0 && units[length - 1] == 0) --length;
  if (length == 0) ThrowInternalError(2, kSiteFile, kNoBuffer);
  // The limit applies after trimming: 255 units still fit.
  if (length >= 256) ThrowInternalError(3, kSiteFile, "Internal error: Buffer has no free space");
  units_.assign(2u * length, '\0');
  for (uint16_t i = 0; i < length; ++i) Common::PutBe16(reinterpret_cast<uint8_t*>(&units_[2u * i]), units[i]);
}

SwapFileExcluder::HFSUnicodeString::HFSUnicodeString(const std::string& ascii) {
  if (ascii.size() >= 256) ThrowInternalError(4, kSiteFile, "Internal error: Buffer has no free space");
  units_.assign(2 * ascii.size(), '\0');
  for (size_t i = 0; i < ascii.size(); ++i) {
    if (static_cast<uint8_t>(ascii[i]) >= 0x80) ThrowInternalError(5, kSiteFile, "Internal error: UTF-8 string is corrupted");
    // The high byte stays 0 from the assign above, so "v" is stored as 00 76.
    units_[2 * i + 1] = ascii[i];
  }
}

const uint8_t* SwapFileExcluder::HFSUnicodeString::GetBuffer() const {
  if (units_.empty()) ThrowInternalError(6, kSiteFile, kNoBuffer);
  return reinterpret_cast<const uint8_t*>(units_.data());
}

SwapFileExcluder::Key* SwapFileExcluder::SwapFilePlace::GetNextKey() {
  if (keys_.empty()) ThrowInternalError(7, kSiteFile, kCannotExclude);
  for (size_t i = 0; i < keys_.size(); ++i) {
    Key& k = keys_[i];
    if (k.IsEmpty()) ThrowInternalError(8, kSiteFile, kCannotExclude);
    if (k.IsResolved()) continue;
    if (i == 0) ThrowInternalError(9, kSiteFile, kCannotExclude);
    // Keys resolve strictly in order, so the id before this one is known: with the root resolved
    // as 2, "private" gets parent 2. A key that has not matched yet is returned again on the next
    // call.
    k.parent_id = keys_[i - 1].id;
    return &k;
  }
  ThrowInternalError(10, kSiteFile, kCannotExclude);
}

SwapFileExcluder::SwapFileExcluder(const uint16_t* volume_name, uint16_t length) {
  SwapFilePlace place;
  // The root folder has id 2 in parent 1: the walk starts with "private" inside it.
  Key root;
  root.name = HFSUnicodeString(volume_name, length);
  root.parent_id = 1;
  root.id = 2;
  place.AddKey(root);
  for (const char* component : {"private", "var", "vm"}) {
    Key k;
    k.name = HFSUnicodeString(std::string(component));
    place.AddKey(k);
  }
  places_.push_back(std::move(place));
}

void SwapFileExcluder::ProcessFolderRecord(const uint8_t* key, const uint8_t* record) {
  if (done_) return;
  const uint32_t parent = Common::Be32(key + 2);
  const uint32_t folder = Common::Be32(record + 8);
  const uint32_t valence = Common::Be32(record + 4);
  for (SwapFilePlace& place : places_) {
    if (!place.IsFound()) {
      Key* k = place.GetNextKey();
      if (k->parent_id != parent) continue;
      if (hfsplus::CompareNamesCaseInsensitive(key + 8, Common::Be16(key + 6), k->name.GetBuffer(),
                                               k->name.GetLength()) == 0)
        k->id = folder;
      if (place.IsFound()) {
        folder_ids_.insert(k->id);
        expected_files_ += valence;
      }
    } else if (folder_ids_.count(parent) != 0) {
      // The folder was counted in its parent's valence; its own entries count instead.
      folder_ids_.insert(folder);
      // The folder leaves the count and its entries join it. If vm holds two files and a folder of
      // four files, 3 becomes 3 - 1 + 4 = 6.
      expected_files_ = expected_files_ - 1 + valence;
    }
  }
}

void SwapFileExcluder::ProcessFileRecord(const uint8_t* key, const uint8_t* record) {
  if (done_ || folder_ids_.empty()) return;
  if (folder_ids_.count(Common::Be32(key + 2)) == 0) return;
  file_ids_.insert(Common::Be32(record + 8));
  // A nested folder not yet seen still counts as one expected entry, which keeps this from
  // becoming true before its files are added.
  if (file_ids_.size() == expected_files_) done_ = true;
}

void SwapFileExcluder::AddExtent(uint32_t file_id, hfsplus::ExtentDescriptor extent) {
  // The id is checked before the extent, so an unknown file is refused even when its extent is
  // empty.
  if (file_ids_.count(file_id) == 0) ThrowInternalError(11, kSiteFile, "Internal error: Invalid file ID");
  if (extent.start_block == 0 || extent.block_count == 0) return;
  uint8_t descriptor[8];
  Common::PutBe32(descriptor, extent.start_block);
  Common::PutBe32(descriptor + 4, extent.block_count);
  extents_.AddExtents(descriptor, 1);
}

}  // namespace resizer
