// The in-place notes of an Ext source walk: begun and ended per walk, one slot's bytes tested a word at a time.
#include "fs/ext/ext_in_place_notes.h"

#include <cstring>

namespace resizer {

void ExtInPlaceNotes::Begin() {
  whole_ = true;
  ready_ = false;
  used_inodes_ = 0;
  linked_directories_.clear();
  block_mapped_.clear();
  repacked_blocks_.clear();
}

void ExtInPlaceNotes::Finish(bool orphans_deleted, uint32_t used_inodes) {
  ready_ = wanted_ && whole_ && !orphans_deleted;
  used_inodes_ = used_inodes;
}

bool ExtInPlaceNotes::SlotHoldsBytes(const uint8_t* inode, uint32_t inode_size) {
  uint64_t any = 0;
  for (uint32_t o = 0; o + 8 <= inode_size; o += 8) {
    uint64_t w;
    std::memcpy(&w, inode + o, 8);
    any |= w;
  }
  return any != 0;
}

}  // namespace resizer
