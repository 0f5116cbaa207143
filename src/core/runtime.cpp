#include "core/runtime.h"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>

namespace core {

asio::thread_pool& runtime() {
  // Never destroyed: tasks may still run while the process exits.
  static auto* pool =
      new asio::thread_pool(std::max(kMinWorkers, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

void spawn(std::function<void()> task) { asio::post(runtime(), std::move(task)); }

}  // namespace core
