// The engine service: one engine process started with --service, kept for the life of the
// program and supervised over JSON lines on its standard streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "common/result.h"
#include "engine/service_records.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "core/async.h"

namespace engine {

using Clock = platform::Clock;
using MonoTime = std::chrono::steady_clock::time_point;

// What a request's maker receives: the answer's data, or a failure text.
using ResponseValue = common::Result<json>;
using ResponseChannel = core::OneShot<ResponseValue>;

struct QueuedRequest {
  ServiceRequest request;
  MonoTime enqueued_at;
  ResponseChannel::Sender response_sender;
  uint8_t priority = 0;  // always the request's own priority
};

using RequestChannel = core::Channel<QueuedRequest>;

// The engine's last sign of life, on the clock that measures it.
struct LastHeartbeat {
  explicit LastHeartbeat(std::shared_ptr<const Clock> c) : clock(std::move(c)), at(clock->monotonic_now()) {}
  std::shared_ptr<const Clock> clock;
  core::AsyncMutex mutex;
  MonoTime at;  // guarded by `mutex`
};

// Requests written to the engine and not answered yet, by id.
struct PendingResponses {
  core::AsyncMutex mutex;
  std::map<std::string, ResponseChannel::Sender> waiters;  // guarded by `mutex`
};

// Ends the request writer, the heartbeat monitor and the ping sender of one start. Their
// diagnostics pass through log(), which writes nothing once stop() has run, so nothing of
// a stopped start is written after its stop returned.
class StopSignal {
 public:
  bool stopped() const;
  void log(std::string_view line);
  // Runs `cancel` at stop (at once when already stopped); used to wake sleeping timers.
  void on_stop(std::function<void()> cancel);
  void stop();

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::function<void()>> cancels_;
};

// Periods and limits of the service; tests shorten them.
struct ServiceTimings {
  std::chrono::nanoseconds writer_tick = std::chrono::milliseconds(10);
  std::chrono::nanoseconds heartbeat_check = std::chrono::seconds(5);
  std::chrono::nanoseconds ping_period = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds restart_pause = std::chrono::milliseconds(500);
};

constexpr size_t kWriterBatch = 10;
constexpr std::chrono::seconds kUnhealthyAfter{30};
constexpr uint8_t kPingPriority = 10;
constexpr uint8_t kExitPriority = 255;

// Read by every start; the program keeps the defaults.
struct ServiceSettings {
  std::shared_ptr<const Clock> clock = std::make_shared<platform::SystemClock>();
  ServiceTimings timings;
};
ServiceSettings& service_settings();

// The handle of one running engine service, kept in BACKEND_SERVICE.
struct BackendService {
  std::shared_ptr<platform::Process> child;
  RequestChannel::Sender request_sender;
  std::shared_ptr<LastHeartbeat> last_heartbeat;
  std::shared_ptr<std::atomic<bool>> healthy;
  std::shared_ptr<StopSignal> stop;
  ServiceTimings timings;
};

// The process-wide slot. Awaited, never blocking: start and stop hold the write lock
// across the engine's launch and its wait of up to 5 seconds.
struct BackendServiceSlot {
  core::AsyncRwLock lock;  // write: start and stop; read: health
  std::optional<BackendService> service;
};

BackendServiceSlot& BACKEND_SERVICE();

// Writes one diagnostic line to standard error in a single write.
void service_log(std::string_view line);

// Starts the service unless one runs. Fails with the text of get_engine_path,
// "Failed to start backend service: <reason>", "Failed to get backend service stdin" or
// "Failed to get backend service stdout".
asio::awaitable<common::Result<void>> start_backend_service();

// Asks the engine to exit, kills it when it has not ended in time, and empties the slot.
asio::awaitable<void> stop_backend_service();

}  // namespace engine
