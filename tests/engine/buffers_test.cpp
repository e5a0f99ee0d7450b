// Engine buffers: alignment, reset, growth, detach and swap of AlignedBuffer, MallocBuffer and ArrayPtr.
#include "engine/buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/array_ptr.h"
#include "engine/engine_errors.h"

namespace {

uintptr_t Address(const Buffer& b) { return reinterpret_cast<uintptr_t>(b.Get()); }

TEST(AlignedBufferTest, AlignmentIsAtLeastPointerSizeAndThePowerOfTwoAsked) {
  struct Case {
    size_t asked;
    size_t effective;
  };
  const Case cases[] = {{0, sizeof(void*)}, {1, sizeof(void*)}, {2, sizeof(void*)}, {4, sizeof(void*)},
                        {8, 8},           {512, 512},         {4096, 4096},       {65536, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(AlignedBuffer::EffectiveAlignment(c.asked), c.effective);
    AlignedBuffer buffer(1000, c.asked);  // posix_memalign refuses 4 on 64-bit; this must not
    ASSERT_NE(buffer.Get(), nullptr);
    EXPECT_EQ(Address(buffer) % c.effective, 0u);
    EXPECT_EQ(buffer.Size(), 1000u);
    std::memset(buffer.Get(), 0xA5, 1000);
  }
}

TEST(AlignedBufferTest, AlignmentThatIsNotAPowerOfTwoIsRefused) {
  try {
    AlignedBuffer buffer(100, 520);
    ADD_FAILURE();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), resizer::kInternalError);
  }
}

TEST(AlignedBufferTest, ResetToZeroEmptiesAndResetToSizeReallocates) {
  AlignedBuffer buffer(512, 512);
  buffer.Reset(0, 512);
  EXPECT_EQ(buffer.Get(), nullptr);
  EXPECT_EQ(buffer.Size(), 0u);
  buffer.Reset(4096, 4096);
  ASSERT_NE(buffer.Get(), nullptr);
  EXPECT_EQ(Address(buffer) % 4096, 0u);
  EXPECT_EQ(buffer.At(100), buffer.Get() + 100);
  AlignedBuffer empty(0, 512);
  EXPECT_TRUE(empty.Empty());
}

TEST(AlignedBufferTest, SwapAndDetachHandOverBlocks) {
  AlignedBuffer a(64, 64), b(128, 128);
  unsigned char* pa = a.Get();
  unsigned char* pb = b.Get();
  a.Swap(b);  // each now frees the other's block (ASan catches a double free or leak)
  EXPECT_EQ(a.Get(), pb);
  EXPECT_EQ(b.Get(), pa);
  EXPECT_EQ(a.Size(), 128u);
  unsigned char* taken = a.Detach();
  EXPECT_EQ(a.Get(), nullptr);
  std::free(taken);
  AlignedBuffer moved(std::move(b));
  EXPECT_EQ(moved.Get(), pa);
  EXPECT_EQ(b.Get(), nullptr);
}

TEST(MallocBufferTest, ReserveGrowsToTwiceUsedOrTheNeed) {
  struct Case {
    size_t used, needed, at_least;
  };
  const Case cases[] = {{100, 150, 200}, {100, 500, 500}, {0, 10, 10}};
  for (const Case& c : cases) {
    MallocBuffer buffer;
    buffer.Reserve(0, c.used);
    if (c.used != 0) std::memset(buffer.Get(), 0x5A, c.used);
    buffer.Reserve(c.used, c.needed);
    EXPECT_GE(buffer.Capacity(), c.at_least);
    for (size_t i = 0; i < c.used; ++i) ASSERT_EQ(buffer.Get()[i], 0x5A);  // contents kept
  }
}

TEST(MallocBufferTest, ReserveWithEnoughCapacityChangesNothing) {
  MallocBuffer buffer;
  buffer.Reserve(0, 300);
  unsigned char* block = buffer.Get();
  uint32_t capacity = buffer.Capacity();
  buffer.Reserve(100, 150);
  EXPECT_EQ(buffer.Get(), block);
  EXPECT_EQ(buffer.Capacity(), capacity);
}

TEST(MallocBufferTest, FailedGrowthRaisesAndLeavesTheBuffer) {
  MallocBuffer buffer;
  buffer.Reserve(0, 64);
  unsigned char* block = buffer.Get();
  uint32_t capacity = buffer.Capacity();
  EXPECT_THROW(buffer.Reserve(64, uint64_t{1} << 33), resizer::NotEnoughMemory);
  EXPECT_EQ(buffer.Get(), block);
  EXPECT_EQ(buffer.Capacity(), capacity);
}

TEST(MallocBufferTest, AlignedAllocationDetachSwapAndResize) {
  MallocBuffer a, b;
  a.AllocateAligned(1000, 512);
  EXPECT_EQ(Address(a) % 512, 0u);
  EXPECT_GE(a.Capacity(), 1000u);
  b.Resize(10);
  unsigned char* pa = a.Get();
  a.Swap(b);
  EXPECT_EQ(b.Get(), pa);
  EXPECT_GE(b.Capacity(), 1000u);
  EXPECT_GE(a.Capacity(), 10u);
  a.Resize(0);
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(a.Capacity(), 0u);
  unsigned char* taken = b.Detach();
  EXPECT_EQ(b.Get(), nullptr);
  EXPECT_EQ(b.Capacity(), 0u);
  std::free(taken);
}

TEST(ArrayPtrTest, ResetFreesOnlyADifferentArray) {
  ArrayPtr<uint32_t> p(new uint32_t[4]{1, 2, 3, 4});
  uint32_t* held = p.Get();
  p.Reset(held);  // same pointer: nothing freed (ASan would see a use after free below)
  EXPECT_EQ(p[3], 4u);
  p.Reset(new uint32_t[2]{9, 8});
  EXPECT_EQ(p[0], 9u);
  p.Attach(new uint32_t[1]{7});
  EXPECT_EQ(p[0], 7u);
  ArrayPtr<uint32_t> q(std::move(p));
  EXPECT_EQ(p.Get(), nullptr);
  delete[] q.Detach();
  EXPECT_EQ(q.Get(), nullptr);
}

}  // namespace
