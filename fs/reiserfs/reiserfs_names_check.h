// The ReiserFS names held against the objects: every directory entry against the stat data it names, every link count against the names, every object id against the superblock's object-id map.
#pragma once

#include "engine/check_findings.h"
#include "fs/reiserfs/reiserfs_node.h"

#include <cstdint>
#include <string>
#include <vector>

namespace resizer {
namespace reiserfs {

// The superblock's object-id map: `oid_size` 32-bit words after the
// superblock record, ascending; ids in [map[2i], map[2i+1]) are in use (an
// odd last word opens a range without end).
std::vector<uint32_t> ReadObjectIdMap(const uint8_t* superblock_block, uint32_t record_bytes, uint16_t oid_size);

// Collects what the tree walk meets (stat data, entries, save links) in any
// order and holds it together once the walk is over. Finish checks:
//  1. the map's words ascend;
//  2. every entry names an object that has stat data ("." of the root's
//     parent, key 0/1, excepted), no object has two, "." names its own
//     directory and ".." the directory whose entry names it (the root's
//     parent for the root), and a directory's size in its stat data is the
//     bytes of its directory items;
//  3. no object that a name refers to has link count 0;
//  4. every object id with stat data is marked in use in the map;
//  5. every object's link count equals the names that refer to it: for a
//     directory its entry in the parent, its own "." and each child's "..";
//     a directory past 64,535 links may hold 1. The root's count is not held
//     (mkreiserfs writes 3 for an empty root). An object with a save link is
//     held to none of 2, 3 and 5.
// 1 to 4 are damage reiserfsck rejects: the first few are joined in one
// error of the first one's kind, CorruptDirectory (entries), InconsistentLink
// Count (3) or CorruptInode (the map). reiserfsck accepts any other count, so
// 5 only adds an InconsistentLinkCount finding per object to `links`: the
// check reports it, a resize goes on. Findings name the object and the node
// of its stat data, or the directory and node of the entry. Memory: about
// 32 bytes per object, entry and directory item. Not safe for concurrent use.
class NamesCheck {
 public:
  explicit NamesCheck(std::vector<uint32_t> object_id_map);

  void Stat(uint32_t node, const StatData& stat);
  void Entry(uint32_t node, const DirectoryEntry& entry);
  void SaveLink(uint32_t object_id);
  void DirectoryItem(const ObjectKey& directory, uint32_t bytes);

  void Finish(CheckFindings& links);

 private:
  struct Object {
    uint64_t key;
    uint64_t size;
    uint32_t node;
    uint32_t links;
    uint16_t mode;
  };
  enum class Kind : uint8_t { kName, kDot, kDotDot };
  struct Name {
    uint64_t target;
    uint64_t directory;
    uint32_t node;
    Kind kind;
  };
  enum class Finding : uint8_t { kEntry, kLinks, kMap };
  void Find(Finding kind, const std::string& what);
  void CheckInMap(const Object& o, uint32_t object_id);

  std::vector<uint32_t> map_;
  std::vector<Object> objects_;
  std::vector<Name> names_;
  std::vector<uint32_t> save_links_;
  std::vector<std::pair<uint64_t, uint32_t>> directory_items_;  // directory key, item bytes
  std::vector<std::string> damage_;
  Finding first_kind_ = Finding::kEntry;
  uint64_t finding_count_ = 0;
};

}  // namespace reiserfs
}  // namespace resizer
