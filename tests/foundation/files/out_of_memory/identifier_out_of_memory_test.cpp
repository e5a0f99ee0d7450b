// File identifiers when no memory is left: clones come back null and the directory records 0x40006.
//
// This program replaces the single-object forms of operator new with versions
// that can be told to fail for objects of one size (the identifier's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/posix/posix_dir.h"
#include "support/scratch.h"

namespace {

// Allocations of this size fail while it is not 0.
std::size_t g_failing_size = 0;

void* Allocate(std::size_t size) {
  if (g_failing_size != 0 && size == g_failing_size) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so the compiler does not pair the free with a new expression.
__attribute__((noinline)) void Deallocate(void* p) { std::free(p); }

class FailAllocationsOfSize {
 public:
  explicit FailAllocationsOfSize(std::size_t size) { g_failing_size = size; }
  ~FailAllocationsOfSize() { g_failing_size = 0; }
};

}  // namespace

void* operator new(std::size_t size) {
  for (;;) {
    if (void* p = Allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Deallocate(p); }

namespace {

const unsigned short kName[] = {'f', 0};

TEST(IdentifierOutOfMemory, CloneGivesNullInsteadOfThrowing) {
  the_identifier id(kName, "f", 2);
  file_identifier* clone = nullptr;
  {
    FailAllocationsOfSize fail(sizeof(the_identifier));
    EXPECT_NO_THROW(clone = id.Clone());
  }
  EXPECT_EQ(clone, nullptr);
  std::unique_ptr<file_identifier> later(id.Clone());
  EXPECT_NE(later, nullptr) << "memory back, clones work again";
}

TEST(IdentifierOutOfMemory, LocationRecordsNotEnoughMemory) {
  orvik_test::ScratchDir dir;
  posix_dir directory(dir.path());
  the_identifier id(kName, "f", 2);
  file_location location;
  {
    FailAllocationsOfSize fail(sizeof(the_identifier));
    EXPECT_NO_THROW(location = directory.make_location(&id));
  }
  EXPECT_EQ(location.directory, nullptr);
  EXPECT_EQ(location.identifier, nullptr);
  EXPECT_FALSE(directory.good());
  EXPECT_EQ(directory.error().GetCode(), static_cast<int>(Common::kFileNoMemory));
}

}  // namespace
