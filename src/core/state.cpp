#include "core/state.h"

namespace shell {

// Function-local statics: created once on first use (thread-safe), deliberately leaked
// so that no object is destroyed while a detached task may still use it.
std::atomic<bool>& CLOSE_CONFIRMATION_PENDING() {
  static auto* o = new std::atomic<bool>(false);
  return *o;
}

}  // namespace shell
