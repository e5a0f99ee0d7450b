// HFS+ containers: the raisers of the four container errors and the record pages (MemoryBuffer).
#include "fs/hfsplus/structures/hfsplus_containers.h"

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100003;
}  // namespace

namespace container_error {
void IndexOutOfOrder(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Index of the array item is out of order");
}
void NoFreeSpace(unsigned site) { ThrowInternalError(site, kSiteFile, "Internal error: Buffer has no free space"); }
void NullPointer(unsigned site) { ThrowInternalError(site, kSiteFile, "Internal error: Pointer has NULL value"); }
void CannotConstruct(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Cannot construct object");
}
}  // namespace container_error

// The product is widened before multiplying, and the largest case, 65535 * 65535 = 4294836225,
// still fits the 32-bit total.
MemoryBuffer::MemoryBuffer(uint16_t count, uint16_t size)
    : total_size_(uint32_t{count} * size), record_size_(size), record_count_(count) {
  // With a zero count or size nothing is allocated and data_ stays null, which GetItem relies on.
  if (total_size_ != 0) {
    data_ = static_cast<uint8_t*>(std::calloc(total_size_, 1));
    if (data_ == nullptr) ThrowNotEnoughMemory();
  }
}

// The null test matters for a page of zero-size records: i can be below the count there, yet no
// byte exists to point at, so the index error is raised.
uint8_t* MemoryBuffer::GetItem(uint16_t i) const {
  if (i >= record_count_ || data_ == nullptr) container_error::IndexOutOfOrder(9);
  return data_ + size_t{i} * record_size_;
}

}  // namespace hfsplus
}  // namespace resizer
