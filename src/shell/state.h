// The six process-wide objects that commands and tasks share. Each is created on first
// use and never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "discovery/pst_file_info.h"
#include "engine/backend_service.h"

namespace shell {

// Users only try_lock these two, never wait.
struct CancelledDetections {
  std::mutex mutex;
  std::set<std::string> ids;
};

struct CachedDetection {
  std::vector<discovery::PstFileInfo> files;
  std::chrono::system_clock::time_point stored_at;
};

struct DetectionCache {
  std::mutex mutex;
  std::optional<CachedDetection> content;
};

struct BackendServiceSlot {
  std::shared_mutex lock;  // write: start and stop; read: health
  std::optional<engine::BackendService> service;
};

// Operation id -> process id of its engine. Held for one insert or removal at a time.
struct RunningOperations {
  std::mutex mutex;
  std::map<std::string, uint32_t> ops;
};

struct ServiceStats {
  std::atomic<uint64_t> total_requests{0};
  std::atomic<uint64_t> successful_requests{0};
  std::atomic<uint64_t> failed_requests{0};
  std::atomic<uint64_t> total_response_time_ms{0};
  std::atomic<uint64_t> restarts{0};
};

CancelledDetections& CANCELLED_DETECTIONS();
DetectionCache& DETECTION_CACHE();
BackendServiceSlot& BACKEND_SERVICE();
RunningOperations& RUNNING_OPERATIONS();
std::atomic<bool>& CLOSE_CONFIRMATION_PENDING();
ServiceStats& SERVICE_STATS();

}  // namespace shell
