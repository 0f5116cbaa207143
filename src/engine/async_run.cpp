#include "engine/async_run.h"

#include <algorithm>
#include <chrono>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "engine/engine_path.h"
#include "platform/thread.h"

namespace engine {

using asio::use_awaitable;

asio::awaitable<StreamRead> read_stream(platform::UniqueFd fd,
                                        std::function<void(std::string_view)> sink) {
  StreamRead result;
  if (!fd.valid()) co_return result;
  const auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, fd.release());
  std::vector<char> buf(64 << 10);
  for (;;) {
    asio::error_code ec;
    const size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      if (sink)
        sink(std::string_view(buf.data(), n));
      else
        result.bytes.append(buf.data(), n);
    }
    if (ec == asio::error::eof) break;
    if (ec == asio::error::interrupted || ec == asio::error::would_block) continue;
    if (ec) {
      result.error = platform::system_error_text(ec.value());
      break;
    }
  }
  co_return result;
}

asio::awaitable<void> write_input(platform::UniqueFd fd, std::string input) {
  if (!fd.valid()) co_return;
  // A write to an engine that has already ended must fail with EPIPE, not end this process.
  platform::ignore_sigpipe();
  const auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, fd.release());
  asio::error_code ec;
  co_await asio::async_write(sd, asio::buffer(input), asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<common::Result<uint32_t>> wait_for_exit(std::shared_ptr<platform::Process> process) {
  // A pidfd's readiness is an edge the reactor may report before a wait is queued, so
  // the exit is looked for by timer: at once, then at growing intervals up to 50 ms.
  // Callers read the engine's output to its end first, after which the exit is near.
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto pause = std::chrono::microseconds(500);
  while (!process->has_exited()) {
    timer.expires_after(pause);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  co_return process->wait();
}

asio::awaitable<common::Result<OneShotRun>> run_engine_once_async(
    std::vector<std::string> args, std::optional<std::string> input) {
  auto path = get_engine_path();
  if (!path) co_return path.failure();
  const std::string prefix = "Failed to execute backend: ";
  const platform::Stdio in = input ? platform::Stdio::Pipe : platform::Stdio::Null;
  auto child = platform::spawn_process(*path, args, {in, platform::Stdio::Pipe, platform::Stdio::Pipe});
  if (!child) co_return common::fail(prefix + child.error());
  std::shared_ptr<platform::Process> process = *child;
  std::optional<core::OneShot<bool>::Receiver> written;
  if (input) {
    auto write = [](platform::UniqueFd fd, std::string text) -> asio::awaitable<bool> {
      auto task = write_input(std::move(fd), std::move(text));
      co_await std::move(task);
      co_return true;
    };
    // Each awaited call in a statement of its own: GCC mishandles temporaries of a call
    // inside a co_await expression.
    auto write_task = write(process->take_stdin(), std::move(*input));
    auto beside = start_beside(std::move(write_task));
    written.emplace(co_await std::move(beside));
  }
  auto err_task = read_stream(process->take_stderr());
  auto err_beside = start_beside(std::move(err_task));
  auto err = co_await std::move(err_beside);
  auto out_task = read_stream(process->take_stdout());
  StreamRead out = co_await std::move(out_task);
  std::optional<StreamRead> err_read = co_await err.receive();
  auto exit = wait_for_exit(process);
  auto code = co_await std::move(exit);
  // After the exit: an engine that never read its input makes the write fail at once.
  if (written) (void)co_await written->receive();
  if (out.error) co_return common::fail(prefix + *out.error);
  if (err_read && err_read->error) co_return common::fail(prefix + *err_read->error);
  if (!code) co_return common::fail(prefix + code.error());
  OneShotRun run{*code, std::move(out.bytes), err_read ? std::move(err_read->bytes) : std::string()};
  co_return run;
}

}  // namespace engine
