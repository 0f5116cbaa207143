#include "core/state.h"

namespace shell {

// Function-local statics: created once on first use (thread-safe), deliberately leaked
// so that no object is destroyed while a detached task may still use it.
BackendServiceSlot& BACKEND_SERVICE() {
  static auto* o = new BackendServiceSlot();
  return *o;
}
std::atomic<bool>& CLOSE_CONFIRMATION_PENDING() {
  static auto* o = new std::atomic<bool>(false);
  return *o;
}
ServiceStats& SERVICE_STATS() {
  static auto* o = new ServiceStats();
  return *o;
}

}  // namespace shell
