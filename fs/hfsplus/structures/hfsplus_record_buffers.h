// HFS+ byte-record stores: RecordBufferArray (variable-length records in pages of equal slots) and RecordBufferTree (a numbered set of them), used while B-tree records move between nodes.
#pragma once

#include "engine/bitmap.h"
#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_pools.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// A record's bytes and length.
struct PointerAndLength {
  uint8_t* data = nullptr;
  uint16_t length = 0;
};

// Records of up to `max_record_size` bytes, each in a slot of a page of
// `records_per_page` slots. A record takes the lowest free slot (a new page
// when none is free); the record order is the order they were added in, not
// the slot order. Slots are zero-filled on addition and removal. Every error
// is the internal error 0x70001. Not safe for concurrent use.
class RecordBufferArray {
 public:
  RecordBufferArray(uint16_t records_per_page, uint16_t max_record_size);
  RecordBufferArray(const RecordBufferArray&) = delete;
  RecordBufferArray& operator=(const RecordBufferArray&) = delete;
  virtual ~RecordBufferArray() = default;

  uint32_t GetRecordCount() const { return slots_.CountSet(0, slots_.End()); }
  uint16_t GetPageCount() const { return pages_.GetCount(); }
  // Page and index in page of slot s; a slot past the pages raises the index error.
  ArrayAndItemIndexPair<uint16_t> LocateSlot(uint32_t s) const;
  // Record i's bytes and length (i past the records raises the index error).
  PointerAndLength GetRecord(uint32_t i) const;
  // Appends a record (its bytes copied, or zeros for AddEmptyRecord) and
  // returns its index. A length above the maximum raises "Buffer has no free
  // space", and so does a store whose pages or records reach their bound.
  uint32_t AddRecord(const uint8_t* data, uint16_t length);
  uint32_t AddEmptyRecord(uint16_t length) { return AddRecord(nullptr, length); }
  // Frees record i's slot; the later records move down one place.
  void RemoveRecord(uint32_t i);

 private:
  uint8_t* SlotBytes(uint32_t s) const;

  uint16_t records_per_page_;
  uint16_t max_record_size_;
  ArrayOfPointers<MemoryBuffer, uint16_t, PointersBehavior::OwnsItems> pages_;
  DataPool<PositionAndLength, uint32_t> records_;
  Bitmap slots_;
};

// A numbered set of RecordBufferArrays of one geometry (at most 255).
class RecordBufferTree {
 public:
  RecordBufferTree(uint8_t array_count, uint16_t records_per_page, uint16_t max_record_size);
  uint8_t GetArrayCount() const { return arrays_.GetCount(); }
  // Adds one more array and returns it.
  RecordBufferArray* AddArray();
  // Array i; i past the arrays raises the index error.
  RecordBufferArray* GetArray(uint8_t i) const { return arrays_.At(i); }

 private:
  ArrayOfPointers<RecordBufferArray, uint8_t, PointersBehavior::OwnsItems> arrays_;
  uint16_t records_per_page_;
  uint16_t max_record_size_;
};

}  // namespace hfsplus
}  // namespace resizer
