// Engine runs awaited on the asynchronous runtime: the pipes are read through the
// runtime's reactor and the exit is awaited by timer, so a run holds no worker thread
// however long the engine takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "common/result.h"
#include "core/async.h"
#include "engine/one_shot.h"
#include "platform/process.h"

namespace engine {

// What one stream gave: its bytes (unless a sink took them) or the reader's error.
struct StreamRead {
  std::string bytes;
  std::optional<std::string> error;
};

// Reads `fd` to its end. With `sink`, each piece goes there as it is read instead of
// into `bytes`.
asio::awaitable<StreamRead> read_stream(platform::UniqueFd fd,
                                        std::function<void(std::string_view)> sink = {});

// Writes `input` on `fd` and closes it. An engine that ends without reading is no
// failure here: its exit code tells.
asio::awaitable<void> write_input(platform::UniqueFd fd, std::string input);

// Awaits the child's end and reaps it (Process::wait's code).
asio::awaitable<common::Result<uint32_t>> wait_for_exit(std::shared_ptr<platform::Process> process);

// Runs `task` beside the caller on the caller's executor; receive() gives its value
// once it ended. T must be default-constructible.
template <typename T>
asio::awaitable<typename core::OneShot<T>::Receiver> start_beside(asio::awaitable<T> task) {
  // No co_await inside the co_spawn call: GCC mishandles temporaries of a call that
  // holds a co_await.
  const auto ex = co_await asio::this_coro::executor;
  auto channel = core::OneShot<T>::make();
  auto done = [tx = std::move(channel.first)](std::exception_ptr e, T value) mutable {
    if (!e) tx.send(std::move(value));
  };
  asio::co_spawn(ex, std::move(task), std::move(done));
  co_return std::move(channel.second);
}

// run_engine_once, awaited.
asio::awaitable<common::Result<OneShotRun>> run_engine_once_async(
    std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

}  // namespace engine
