// Common::Error when no memory is left for records: the static out-of-memory record stands in.
//
// This program replaces the array forms of operator new and delete (which the
// error records use) with versions that can be told to fail.
#include "foundation/common/catalogue.h"

#include <orvik/error.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Array allocations left before they fail; negative: never fail.
int g_array_allocations_left = -1;

void* AllocateArray(std::size_t size) {
  if (g_array_allocations_left == 0) return nullptr;
  if (g_array_allocations_left > 0) --g_array_allocations_left;
  return std::malloc(size == 0 ? 1 : size);
}

// Makes the next `n` array allocations succeed and the ones after fail, for one scope.
class FailArrayAllocationsAfter {
 public:
  explicit FailArrayAllocationsAfter(int n) { g_array_allocations_left = n; }
  ~FailArrayAllocationsAfter() { g_array_allocations_left = -1; }
};

}  // namespace

// As the standard forms: the throwing one calls the allocation-failure
// handler until it gives up, the non-throwing one returns null for anything
// the throwing one throws.
void* operator new[](std::size_t size) {
  for (;;) {
    if (void* p = AllocateArray(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Common::Error;

TEST(ErrorOutOfMemory, EveryBuilderGivesTheStaticRecord) {
  const unsigned short text[] = {'t', 0};
  std::vector<Error> errors;
  {
    FailArrayAllocationsAfter fail(0);
    errors.emplace_back(1, 2, 0x70001, "Internal error: no memory");
    errors.emplace_back(1, 2, 0x70005, text);
    errors.emplace_back(1, 2, 0x40001);
    errors.push_back(Common::MakeTokenError(1, 2, 1, text, text));
    errors.push_back(Common::MakeTwoNumbersError(1, 2, 0x590006, text, 1, 2));
  }
  for (const Error& e : errors) {
    EXPECT_EQ(e.GetCode(), Error::kOutOfMemoryCode);
    EXPECT_EQ(e.SiteId(), 0u);
    EXPECT_EQ(e.Record(), errors[0].Record());
    EXPECT_STREQ(e.GetAttributeNames(), "");
  }
  errors.clear();  // the static record survives its handles
  Error again;
  {
    FailArrayAllocationsAfter fail(0);
    again = Error(1, 2, 3);
  }
  EXPECT_EQ(again.GetCode(), Error::kOutOfMemoryCode);
}

int g_handler_calls = 0;

// Raises an error of its own, as the engine's allocation-failure handler does.
void RaiseErrorOnAllocationFailure() {
  ++g_handler_calls;
  throw Error(1, 2, 0x70002, "Not enough memory");
}

TEST(ErrorOutOfMemory, AHandlerThatRaisesAnErrorDoesNotRecurse) {
  std::new_handler old = std::set_new_handler(RaiseErrorOnAllocationFailure);
  Error error;
  {
    FailArrayAllocationsAfter fail(0);
    error = Error(1, 2, 0x70001, "Internal error: x");
  }
  std::set_new_handler(old);
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(error.GetCode(), Error::kOutOfMemoryCode);
  // With memory back, records are built again.
  EXPECT_EQ(Error(1, 2, 0x70001, "Internal error: x").GetCode(), 0x70001);
}

TEST(ErrorOutOfMemory, SetInnerWithoutMemoryForTheCloneLeavesTheErrorAlone) {
  Error error(1, 2, 0x70004, "outer");
  Error other = error;  // shared: SetInner must clone
  Error cause(3, 4, 0x11, "cause");
  {
    FailArrayAllocationsAfter fail(0);
    error.SetInner(cause);
  }
  EXPECT_EQ(error.Record(), other.Record());
  EXPECT_TRUE(error.Inner().IsEmpty());
  EXPECT_EQ(error.GetCode(), 0x70004);

  // The errno record itself cannot be built: the static record becomes the cause.
  Error unshared(1, 2, 0x40005, "open");
  {
    FailArrayAllocationsAfter fail(0);
    unshared.SetErrnoCause(2);
  }
  EXPECT_EQ(unshared.Inner().GetCode(), Error::kOutOfMemoryCode);
}

TEST(ErrorOutOfMemory, AParsedChainKeepsTheRecordsBuiltBeforeMemoryRanOut) {
  const unsigned char chain[] = {
      1,                                                          // version
      0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 0,           // record 1
      0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 0, 'n', 0, 'N',  // record 2 ...
      1,    0, 0, 0, 0, 0, 0, 0, 0,                               // ... its number, end
      0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'c', 0, 0,           // record 3
  };
  Error full = Common::ParseErrorChain(chain, sizeof(chain));
  ASSERT_EQ(full.Inner().Inner().GetCode(), 3);
  Error cut;
  {
    FailArrayAllocationsAfter fail(1);
    cut = Common::ParseErrorChain(chain, sizeof(chain));
  }
  EXPECT_EQ(cut.GetCode(), 1);
  EXPECT_TRUE(cut.Inner().IsEmpty());
}

}  // namespace

namespace {

TEST(CatalogueOutOfMemory, AFirstTextWithoutMemoryIsEmptyAndTheNextOneLoads) {
  // The catalogue is read at the first text asked for; without memory for its
  // pool that text is empty (the process goes on), and the next one loads it.
  constexpr unsigned kFileNotFound = 135;
  {
    FailArrayAllocationsAfter fail(0);
    EXPECT_EQ(Common::CatalogueText(kFileNotFound)[0], 0);
  }
  const unsigned short* text = Common::CatalogueText(kFileNotFound);
  std::string narrow;
  for (; *text != 0; ++text) narrow.push_back(static_cast<char>(*text));
  EXPECT_EQ(narrow, "The specified file does not exist.");
}

}  // namespace
