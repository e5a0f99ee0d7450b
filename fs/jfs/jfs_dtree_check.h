// Rules the JFS check holds each dtree page and root to: every slot used once, entry names valid and whole, keys ascending within the page and within the range its parent gives it.
#pragma once

#include "fs/jfs/jfs_block_map.h"
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_superblock_validator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace resizer {

class FSProcessor;

namespace jfs {

// A dtree key: the name's UTF-16 units as stored (little-endian on disk).
using DtreeKey = std::u16string;

// Checks the dtree pages of one walk, called by the walker as it descends:
// BeginPage on each page (the root included) before its entries are
// followed, EnterChild before the walk reads the child of internal entry
// `e`, EndPage when the page is done. Every rule broken is a finding that
// names the directory inode, the page (its block, or "root") and the entry;
// the walk goes on. Not safe for concurrent use.
//
// Rules on a page of `slots` slots (the root has 9):
//  1. slot 0 is the header, and a page's slot index table takes the slots
//     from `table_slot` on; every other slot belongs to exactly one of an
//     entry's chain or the free list, and the free list holds `free_count`
//     slots;
//  2. a leaf entry's name has 1 to 255 units, none NUL or '/', is neither
//     "." nor "..", and its chain has exactly the continuation slots the
//     length needs; an internal entry's key likewise fits its chain;
//  3. keys ascend strictly in table order (unit by unit, a prefix first);
//     an internal entry's child holds keys from its key up to, and not
//     including, the next entry's key (the page's own upper bound for the
//     last). On volumes whose names compare without case the order rules
//     are not applied.
class DtreeRules {
 public:
  explicit DtreeRules(std::vector<MapFinding>& findings) : findings_(findings) {}

  // `case_folded`: the superblock says names compare without case;
  // `legacy_leaves`: a volume without the directory-index flag, whose leaf
  // slots hold 13 name units and no index.
  void SetVolume(bool case_folded, bool legacy_leaves) {
    case_folded_ = case_folded;
    legacy_leaves_ = legacy_leaves;
  }

  // Reads the two settings from the volume's primary superblock.
  void ReadVolume(FSProcessor& reader, const SuperblockGeometry& g);
  // A new directory: its inode number names the findings, its root starts
  // with no bounds.
  void BeginDirectory(uint32_t inode);
  // `d` is a root or page of `slots` slots whose header the walker has
  // bounded (entry count, table slot and every table entry in [1, slots)).
  void BeginPage(const DtreeView& d, uint32_t slots);
  void EnterChild(uint32_t e);
  void EndPage();

 private:
  struct Frame {
    std::vector<DtreeKey> keys;  // per table entry
    bool has_low = false, has_high = false;
    DtreeKey low, high;
  };
  std::string Place(const DtreeView& d, int entry) const;
  void Finding(const DtreeView& d, int entry, const std::string& what);
  // Follows the chain from slot `s`, marking `owner`; false when it leaves
  // the page, loops or meets a slot already owned.
  bool ReadKey(const DtreeView& d, uint32_t slots, uint32_t s, bool leaf, std::vector<uint8_t>& owner, DtreeKey& key,
               uint32_t& chain);

  std::vector<MapFinding>& findings_;
  bool case_folded_ = false, legacy_leaves_ = false;
  uint32_t inode_ = 0;
  std::vector<Frame> frames_;
  bool pending_ = false;  // bounds set by EnterChild for the next page
  Frame next_;
};

// The superblock flag of volumes whose names compare without case.
constexpr uint32_t kFlagCaseInsensitive = 0x40000000;

// Whether key `a` orders before `b`: unit by unit, a prefix first.
bool DtreeKeyLess(const DtreeKey& a, const DtreeKey& b);

}  // namespace jfs
}  // namespace resizer
