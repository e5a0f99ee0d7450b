// The allocation guard: one process-wide new-handler that raises NotEnoughMemory on threads that hold a guard.
#include "engine/new_handler_guard.h"

#include "engine/engine_errors.h"

#include <mutex>
#include <new>

namespace resizer {

namespace {

thread_local unsigned guard_depth = 0;
std::once_flag install_once;
std::new_handler previous_handler = nullptr;

// Installed once and never swapped: threads without a guard keep the
// standard behaviour (the previous handler, else std::bad_alloc).
void EngineNewHandler() {
  if (guard_depth > 0) ThrowNotEnoughMemory();
  if (previous_handler != nullptr) {
    previous_handler();
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

NewHandlerGuard::NewHandlerGuard() {
  std::call_once(install_once, [] { previous_handler = std::set_new_handler(&EngineNewHandler); });
  ++guard_depth;
}

NewHandlerGuard::~NewHandlerGuard() { --guard_depth; }

bool NewHandlerGuard::ActiveOnThisThread() { return guard_depth > 0; }

}  // namespace resizer
