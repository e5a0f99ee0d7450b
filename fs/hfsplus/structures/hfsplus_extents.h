// HFS+ extent lists: a fork's extents in file order (ExtentsDescriptorArray of ExtentDescriptorAndTypePair items), their counts, lookups between fork blocks and volume blocks, editing and sort-and-merge.
#pragma once

#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_buffered_array.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// The type word every extent made from a descriptor starts with.
constexpr uint32_t kNewExtentType = 5;
// The block number that stands for a missing block.
constexpr uint32_t kMissingBlock = 0xFFFFFFFF;
constexpr uint32_t kExtentDescriptorSize = 8;

// One extent as stored on disk (big-endian start block and block count) and
// a state word the special-file movers read and set.
class ExtentDescriptorAndTypePair {
 public:
  ExtentDescriptorAndTypePair() = default;
  // Copies the 8 on-disk bytes as they are.
  ExtentDescriptorAndTypePair(const uint8_t* descriptor, uint32_t type);
  ExtentDescriptorAndTypePair(uint32_t start, uint32_t count, uint32_t type);

  uint32_t start_block() const { return Common::Be32(descriptor_); }
  uint32_t block_count() const { return Common::Be32(descriptor_ + 4); }
  void set(uint32_t start, uint32_t count);
  const uint8_t* descriptor() const { return descriptor_; }
  uint32_t type() const { return type_; }
  void set_type(uint32_t type) { type_ = type; }
  // [start, start + count - 1]; empty for an all-zero descriptor.
  BlockArea area() const;

 private:
  uint8_t descriptor_[kExtentDescriptorSize] = {};
  uint32_t type_ = kNewExtentType;
};

// A fork's extents in file order, in any number: extent i covers the fork
// blocks from the sum of the counts of extents 0 to i - 1 on. Invariants: the
// extent count is the number of items and the block count their sum (never
// past 2^32 - 1); no descriptor has exactly one of start and count 0; no
// extent runs past block 2^32 - 1; all block numbers belong to the numbering
// of the volume index (kSourceVolume, kDestinationVolume, kVolumeNotSet).
// Every error is the internal error (0x70001): an index not below the count
// "Index of the array item is out of order", a bad descriptor "Extent is
// corrupted". Not safe for concurrent use.
class ExtentsDescriptorArray {
 public:
  ExtentsDescriptorArray();
  ExtentsDescriptorArray(const ExtentsDescriptorArray& other);
  ExtentsDescriptorArray& operator=(const ExtentsDescriptorArray& other);

  uint32_t GetCount() const { return extent_count_; }
  uint32_t GetBlockCount() const { return block_count_; }
  uint32_t GetVolumeIndex() const { return volume_index_; }
  void SetVolumeIndex(const uint32_t& index) { volume_index_ = index; }
  // Extent records of 8 descriptors needed: extent count / 8, rounded up.
  uint32_t GetRecordCount() const { return (extent_count_ + kExtentsPerRecord - 1) / kExtentsPerRecord; }

  // Extent i's 8 on-disk bytes.
  const uint8_t* GetExtentDescriptor(uint32_t i) const;
  // Extent i as native numbers.
  ExtentDescriptor GetExtent(uint32_t i) const;
  BlockArea GetExtentArea(uint32_t i) const;
  void SetExtent(uint32_t i, uint32_t start, uint32_t count);
  // Fork block where extent i (or extent record r) begins.
  uint32_t GetFileBlockOfExtent(uint32_t i) const;
  uint32_t GetFileBlockOfRecord(uint32_t r) const;
  // Volume blocks from fork block f to the end of its extent; f past the
  // fork raises the index error.
  BlockArea GetAreaFromFileBlock(uint32_t f) const;
  // Fork block held in volume block b, or kMissingBlock (also for b = 0).
  uint32_t GetFileBlockOfVolumeBlock(uint32_t b) const;
  // The first piece of the fork (in fork order) inside `area`, with its fork
  // block. The area becomes what lies after that piece (its blocks before the
  // piece are dropped); without a piece, or for another numbering, the result
  // is empty and the area stays.
  AreaWithOffset FindFirstOverlap(BlockArea& area, uint32_t volume_index) const;
  // The smallest block count of all extents; 0 for an empty list.
  uint32_t GetMinExtentLength() const;
  // This list is one extent, the other (another list, same numbering) more
  // than one, and this extent ends at least one block before the other's first.
  bool IsSingleExtentBefore(const ExtentsDescriptorArray& other) const;
  // The extents fill the area back to back, in file order.
  bool CoversArea(const BlockArea& area) const;

  // Appends up to n on-disk descriptors, stopping at the first all-zero one.
  // A bad descriptor raises; the extents appended before it stay.
  void AddExtents(const uint8_t* descriptors, uint32_t n);
  // Appends one extent (start, count) given in host order.
  void AddExtent(uint32_t start, uint32_t count);
  // Appends every extent of another list (all-zero ones included).
  void AppendExtents(const ExtentsDescriptorArray& other);
  // Inserts one on-disk descriptor before extent i (i names an extent).
  void InsertExtent(uint32_t i, const uint8_t* descriptor);
  void RemoveExtent(uint32_t i);
  // Sorts by start block; an extent joins the one before it when they touch
  // at the moment it is placed. The block count does not change.
  void SortAndMerge();

  // Empties the list; the volume index and the record buffer stay.
  void Clear();
  void SetExtentType(uint32_t i, uint32_t type);
  uint32_t GetExtentType(uint32_t i) const;
  void SetAllExtentTypes(uint32_t type);
  // Fills the 64-byte record buffer with extents 8r to 8r + 7 (zeros past the
  // last) and returns it; overwritten by the next call.
  const uint8_t* GetExtentRecord(uint32_t r);

 private:
  ExtentDescriptorAndTypePair* Item(uint32_t i, unsigned site) const;
  // Checks one descriptor and the totals it would give.
  void CheckExtent(uint32_t start, uint32_t count, uint64_t new_total, unsigned site) const;
  void Append(const ExtentDescriptorAndTypePair& item);
  void MoveTo(uint32_t from, uint32_t to);

  BufferedArray<ExtentDescriptorAndTypePair, uint32_t> extents_;
  uint32_t extent_count_ = 0;
  uint32_t block_count_ = 0;
  uint32_t volume_index_ = kVolumeNotSet;
  uint8_t record_[kExtentRecordSize] = {};
};

}  // namespace hfsplus
}  // namespace resizer
