// The asynchronous runtime: a pool of worker threads for tasks, timers and pipes.
#pragma once

#include <functional>

#include <asio/thread_pool.hpp>

namespace core {

// At least this many workers: some tasks block a worker on purpose (an engine run,
// a detection's file-system walk, the splash hand-over's sleep).
constexpr unsigned kMinWorkers = 16;

asio::thread_pool& runtime();

// Runs `task` on a worker thread; nothing waits for it.
void spawn(std::function<void()> task);

}  // namespace core
