// The asynchronous wait for an extraction's reader, apart from the readers themselves so
// that builds of the readers alone (the fuzz targets) need no coroutines.
#include <algorithm>
#include <chrono>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "operations/progress.h"

namespace operations {

asio::awaitable<bool> ItemTally::wait_for_end_async(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ended_flag_) co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace operations
