// get_service_health and restart_backend.
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "engine/backend_service.h"
#include "engine/commands.h"
#include "engine/service_health.h"
#include "core/runtime.h"

namespace engine {

namespace {

// The dispatcher runs a command body on a worker and takes its answer when it returns.
CommandResult run_to_end(asio::awaitable<CommandResult> body) {
  // co_spawn needs a result that can be made empty first.
  auto wrapped = [](asio::awaitable<CommandResult> b) -> asio::awaitable<std::optional<CommandResult>> {
    co_return co_await std::move(b);
  };
  return *asio::co_spawn(core::runtime(), wrapped(std::move(body)), asio::use_future).get();
}

}  // namespace

// Created once on first use (thread-safe), deliberately leaked so that no detached task
// can meet it destroyed.
ServiceStats& SERVICE_STATS() {
  static auto* o = new ServiceStats();
  return *o;
}

ServiceStatsSnapshot read_service_stats() {
  const ServiceStats& s = SERVICE_STATS();
  ServiceStatsSnapshot snap;
  snap.total_requests = s.total_requests.load();
  snap.successful_requests = s.successful_requests.load();
  snap.failed_requests = s.failed_requests.load();
  const uint64_t total_ms = s.total_response_time_ms.load();
  snap.avg_response_time_ms = snap.total_requests == 0 ? 0 : total_ms / snap.total_requests;
  snap.restarts = s.restarts.load();
  return snap;
}

asio::awaitable<CommandResult> service_health() {
  auto& slot = BACKEND_SERVICE();
  auto guard = co_await slot.lock.read();
  if (!slot.service) co_return common::fail("Backend service not running");
  const bool healthy = slot.service->healthy->load();
  std::chrono::nanoseconds elapsed;
  {
    LastHeartbeat& hb = *slot.service->last_heartbeat;
    auto hb_guard = co_await hb.mutex.lock();
    elapsed = hb.clock->monotonic_now() - hb.at;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  json report{{"healthy", healthy},
              {"last_heartbeat_secs", secs < 0 ? uint64_t{0} : static_cast<uint64_t>(secs)},
              {"stats", serialize_stats_snapshot(read_service_stats())}};
  co_return report;
}

asio::awaitable<CommandResult> restart_service() {
  service_log("Manual restart requested...");
  // Counted before the stop: the call stays counted whatever follows.
  SERVICE_STATS().restarts.fetch_add(1);
  co_await stop_backend_service();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      service_settings().timings.restart_pause));
  asio::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto started = co_await start_backend_service();
  if (!started) co_return common::fail(started.error());
  co_return json("Backend service restarted successfully");
}

CommandResult get_service_health() { return run_to_end(service_health()); }
CommandResult restart_backend() { return run_to_end(restart_service()); }

}  // namespace engine
