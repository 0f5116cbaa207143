// The process-wide objects that commands and tasks share. Each is created on first
// use and never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/backend_service.h"
#include "platform/process.h"
#include "core/async.h"

namespace shell {

// Awaited, never blocking: start and stop hold the write lock across the engine's launch
// and its wait of up to 5 seconds.
struct BackendServiceSlot {
  AsyncRwLock lock;  // write: start and stop; read: health
  std::optional<engine::BackendService> service;
};

struct ServiceStats {
  std::atomic<uint64_t> total_requests{0};
  std::atomic<uint64_t> successful_requests{0};
  std::atomic<uint64_t> failed_requests{0};
  std::atomic<uint64_t> total_response_time_ms{0};
  std::atomic<uint64_t> restarts{0};
};

BackendServiceSlot& BACKEND_SERVICE();
std::atomic<bool>& CLOSE_CONFIRMATION_PENDING();
ServiceStats& SERVICE_STATS();

}  // namespace shell
