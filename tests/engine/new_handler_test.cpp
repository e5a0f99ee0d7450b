// The allocation guard: the engine's new-handler raises NotEnoughMemory only on threads that hold a guard.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace {

// Calls the process's new-handler as a failed allocation would, and names what it raised.
std::string HandlerOutcome() {
  std::new_handler handler = std::get_new_handler();
  if (handler == nullptr) return "none";
  try {
    handler();
  } catch (const resizer::NotEnoughMemory&) {
    return "engine";
  } catch (const std::bad_alloc&) {
    return "standard";
  }
  return "returned";
}

TEST(NewHandlerGuardTest, GuardsOnOneThreadDoNotReachAnother) {
  resizer::NewHandlerGuard guard;
  EXPECT_TRUE(resizer::NewHandlerGuard::ActiveOnThisThread());
  EXPECT_EQ(HandlerOutcome(), "engine");
  std::string other;
  std::thread t([&] { other = HandlerOutcome(); });
  t.join();
  EXPECT_EQ(other, "standard");
  {
    // Nested guards, and a guard that ends on another thread while this one lives.
    resizer::NewHandlerGuard inner;
    std::thread u([] { resizer::NewHandlerGuard g; });
    u.join();
    EXPECT_EQ(HandlerOutcome(), "engine");
  }
  EXPECT_EQ(HandlerOutcome(), "engine");
}

TEST(NewHandlerGuardTest, WithoutAGuardAllocationFailureStaysStandard) {
  std::thread t([] {
    EXPECT_FALSE(resizer::NewHandlerGuard::ActiveOnThisThread());
    { resizer::NewHandlerGuard g; }
    EXPECT_FALSE(resizer::NewHandlerGuard::ActiveOnThisThread());
    EXPECT_EQ(HandlerOutcome(), "standard");
  });
  t.join();
}

}  // namespace
