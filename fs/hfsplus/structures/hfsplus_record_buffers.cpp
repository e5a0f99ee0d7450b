// HFS+ byte-record stores: slot allocation in pages, record addition and removal, and the numbered set of stores.
#include "fs/hfsplus/structures/hfsplus_record_buffers.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

RecordBufferArray::RecordBufferArray(uint16_t records_per_page, uint16_t max_record_size)
    : records_per_page_(records_per_page), max_record_size_(max_record_size), pages_(1), records_(8) {
  if (records_per_page == 0 || max_record_size == 0) container_error::CannotConstruct(60);
  slots_.Reset(records_per_page);
  TemplatePtr<MemoryBuffer> page(new MemoryBuffer(records_per_page, max_record_size));
  pages_.Add(page.Get());
  page.Release();
}

ArrayAndItemIndexPair<uint16_t> RecordBufferArray::LocateSlot(uint32_t s) const {
  const uint32_t page = s / records_per_page_;
  if (page >= pages_.GetCount()) container_error::IndexOutOfOrder(61);
  return {static_cast<uint16_t>(page), static_cast<uint16_t>(s % records_per_page_)};
}

uint8_t* RecordBufferArray::SlotBytes(uint32_t s) const {
  const ArrayAndItemIndexPair<uint16_t> at = LocateSlot(s);
  return pages_.At(at.buffer_index)->GetItem(at.item_index);
}

PointerAndLength RecordBufferArray::GetRecord(uint32_t i) const {
  const PositionAndLength* r = records_.At(i);
  const uint8_t* page = pages_.At(r->position.buffer_index)->GetItem(r->position.item_index);
  return {const_cast<uint8_t*>(page), r->length};
}

uint32_t RecordBufferArray::AddRecord(const uint8_t* data, uint16_t length) {
  if (length > max_record_size_) container_error::NoFreeSpace(62);
  if (records_.GetItemCount() >= MaxIndex<uint32_t>()) container_error::NoFreeSpace(63);
  uint32_t s = slots_.FindNthClear(0, 0, slots_.End());
  if (s == kBitNotFound) {
    // A new page; the slot bitmap grows with every earlier slot still marked.
    const uint64_t slots = uint64_t{slots_.End()} + records_per_page_;
    if (pages_.GetCount() == MaxIndex<uint16_t>() || slots > MaxIndex<uint32_t>()) container_error::NoFreeSpace(64);
    TemplatePtr<MemoryBuffer> page(new MemoryBuffer(records_per_page_, max_record_size_));
    Bitmap grown(static_cast<uint32_t>(slots));
    for (uint32_t k = 0; k < slots_.End(); ++k)
      if (slots_.Test(k)) grown.Set(k);
    pages_.Add(page.Get());
    page.Release();
    s = slots_.End();
    slots_.Swap(grown);
  }
  const ArrayAndItemIndexPair<uint16_t> at = LocateSlot(s);
  uint8_t* bytes = pages_.At(at.buffer_index)->GetItem(at.item_index);
  std::memset(bytes, 0, max_record_size_);
  if (data != nullptr) std::memcpy(bytes, data, length);
  records_.PushBack(PositionAndLength(at, length));
  slots_.Set(s);
  return static_cast<uint32_t>(records_.GetItemCount() - 1);
}

void RecordBufferArray::RemoveRecord(uint32_t i) {
  const PositionAndLength r = *records_.At(i);
  const uint32_t s = uint32_t{r.position.buffer_index} * records_per_page_ + r.position.item_index;
  std::memset(SlotBytes(s), 0, max_record_size_);
  records_.Compact(i);
  slots_.Set(s, false);
}

RecordBufferTree::RecordBufferTree(uint8_t array_count, uint16_t records_per_page, uint16_t max_record_size)
    : arrays_(8), records_per_page_(records_per_page), max_record_size_(max_record_size) {
  for (uint8_t i = 0; i < array_count; ++i) AddArray();
}

RecordBufferArray* RecordBufferTree::AddArray() {
  TemplatePtr<RecordBufferArray> array(new RecordBufferArray(records_per_page_, max_record_size_));
  arrays_.Add(array.Get());
  return array.Release();
}

}  // namespace hfsplus
}  // namespace resizer
