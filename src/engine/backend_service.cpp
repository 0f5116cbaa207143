#include "engine/backend_service.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "engine/commands.h"
#include "engine/engine_path.h"
#include "engine/service_tasks.h"
#include "core/runtime.h"

namespace engine {

namespace {

// How often the stop looks whether the engine has ended.
constexpr auto kExitPoll = std::chrono::milliseconds(10);

template <typename Task>
void spawn_task(Task task) {
  // A strand of its own per task: its timer and its cancel at stop never run at once.
  asio::co_spawn(asio::make_strand(core::runtime()), std::move(task), asio::detached);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits until the engine has ended or `limit` has passed; true when it has ended.
asio::awaitable<bool> wait_for_end(platform::Process& child, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (child.has_exited()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(kExitPoll);
  }
}

}  // namespace

bool StopSignal::stopped() const {
  std::lock_guard l(mutex_);
  return stopped_;
}

void StopSignal::log(std::string_view line) {
  std::lock_guard l(mutex_);
  if (!stopped_) service_log(line);
}

void StopSignal::on_stop(std::function<void()> cancel) {
  {
    std::lock_guard l(mutex_);
    if (!stopped_) {
      cancels_.push_back(std::move(cancel));
      return;
    }
  }
  cancel();
}

void StopSignal::stop() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard l(mutex_);
    stopped_ = true;
    cancels.swap(cancels_);
  }
  for (auto& c : cancels) c();
}

ServiceSettings& service_settings() {
  static auto* s = new ServiceSettings();
  return *s;
}

void service_log(std::string_view line) {
  std::string out(line);
  out += '\n';
  // One write per line keeps lines of concurrent tasks whole.
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Created once on first use (thread-safe), deliberately leaked so that no detached task
// can meet it destroyed.
BackendServiceSlot& BACKEND_SERVICE() {
  static auto* o = new BackendServiceSlot();
  return *o;
}

asio::awaitable<common::Result<void>> start_backend_service() {
  auto& slot = BACKEND_SERVICE();
  auto guard = co_await slot.lock.write();
  if (slot.service) co_return common::Result<void>{};

  auto path = get_engine_path();
  if (!path) co_return common::fail(path.error());
  using platform::Stdio;
  auto spawned = platform::spawn_process(*path, {"--service"}, {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  if (!spawned) co_return common::fail("Failed to start backend service: " + spawned.error());
  std::shared_ptr<platform::Process> child = std::move(*spawned);
  platform::UniqueFd in = child->take_stdin();
  platform::UniqueFd out = child->take_stdout();
  platform::UniqueFd err = child->take_stderr();
  if (!in.valid() || !out.valid()) {
    // No task will talk to this engine: do not leave it running.
    (void)child->kill();
    (void)child->wait();
    co_return common::fail(!in.valid() ? "Failed to get backend service stdin"
                                       : "Failed to get backend service stdout");
  }

  const ServiceSettings settings = service_settings();
  auto [sender, receiver] = RequestChannel::make();
  auto pending = std::make_shared<PendingResponses>();
  auto last_heartbeat = std::make_shared<LastHeartbeat>(settings.clock);
  auto healthy = std::make_shared<std::atomic<bool>>(true);
  auto stop = std::make_shared<StopSignal>();
  const ServiceTimings& t = settings.timings;

  spawn_task(read_service_stdout(std::move(out), pending, last_heartbeat));
  if (err.valid()) spawn_task(log_service_stderr(std::move(err)));
  spawn_task(write_service_requests(std::move(in), std::move(receiver), pending, stop, t.writer_tick));
  spawn_task(monitor_service_heartbeat(last_heartbeat, healthy, stop, t.heartbeat_check));
  spawn_task(send_service_pings(sender, settings.clock, stop, t.ping_period));

  slot.service = BackendService{child, std::move(sender), last_heartbeat, healthy, stop, t};
  service_log("Enhanced backend service initialized successfully");
  co_return common::Result<void>{};
}

asio::awaitable<void> stop_backend_service() {
  auto& slot = BACKEND_SERVICE();
  auto guard = co_await slot.lock.write();
  if (!slot.service) co_return;
  BackendService service = std::move(*slot.service);
  slot.service.reset();

  // Nobody reads the answer; the receiver lives until the stop ends.
  MadeRequest exit = make_exit(service.last_heartbeat->clock->monotonic_now());
  (void)service.request_sender.send(std::move(exit.queued));

  platform::Process& child = *service.child;
  if (co_await wait_for_end(child, service.timings.stop_wait)) {
    if (auto code = child.wait(); code)
      service_log("Backend service stopped gracefully");
    else
      service_log("Error waiting for backend service: " + code.error());
  } else {
    service_log("Backend service did not stop in time, killing...");
    if (child.kill()) {
      while (!child.has_exited()) co_await sleep_for(kExitPoll);
    }
    (void)child.wait();
  }
  // The writer ran until now so that the exit request could still reach the engine.
  service.stop->stop();
}

void start_service_on_setup() {
  asio::co_spawn(
      core::runtime(),
      []() -> asio::awaitable<void> {
        auto started = co_await start_backend_service();
        if (!started) service_log("Failed to start backend service: " + started.error());
      },
      asio::detached);
}

void stop_service_on_close() {
  asio::co_spawn(core::runtime(), stop_backend_service(), asio::detached);
}

}  // namespace engine
