// The engine service's health report and manual restart, as coroutines.
#pragma once

#include <atomic>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "engine/commands.h"
#include "engine/service_records.h"

namespace engine {

// The process-wide counters; plain atomics, no guard.
struct ServiceStats {
  std::atomic<uint64_t> total_requests{0};
  std::atomic<uint64_t> successful_requests{0};
  std::atomic<uint64_t> failed_requests{0};
  std::atomic<uint64_t> total_response_time_ms{0};
  std::atomic<uint64_t> restarts{0};
};

ServiceStats& SERVICE_STATS();

// SERVICE_STATS read counter by counter, with the average worked out.
ServiceStatsSnapshot read_service_stats();

// The bodies of get_service_health and restart_backend.
asio::awaitable<CommandResult> service_health();
asio::awaitable<CommandResult> restart_service();

}  // namespace engine
