// The special-file mover that places forks on the destination: its two work lists, the classification and splitting of a fork's extents, and the four placement handlers.
#pragma once

#include "fs/hfsplus/volume/hfsplus_metadata_file.h"
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace resizer {
namespace hfsplus {

// A special file that converts forks (its own or those its records hold) to
// the destination placement through the converter's bitmaps and numbering.
// PlaceExtents classifies the input's extents, splits those that cross zone
// 1, makes a fork of mixed types Reallocate whole, then runs the handler of
// the first extent's type over every extent; the handlers are virtual so a
// derived mover may take some forks over. A mover built without a converter
// (the rename) places nothing: "Internal error: Pointer has NULL value".
// Not safe for concurrent use.
class SpecialFileConvertor : public SpecialFile {
 public:
  SpecialFileConvertor(uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter* converter,
                       uint8_t* fork_record);

  VolumeBitmapConverter* converter() const { return converter_; }
  ExtentsDescriptorArray& GetForkInputExtents() { return input_; }
  ExtentsDescriptorArray& GetForkOutputExtents() { return output_; }

  // Sets the list's numbering to the source's and every extent's placement.
  void ClassifyExtents(ExtentsDescriptorArray& list) const;
  // Replaces each SplitAtZone extent by its parts before, inside and after
  // zone 1's source range, typed Reallocate; after a split, or when two
  // neighbours differ in type, every extent becomes Reallocate.
  void SplitZoneCrossingExtents(ExtentsDescriptorArray& list) const;
  // Classify, split and dispatch: true when the fork's placement changed;
  // the output receives the fork's destination extents.
  bool PlaceExtents(uint32_t file_id, ExtentsDescriptorArray& input, ExtentsDescriptorArray& output);

  // The handlers; each appends to `output` and says whether a start changed.
  virtual bool MarkExtentsInDestination(uint32_t file_id, const ExtentsDescriptorArray& input,
                                        ExtentsDescriptorArray& output);
  virtual bool ConvertExtentsByBlock(uint32_t file_id, const ExtentsDescriptorArray& input,
                                     ExtentsDescriptorArray& output);
  virtual bool ConvertExtentsByZone(uint32_t file_id, const ExtentsDescriptorArray& input,
                                    ExtentsDescriptorArray& output);
  // Frees the input's source blocks, takes as many new ones and copies the
  // data; "Internal error: Destination volume is too low" when they are not
  // all free. Only over the manipulator's own numbering (the copy is its):
  // else "Internal error: Cannot move file on a new location".
  virtual bool ReallocateExtents(uint32_t file_id, const ExtentsDescriptorArray& input,
                                 ExtentsDescriptorArray& output);
  [[noreturn]] bool FailExtentPlacement(uint32_t file_id, const ExtentsDescriptorArray& input,
                                        ExtentsDescriptorArray& output);

  // A fork's data from its source extents to its new ones, through the
  // manipulator (nothing when either list is empty). With a list of
  // deferred moves set, the pair goes there instead and is copied later
  // (the copy announces every write before the first one).
  void MoveForkData(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to);
  using ForkMoves = std::vector<std::pair<ExtentsDescriptorArray, ExtentsDescriptorArray>>;
  void SetDeferredMoves(ForkMoves* moves) { deferred_ = moves; }

 private:
  VolumeBitmapConverter& Converter() const;
  static void Append(ExtentsDescriptorArray& list, uint32_t start, uint32_t count, uint32_t type);

  VolumeBitmapConverter* converter_;
  ExtentsDescriptorArray input_;
  ExtentsDescriptorArray output_;
  ForkMoves* deferred_ = nullptr;
};

}  // namespace hfsplus
}  // namespace resizer
