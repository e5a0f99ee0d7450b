// Aligned and growable heap blocks of the engine; every allocation failure becomes resizer::NotEnoughMemory.
#include "engine/buffers.h"

#include <malloc.h>

#include <cstdlib>
#include <utility>

#include "engine/engine_errors.h"

namespace {

constexpr unsigned kSiteFile = 0x30100002;  // throw sites of this file

unsigned char* AllocateAlignedBlock(size_t size, size_t alignment) {
  void* block = nullptr;
  if (posix_memalign(&block, AlignedBuffer::EffectiveAlignment(alignment), size) != 0 || block == nullptr) {
    resizer::ThrowNotEnoughMemory();
  }
  return static_cast<unsigned char*>(block);
}

uint32_t UsableSize(void* block, size_t requested) {
  size_t usable = malloc_usable_size(block);
  if (usable < requested) usable = requested;
  return usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(usable);
}

}  // namespace

// ---- AlignedBuffer ---------------------------------------------------------

AlignedBuffer::AlignedBuffer(size_t size, size_t alignment) { Allocate(size, alignment); }

AlignedBuffer::~AlignedBuffer() { Free(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept { Swap(other); }

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    Swap(other);
  }
  return *this;
}

size_t AlignedBuffer::EffectiveAlignment(size_t alignment) {
  if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
    resizer::ThrowInternalError(1, kSiteFile, "Internal error: buffer alignment is not a power of two");
  }
  return alignment < sizeof(void*) ? sizeof(void*) : alignment;
}

void AlignedBuffer::Allocate(size_t size, size_t alignment) {
  Free();
  if (size == 0) {
    EffectiveAlignment(alignment);  // still refuse an impossible alignment
    return;
  }
  block_ = AllocateAlignedBlock(size, alignment);
  size_ = size;
}

void AlignedBuffer::Reset(size_t size, size_t alignment) {
  Free();
  if (size != 0) Allocate(size, alignment);
}

unsigned char* AlignedBuffer::Detach() {
  unsigned char* block = block_;
  block_ = nullptr;
  size_ = 0;
  return block;
}

void AlignedBuffer::Swap(AlignedBuffer& other) noexcept {
  std::swap(block_, other.block_);
  std::swap(size_, other.size_);
}

void AlignedBuffer::Free() {
  unsigned char* block = block_;
  block_ = nullptr;
  size_ = 0;
  std::free(block);
}

// ---- MallocBuffer ----------------------------------------------------------

MallocBuffer::~MallocBuffer() { Free(); }

MallocBuffer::MallocBuffer(MallocBuffer&& other) noexcept { Swap(other); }

MallocBuffer& MallocBuffer::operator=(MallocBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    Swap(other);
  }
  return *this;
}

void MallocBuffer::Reserve(size_t used, size_t needed) {
  if (capacity_ >= needed) return;
  constexpr size_t kLimit = 0xFFFFFFFFu;
  if (needed > kLimit) resizer::ThrowNotEnoughMemory();
  size_t grown = used > kLimit / 2 ? kLimit : 2 * used;
  Resize(grown > needed ? grown : needed);
}

void MallocBuffer::Resize(size_t size) {
  if (size == 0) {
    Free();
    return;
  }
  if (size > 0xFFFFFFFFu) resizer::ThrowNotEnoughMemory();
  void* grown = std::realloc(block_, size);
  if (grown == nullptr) resizer::ThrowNotEnoughMemory();
  block_ = static_cast<unsigned char*>(grown);
  capacity_ = UsableSize(grown, size);
}

void MallocBuffer::AllocateAligned(size_t size, size_t alignment) {
  Free();
  if (size == 0) return;
  block_ = AllocateAlignedBlock(size, alignment);
  capacity_ = UsableSize(block_, size);
}

unsigned char* MallocBuffer::Detach() {
  unsigned char* block = block_;
  block_ = nullptr;
  capacity_ = 0;
  return block;
}

void MallocBuffer::Swap(MallocBuffer& other) noexcept {
  std::swap(block_, other.block_);
  std::swap(capacity_, other.capacity_);
}

void MallocBuffer::Free() {
  unsigned char* block = block_;
  block_ = nullptr;
  capacity_ = 0;
  std::free(block);
}
