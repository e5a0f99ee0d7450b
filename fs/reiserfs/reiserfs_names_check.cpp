// The ReiserFS names check: entries, stat data and save links gathered during the tree walk, sorted by key and held together at its end.
#include "fs/reiserfs/reiserfs_names_check.h"

#include "engine/check_findings.h"
#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"

#include <algorithm>

namespace resizer {
namespace reiserfs {

namespace {

constexpr unsigned kSiteFile = 0x9020000A;
// The root directory and the key its ".." names.
constexpr uint64_t kRootKey = uint64_t{1} << 32 | 2;
constexpr uint64_t kRootParentKey = uint64_t{0} << 32 | 1;
// The kernel stores 1 in a directory's count past this many links.
constexpr uint64_t kDirectoryLinkMax = 64535;
constexpr size_t kFindingsShown = 8;

std::string KeyText(uint64_t key) {
  return ObjectKey{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)}.Text();
}

bool IsDirectory(uint16_t mode) { return (mode & 0xF000) == 0x4000; }

}  // namespace

std::vector<uint32_t> ReadObjectIdMap(const uint8_t* superblock_block, uint32_t record_bytes, uint16_t oid_size) {
  std::vector<uint32_t> map(oid_size);
  for (uint16_t i = 0; i < oid_size; ++i) map[i] = Common::Le32(superblock_block + record_bytes + 4u * i);
  return map;
}

NamesCheck::NamesCheck(std::vector<uint32_t> object_id_map) : map_(std::move(object_id_map)) {}

void NamesCheck::Stat(uint32_t node, const StatData& stat) {
  objects_.push_back(Object{stat.key.Packed(), stat.size, node, stat.links, stat.mode});
}

void NamesCheck::Entry(uint32_t node, const DirectoryEntry& entry) {
  const Kind kind = entry.name == "." ? Kind::kDot : entry.name == ".." ? Kind::kDotDot : Kind::kName;
  names_.push_back(Name{entry.target.Packed(), entry.directory.Packed(), node, kind});
}

void NamesCheck::SaveLink(uint32_t object_id) { save_links_.push_back(object_id); }

void NamesCheck::DirectoryItem(const ObjectKey& directory, uint32_t bytes) {
  directory_items_.emplace_back(directory.Packed(), bytes);
}

void NamesCheck::Find(Finding kind, const std::string& what) {
  if (finding_count_ == 0) first_kind_ = kind;
  ++finding_count_;
  if (damage_.size() < kFindingsShown) damage_.push_back(what);
}

void NamesCheck::CheckInMap(const Object& o, uint32_t object_id) {
  // In use when the last map word at or below the id has an even index.
  const auto above = std::upper_bound(map_.begin(), map_.end(), object_id);
  if (above == map_.begin() || (above - map_.begin() - 1) % 2 != 0)
    Find(Finding::kMap, "object " + KeyText(o.key) + " (stat data in node " + std::to_string(o.node) +
                            "): its id is not marked in use in the object-id map");
}

void NamesCheck::Finish(CheckFindings& links) {
  damage_.clear();
  finding_count_ = 0;
  for (size_t i = 1; i < map_.size(); ++i)
    if (map_[i] <= map_[i - 1]) {
      Find(Finding::kMap, "the object-id map's word " + std::to_string(i) + " (" + std::to_string(map_[i]) +
                     ") is not above the one before it");
      break;
    }
  const auto by_key = [](const Object& a, const Object& b) { return a.key < b.key; };
  std::sort(objects_.begin(), objects_.end(), by_key);
  for (size_t i = 1; i < objects_.size(); ++i)
    if (objects_[i].key == objects_[i - 1].key)
      Find(Finding::kEntry, "object " + KeyText(objects_[i].key) + " has stat data in node " +
                      std::to_string(objects_[i - 1].node) + " and node " + std::to_string(objects_[i].node));
  // Names by target, the dot entries of a directory first.
  std::sort(names_.begin(), names_.end(), [](const Name& a, const Name& b) {
    if (a.target != b.target) return a.target < b.target;
    return a.kind > b.kind;
  });
  std::sort(save_links_.begin(), save_links_.end());
  // Each directory's "..": sorted by the directory that holds it.
  std::vector<std::pair<uint64_t, uint64_t>> parents;  // directory, target of its ".."
  for (const Name& n : names_) {
    if (n.kind == Kind::kDot && n.target != n.directory)
      Find(Finding::kEntry, "the \".\" entry of directory " + KeyText(n.directory) + " (node " +
                                std::to_string(n.node) + ") names " + KeyText(n.target));
    if (n.kind == Kind::kDotDot) parents.emplace_back(n.directory, n.target);
  }
  std::sort(parents.begin(), parents.end());
  std::sort(directory_items_.begin(), directory_items_.end());
  size_t item = 0;

  size_t n = 0;
  for (const Object& o : objects_) {
    // Names of keys without stat data, below this object's key.
    for (; n < names_.size() && names_[n].target < o.key; ++n)
      if (names_[n].target != kRootParentKey)
        Find(Finding::kEntry, "directory " + KeyText(names_[n].directory) + " (node " + std::to_string(names_[n].node) +
                        ") names object " + KeyText(names_[n].target) + ", which has no stat data");
    uint64_t count = 0;
    const Name* parent_entry = nullptr;
    for (; n < names_.size() && names_[n].target == o.key; ++n) {
      ++count;
      if (names_[n].kind == Kind::kName && parent_entry == nullptr) parent_entry = &names_[n];
    }
    const uint32_t object_id = static_cast<uint32_t>(o.key);
    const bool directory = IsDirectory(o.mode);
    // An object being deleted or truncated is not held to its names.
    if (std::binary_search(save_links_.begin(), save_links_.end(), object_id)) {
      CheckInMap(o, object_id);
      continue;
    }
    const std::string what = (directory ? "directory " : "object ") + KeyText(o.key) + " (stat data in node " +
                             std::to_string(o.node) + ")";
    if (directory) {
      const auto dotdot = std::lower_bound(parents.begin(), parents.end(), std::make_pair(o.key, uint64_t{0}));
      const bool has_dotdot = dotdot != parents.end() && dotdot->first == o.key;
      const uint64_t want = o.key == kRootKey ? kRootParentKey : parent_entry ? parent_entry->directory : 0;
      uint64_t bytes = 0;
      while (item < directory_items_.size() && directory_items_[item].first < o.key) ++item;
      for (; item < directory_items_.size() && directory_items_[item].first == o.key; ++item)
        bytes += directory_items_[item].second;
      if (bytes != o.size)
        Find(Finding::kEntry, what + " records " + std::to_string(o.size) + " bytes where its directory items hold " +
                                  std::to_string(bytes));
      if (!has_dotdot)
        Find(Finding::kEntry, what + " has no \"..\" entry");
      else if ((o.key == kRootKey || parent_entry != nullptr) && dotdot->second != want)
        Find(Finding::kEntry, "the \"..\" entry of " + what + " names " + KeyText(dotdot->second) + " where " +
                                  KeyText(want) + " holds its entry");
    }
    const bool overflowed = directory && o.links == 1 && count > kDirectoryLinkMax;
    if (o.key == kRootKey) {
      // reiserfsck leaves the root's count alone, and so does the check.
    } else if (o.links == 0 && count != 0) {
      Find(Finding::kLinks, what + " has link count 0 but " + std::to_string(count) +
                                (count == 1 ? " name refers" : " names refer") + " to it");
    } else if (count == 0) {
      links.Add(kInconsistentLinkCountCode, what, "link count " + std::to_string(o.links) + " but no entry names it");
    } else if (!overflowed && o.links != count) {
      links.Add(kInconsistentLinkCountCode, what,
                "link count " + std::to_string(o.links) + " but " + std::to_string(count) +
                    (count == 1 ? " name refers" : " names refer") + " to it");
    }
    CheckInMap(o, object_id);
  }
  for (; n < names_.size(); ++n)
    if (names_[n].target != kRootParentKey)
      Find(Finding::kEntry, "directory " + KeyText(names_[n].directory) + " (node " + std::to_string(names_[n].node) +
                      ") names object " + KeyText(names_[n].target) + ", which has no stat data");
  if (finding_count_ == 0) return;
  std::string text;
  for (const std::string& f : damage_) text += (text.empty() ? "" : "; ") + f;
  if (finding_count_ > damage_.size())
    text += "; and " + std::to_string(finding_count_ - damage_.size()) + " more";
  if (first_kind_ == Finding::kMap) ThrowAt<CorruptInode>(1, kSiteFile, text);
  if (first_kind_ == Finding::kLinks) ThrowAt<InconsistentLinkCount>(2, kSiteFile, text);
  ThrowAt<CorruptDirectory>(3, kSiteFile, text);
}

}  // namespace reiserfs
}  // namespace resizer
