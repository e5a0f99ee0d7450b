// The base of every HFS+ special-file mover: the fork record it rewrites and its three extent lists (source, working, destination).
#pragma once

#include "fs/hfsplus/structures/hfsplus_extents.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// A fork record (80 bytes, not owned; the mover updates it in place) and
// three lists: the source extents (the record's 8 extents, then whatever
// overflow records add; source numbering), the working extents (the place
// the first pass gives the file) and the destination extents (its final
// place). The data-moved flag says the working extents hold the data now;
// it is set once and never cleared. Not safe for concurrent use.
class HFSPlusForkDefragmenter {
 public:
  explicit HFSPlusForkDefragmenter(uint8_t* fork_record);
  virtual ~HFSPlusForkDefragmenter() = default;
  HFSPlusForkDefragmenter(const HFSPlusForkDefragmenter&) = delete;
  HFSPlusForkDefragmenter& operator=(const HFSPlusForkDefragmenter&) = delete;

  uint8_t* GetForkRecord() const { return fork_; }
  ExtentsDescriptorArray& GetExtents() { return source_; }
  ExtentsDescriptorArray& GetSecondExtents() { return working_; }
  ExtentsDescriptorArray& GetThirdExtents() { return destination_; }
  const ExtentsDescriptorArray& GetExtents() const { return source_; }
  bool IsDataMoved() const { return data_moved_; }
  void SetDataMoved() { data_moved_ = true; }

 private:
  uint8_t* fork_;
  ExtentsDescriptorArray source_;
  ExtentsDescriptorArray working_;
  ExtentsDescriptorArray destination_;
  bool data_moved_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
