// resizer::BlockBufferSet: the ring of buffer parts (data, block list, capacity) that a block writer fills and hands over in turn.
#pragma once

#include <cstdint>

namespace resizer {

// Up to four parts of one data area and one block-number list. The caller
// fills the current part (CurrentData, CurrentBlockNumbers, CurrentCount),
// hands it over, and Advance makes the next part of the ring current. With
// several parts, part k gets floor(remaining capacity / (parts - k)) blocks,
// so the parts differ by at most one block. The areas belong to the caller.
// Not safe for concurrent use: the owner (the threaded block writer) hands
// each part to its worker and does not touch it until it is written.
class BlockBufferSet {
 public:
  static constexpr uint32_t kMaxParts = 4;

  struct Part {
    unsigned char* data = nullptr;  // blocks in list order
    uint32_t* list = nullptr;       // block numbers, `stride` entries per block
    uint32_t capacity = 0;          // blocks the part can hold
    uint32_t count = 0;             // blocks handed over
    uint32_t index = 0;             // the part's place in the ring
  };

  BlockBufferSet() = default;

  // Splits `capacity` blocks of `block_bytes` bytes (data) and `stride` list
  // entries each (list) into `parts` parts (1 to 4; other values are taken as
  // the nearest of them) and makes part 0 current.
  void Split(unsigned char* data, uint32_t* list, uint32_t capacity, uint32_t block_bytes, uint32_t stride,
             uint32_t parts) {
    parts_ = parts == 0 ? 1 : (parts > kMaxParts ? kMaxParts : parts);
    uint32_t remaining = capacity;
    uint64_t offset = 0;
    for (uint32_t k = 0; k < kMaxParts; ++k) {
      Part& part = parts_array_[k];
      part = Part{};
      part.index = k;
      if (k >= parts_) continue;
      part.capacity = remaining / (parts_ - k);
      part.data = data == nullptr ? nullptr : data + offset * block_bytes;
      part.list = list == nullptr ? nullptr : list + offset * stride;
      remaining -= part.capacity;
      offset += part.capacity;
    }
    current_ = 0;
  }

  uint32_t PartCount() const { return parts_; }
  uint32_t CurrentIndex() const { return current_; }
  Part& CurrentPart() { return parts_array_[current_]; }
  Part& PartAt(uint32_t k) { return parts_array_[k % kMaxParts]; }

  unsigned char* CurrentData() const { return parts_array_[current_].data; }
  uint32_t* CurrentBlockNumbers() const { return parts_array_[current_].list; }
  uint32_t CurrentCount() const { return parts_array_[current_].capacity; }

  // Makes the next part of the ring current.
  void Advance() { current_ = (current_ + 1) % parts_; }

 private:
  Part parts_array_[kMaxParts];
  uint32_t parts_ = 1;
  uint32_t current_ = 0;
};

}  // namespace resizer
