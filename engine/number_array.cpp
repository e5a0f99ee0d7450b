// Packed number arrays: the flat NumberArray and the paged resizer::PackedPairArray.
#include "engine/number_array.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/bit_array.h"
#include "engine/engine_errors.h"

namespace {

constexpr unsigned kSiteFile = 0x30100004;  // throw sites of this file

inline uint32_t MaskOf(uint32_t width) {
  return width >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << width) - 1;
}

uint32_t* AllocateZeroedWords(uint64_t words) {
  uint32_t* data = new (std::nothrow) uint32_t[words];
  if (data == nullptr) resizer::ThrowNotEnoughMemory();
  std::memset(data, 0, words * 4);
  return data;
}

}  // namespace

// ---- NumberArray -----------------------------------------------------------

NumberArray::NumberArray(NumberArray&& other) noexcept
    : count_(other.count_), width_(other.width_), mask_(other.mask_), maximum_(other.maximum_),
      data_(other.data_) {
  other.data_ = nullptr;
  other.Clear();
}

NumberArray& NumberArray::operator=(NumberArray&& other) noexcept {
  if (this != &other) {
    Clear();
    std::swap(count_, other.count_);
    std::swap(width_, other.width_);
    std::swap(mask_, other.mask_);
    std::swap(maximum_, other.maximum_);
    std::swap(data_, other.data_);
  }
  return *this;
}

uint32_t NumberArray::StorageSize(uint32_t count, uint32_t width) {
  if (count == 0 || width == 0) return 0;
  uint64_t bytes = ((uint64_t{count} - 1) * width / 8 + 8) & ~uint64_t{3};
  if (bytes > 0xFFFFFFFFu) resizer::ThrowNotEnoughMemory();
  return static_cast<uint32_t>(bytes);
}

void NumberArray::Init(uint32_t count, uint32_t maximum) {
  if (count == 0 || maximum == 0) {
    Clear();
    count_ = count;
    return;
  }
  uint8_t width = static_cast<uint8_t>(resizer::HighestSetBit(maximum) + 1);
  uint32_t bytes = StorageSize(count, width);
  if (count == count_ && width == width_ && data_ != nullptr) {
    std::memset(data_, 0, bytes);
    maximum_ = maximum;
    return;
  }
  uint32_t* data = AllocateZeroedWords(bytes / 4);
  Clear();
  data_ = data;
  count_ = count;
  width_ = width;
  mask_ = MaskOf(width);
  maximum_ = maximum;
}

uint32_t NumberArray::Get(uint32_t i) const {
  if (i >= count_) {
    resizer::ThrowInternalError(1, kSiteFile,
                                count_ == 0 ? "Internal error: attempt to get element from empty array"
                                            : "Internal error: invalid array index to get");
  }
  if (width_ == 0) return 0;
  return ReadStream(data_, uint64_t{i} * width_, mask_);
}

void NumberArray::Set(uint32_t i, uint32_t value) {
  if (i >= count_) {
    resizer::ThrowInternalError(2, kSiteFile,
                                count_ == 0 ? "Internal error: attempt to set element in empty array"
                                            : "Internal error: invalid array index to set");
  }
  if (value > maximum_) resizer::ThrowInternalError(3, kSiteFile, "Internal error: invalid array value to set");
  if (width_ == 0) return;
  WriteStream(data_, uint64_t{i} * width_, mask_, value);
}

void NumberArray::WriteStream(uint32_t* words, uint64_t bit, uint32_t mask, uint32_t value) {
  const uint64_t k = bit >> 5;
  const uint32_t s = static_cast<uint32_t>(bit & 31);
  words[k] = (words[k] & ~(mask << s)) | (value << s);
  if (s != 0 && (mask >> (32 - s)) != 0) {
    words[k + 1] = (value >> (32 - s)) | (words[k + 1] & ~(mask >> (32 - s)));
  }
}

void NumberArray::Shrink(uint32_t count) {
  if (count > count_) resizer::ThrowInternalError(4, kSiteFile, "Internal error: NumberArray::Shrink only shrinks");
  count_ = count;
}

void NumberArray::Clear() {
  delete[] data_;
  data_ = nullptr;
  count_ = 0;
  width_ = 0;
  mask_ = 0;
  maximum_ = 0;
}

uint32_t* NumberArray::Detach() {
  uint32_t* data = data_;
  data_ = nullptr;
  Clear();
  return data;
}

// ---- Width helpers ---------------------------------------------------------

namespace resizer {

uint8_t BitWidth(uint32_t x) { return x == 0 ? 0 : static_cast<uint8_t>(HighestSetBit(x) + 1); }

uint64_t IntegerSqrt(uint64_t x) {
  if (x == 0) return 0;
  uint64_t r = x;
  for (;;) {
    uint64_t next = (x / r + r) / 2;
    if (next >= r) return next;
    r = next;
  }
}

uint32_t PageLength(uint32_t n, uint32_t w) {
  if (n == 0) return 1;
  uint64_t r = IntegerSqrt(uint64_t{w} * n / 32);
  return r >= 2 ? static_cast<uint32_t>(r) : n;
}

// ---- PackedPairArray -------------------------------------------------------

void PackedPairArray::Release() {
  if (pages_ != nullptr) {
    for (uint32_t k = 0; k < page_count_; ++k) delete[] pages_[k];
    delete[] pages_;
  }
  pages_ = nullptr;
  page_count_ = 0;
  size_ = 0;
}

void PackedPairArray::Init(uint32_t capacity, uint32_t maximum_first, uint32_t maximum_second) {
  Release();
  uint8_t w1 = BitWidth(maximum_first);
  uint8_t w2 = BitWidth(maximum_second);
  uint8_t pw = static_cast<uint8_t>(w1 + w2);
  uint32_t length = PageLength(capacity, pw);
  uint64_t words = (uint64_t{length} * pw - w2) / 32 + 2;
  uint64_t count = (uint64_t{capacity} + length - 1) / length;
  if (words > 0x3FFFFFFFu) ThrowNotEnoughMemory();  // a page beyond 4 GiB
  uint32_t** pages = nullptr;
  if (count != 0) {
    pages = new (std::nothrow) uint32_t*[count];
    if (pages == nullptr) ThrowNotEnoughMemory();
    for (uint64_t k = 0; k < count; ++k) pages[k] = nullptr;
  }
  first_width_ = w1;
  second_width_ = w2;
  pair_width_ = pw;
  first_mask_ = MaskOf(w1);
  second_mask_ = MaskOf(w2);
  pair_mask_ = MaskOf(pw);
  page_length_ = length;
  page_words_ = static_cast<uint32_t>(words);
  page_count_ = static_cast<uint32_t>(count);
  pages_ = pages;
  size_ = 0;
}

void PackedPairArray::Append(uint32_t first, uint32_t second) {
  uint32_t page = size_ / page_length_;
  if (page >= page_count_) ThrowInternalError(11, kSiteFile, "Internal error: size limit exceeded");
  if (pages_[page] == nullptr) pages_[page] = AllocateZeroedWords(page_words_);
  ++size_;
  try {
    Set(size_ - 1, first, second);
  } catch (...) {
    --size_;
    throw;
  }
}

void PackedPairArray::Set(uint32_t i, uint32_t first, uint32_t second) {
  if (i >= size_) ThrowInternalError(12, kSiteFile, "Internal error: index out of bounds");
  if (first > first_mask_ || second > second_mask_) {
    ThrowInternalError(13, kSiteFile, "Internal error: value out of range");
  }
  if (pair_width_ == 0) return;
  uint32_t* page = pages_[i / page_length_];
  uint64_t bit = PairBit(i);
  if (pair_width_ <= 32) {
    uint32_t pair = static_cast<uint32_t>((uint64_t{second} << first_width_) | first);
    NumberArray::WriteStream(page, bit, pair_mask_, pair);
  } else {
    NumberArray::WriteStream(page, bit, first_mask_, first);
    NumberArray::WriteStream(page, bit + first_width_, second_mask_, second);
  }
}

uint32_t PackedPairArray::GetFirst(uint32_t i) const {
  if (i >= size_) ThrowInternalError(14, kSiteFile, "Internal error: index out of bounds");
  if (first_width_ == 0) return 0;
  return NumberArray::ReadStream(pages_[i / page_length_], PairBit(i), first_mask_);
}

uint32_t PackedPairArray::GetSecond(uint32_t i) const {
  if (i >= size_) ThrowInternalError(15, kSiteFile, "Internal error: index out of bounds");
  if (second_width_ == 0) return 0;
  return NumberArray::ReadStream(pages_[i / page_length_], PairBit(i) + first_width_, second_mask_);
}

}  // namespace resizer
