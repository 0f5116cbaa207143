// The five long-lived tasks of one engine service start, and the pure steps they take.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/backend_service.h"
#include "platform/process.h"

namespace engine {

inline constexpr std::string_view kSignOfLife = "\"Status\":\"OK\"";
inline constexpr std::string_view kProgressPrefix = "PROGRESS:";
constexpr size_t kLineBufferSize = 8192;

// Reads the engine's standard output: hands answers to their waiters and records signs
// of life. Ends at the end of the stream or at a read error.
asio::awaitable<void> read_service_stdout(platform::UniqueFd out,
                                          std::shared_ptr<PendingResponses> pending,
                                          std::shared_ptr<LastHeartbeat> last_heartbeat);

// Copies the engine's standard error to the program's, line by line.
asio::awaitable<void> log_service_stderr(platform::UniqueFd err);

// The only writer of the engine's standard input: every tick writes up to kWriterBatch
// queued requests, highest priority first.
asio::awaitable<void> write_service_requests(platform::UniqueFd in, RequestChannel::Receiver requests,
                                             std::shared_ptr<PendingResponses> pending,
                                             std::shared_ptr<StopSignal> stop,
                                             std::chrono::nanoseconds tick);

// Turns the time since the last sign of life into `healthy`, with a warning when unhealthy.
asio::awaitable<void> monitor_service_heartbeat(std::shared_ptr<LastHeartbeat> last_heartbeat,
                                                std::shared_ptr<std::atomic<bool>> healthy,
                                                std::shared_ptr<StopSignal> stop,
                                                std::chrono::nanoseconds period);

// Queues a ping every period.
asio::awaitable<void> send_service_pings(RequestChannel::Sender requests,
                                         std::shared_ptr<const Clock> clock,
                                         std::shared_ptr<StopSignal> stop,
                                         std::chrono::nanoseconds period);

// Takes this tick's batch out of `queue`: all requests stably sorted by priority, highest
// first; the first `max` are returned and the rest stay queued in that order.
std::vector<QueuedRequest> take_batch(std::deque<QueuedRequest>& queue, size_t max = kWriterBatch);

// A request with a one-shot channel whose receiving end the caller keeps or drops.
struct MadeRequest {
  QueuedRequest queued;
  ResponseChannel::Receiver response;
};
MadeRequest make_request(ServiceRequest request, MonoTime now);
MadeRequest make_ping(const Clock& clock);
MadeRequest make_exit(MonoTime now);

// Whole seconds and, when not zero, the fraction to the nanosecond without trailing
// zeros, then "s": "30s", "31.0023s".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Healthy while fewer than 30 whole seconds have passed since the last sign of life.
bool healthy_after(std::chrono::nanoseconds elapsed);

}  // namespace engine
