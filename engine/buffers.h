// Owners of the engine's heap blocks: the aligned sector buffer (AlignedBuffer) and the growable realloc block (MallocBuffer).
#pragma once

#include <cstddef>
#include <cstdint>

// Common part of the engine's buffer records: the block pointer comes first
// (null when empty). Not safe for concurrent use; the caller synchronises.
class Buffer {
 public:
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // The block's address (null when empty).
  unsigned char* Get() const { return block_; }
  // The block's address plus `offset` bytes; no bounds check.
  unsigned char* At(size_t offset) const { return block_ + offset; }
  bool Empty() const { return block_ == nullptr; }

 protected:
  Buffer() = default;
  ~Buffer() = default;

  unsigned char* block_ = nullptr;
};

// One heap block at an address that is a multiple of a power-of-two alignment,
// freed with free(). Allocation failure raises resizer::NotEnoughMemory.
class AlignedBuffer : public Buffer {
 public:
  AlignedBuffer() = default;
  // Allocate(size, alignment); size 0 leaves the buffer empty.
  AlignedBuffer(size_t size, size_t alignment);
  ~AlignedBuffer();
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;

  // The alignment actually used for `alignment`: at least sizeof(void*) (which
  // posix_memalign requires) and at least `alignment`. An alignment that is not
  // a power of two cannot be met and raises the internal error.
  static size_t EffectiveAlignment(size_t alignment);

  // Allocates `size` bytes at EffectiveAlignment(alignment) into an empty
  // buffer (a held block is freed first). Size 0 leaves the buffer empty.
  void Allocate(size_t size, size_t alignment);
  // Frees the block (the pointer becomes null first), then allocates a new one
  // when size is not 0.
  void Reset(size_t size, size_t alignment);
  // Forgets the block without freeing it (the caller has taken it; free() it).
  unsigned char* Detach();
  void Swap(AlignedBuffer& other) noexcept;

  // Bytes requested for the held block (0 when empty).
  size_t Size() const { return size_; }

 private:
  void Free();

  size_t size_ = 0;
};

// One growable heap block (realloc) with its usable capacity. Growth doubles
// the used size, so appending records one by one costs amortised constant time.
class MallocBuffer : public Buffer {
 public:
  MallocBuffer() = default;
  ~MallocBuffer();
  MallocBuffer(MallocBuffer&& other) noexcept;
  MallocBuffer& operator=(MallocBuffer&& other) noexcept;

  // Usable bytes of the block (as the allocator reports it; at most 2^32 - 1).
  uint32_t Capacity() const { return capacity_; }

  // When the capacity is below `needed`, reallocates to max(2 x used, needed)
  // bytes (contents up to the old size stay) and takes the new usable size as
  // capacity. A failure raises NotEnoughMemory and leaves the buffer as it was;
  // so does a need beyond 2^32 - 1 bytes.
  void Reserve(size_t used, size_t needed);
  // Reallocates the block to exactly `size` bytes (contents kept up to the
  // smaller size); 0 frees it. Failure raises NotEnoughMemory, buffer unchanged.
  void Resize(size_t size);
  // Allocates a new block into an empty buffer (a held block is freed first) as
  // AlignedBuffer::Allocate does, and takes its usable size as capacity.
  void AllocateAligned(size_t size, size_t alignment);
  // Sets pointer and capacity to 0 without freeing (the caller has taken the block).
  unsigned char* Detach();
  void Swap(MallocBuffer& other) noexcept;

 private:
  void Free();

  uint32_t capacity_ = 0;
};
