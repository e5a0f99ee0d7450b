// The plain bitmap: storage, bounds-checked changes, counting and searches over the bit array.
#include "engine/bitmap.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/engine_errors.h"

namespace {

constexpr unsigned kSiteFile = 0x30100003;  // throw sites of this file

// Rounds up to whole words and leaves them uninitialised, so the caller must fill them. Zero bytes
// give null, and a failed allocation raises the engine's own error.
uint32_t* AllocateWords(uint64_t bytes) {
  if (bytes == 0) return nullptr;
  uint32_t* words = new (std::nothrow) uint32_t[(bytes + 3) / 4];
  if (words == nullptr) resizer::ThrowNotEnoughMemory();
  return words;
}

}  // namespace

Bitmap::Bitmap(uint32_t count) { Reset(count); }

// The member initialisers have already made this bitmap empty, so the delete[] in Assign acts on
// null.
Bitmap::Bitmap(const Bitmap& other) { Assign(other); }

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) Assign(other);
  return *this;
}

Bitmap::Bitmap(Bitmap&& other) noexcept { Swap(other); }

// The temporary takes the array of `other`, leaving that one empty, then swaps it in. The old
// array is freed when the temporary goes out of scope.
Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    Bitmap gone;
    gone.Swap(other);
    Swap(gone);
  }
  return *this;
}

Bitmap::~Bitmap() { delete[] words_; }

void Bitmap::Set(uint32_t i, bool value) {
  if (i >= count_) resizer::ThrowInternalError(1, kSiteFile, "Internal error: invalid bitmap index");
  if (value) BitArraySetBit(Data(), i);
  else BitArrayClearBit(Data(), i);
}

void Bitmap::MarkRange(uint32_t from, uint32_t to, bool value) {
  if (from >= to) return;
  // Tested before any bit changes, so a refused range leaves the bitmap as it was. An empty range
  // has already returned, even when it lies beyond the count.
  if (to > count_) resizer::ThrowInternalError(2, kSiteFile, "Internal error: invalid bitmap index");
  if (value) BitArraySetRange(Data(), from, to);
  else BitArrayClearRange(Data(), from, to);
}

uint32_t Bitmap::CountSet(uint32_t from, uint32_t to) const {
  if (to > count_) to = count_;
  return BitArrayCountSet(Data(), from, to);
}

uint32_t Bitmap::FindNthSet(uint32_t from, uint32_t n, uint32_t to) const {
  if (to > count_) to = count_;
  return BitArrayFindNthSet(Data(), from, to, n);
}

// The search runs to count_, not `to`, so that positions past the count are numbered as clear; the
// limit is applied afterwards. With 10 bits all set, from 0 and n = 2 find 12, which a `to` of 12
// rejects.
uint32_t Bitmap::FindNthClear(uint32_t from, uint32_t n, uint32_t to) const {
  uint32_t found = BitArrayFindNthClear(Data(), from, count_, n);
  return found < to ? found : kBitNotFound;
}

// With bits 0, 1, 2, 7, 8 and 9 set, N is 6, three set bits lie at 6 or above, and the result is
// 9.
uint32_t Bitmap::EstimateMinimalSize() const {
  uint32_t used = CountSet(0, count_);
  return used + CountSet(used, count_);
}

// The members are emptied before allocating, so a throw leaves a valid empty bitmap and no
// dangling pointer. Old bits are lost, and reserved bytes beyond the word-rounded size stay
// uninitialised.
void Bitmap::Reset(uint32_t count, uint32_t reserve_bytes) {
  delete[] words_;
  words_ = nullptr;
  count_ = 0;
  uint64_t bytes = StorageBytes(count);
  words_ = AllocateWords(bytes > reserve_bytes ? bytes : reserve_bytes);
  if (bytes != 0) std::memset(words_, 0, bytes);
  count_ = count;
}

// Allocates before freeing, so unlike Reset a failed allocation leaves the current contents
// intact. Reserved space in `other` is not carried over.
void Bitmap::Assign(const Bitmap& other) {
  if (this == &other) return;
  uint64_t bytes = StorageBytes(other.count_);
  uint32_t* words = AllocateWords(bytes);
  if (bytes != 0) std::memcpy(words, other.words_, bytes);
  delete[] words_;
  words_ = words;
  count_ = other.count_;
}

void Bitmap::Shrink(uint32_t count) {
  if (count > count_) resizer::ThrowInternalError(3, kSiteFile, "Internal error: Bitmap::Shrink only shrinks");
  // Shrinking from 100 to 40 clears bits 40 to 63, the rest of the last word still in use. The
  // rounding is done in 64 bits because a count near the 32-bit limit would wrap to 0.
  uint64_t word_end = (uint64_t{count} + 31) / 32 * 32;
  uint32_t clear_to = word_end < count_ ? static_cast<uint32_t>(word_end) : count_;
  if (words_ != nullptr) BitArrayClearRange(Data(), count, clear_to);
  count_ = count;
}

void Bitmap::Swap(Bitmap& other) noexcept {
  std::swap(count_, other.count_);
  std::swap(words_, other.words_);
}
