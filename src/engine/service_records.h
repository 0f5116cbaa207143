// The records of the engine service's line protocol and of its statistics, and their
// JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace engine {

using common::json;

// One request line to the engine service. Fields are written in this order.
struct ServiceRequest {
  std::string id;
  std::string command;
  json params = json::object();
  std::optional<uint8_t> priority;
};

// One answer line of the engine service.
struct ServiceResponse {
  std::string id;
  bool success = false;
  json data;
  std::optional<std::string> error;  // missing and null both give none
};

struct ServiceStatsSnapshot {
  uint64_t total_requests = 0;
  uint64_t successful_requests = 0;
  uint64_t failed_requests = 0;
  uint64_t avg_response_time_ms = 0;
  uint64_t restarts = 0;
};

// Compact JSON, keys in the field order, `priority` left out when absent.
common::Result<std::string> serialize_service_request(const ServiceRequest& request);

// The answer that `line` holds, in object or four-element array form; nothing when the
// line is anything else (unknown keys aside, strictly typed, no repeated known key).
std::optional<ServiceResponse> parse_service_response(std::string_view line);

json serialize_stats_snapshot(const ServiceStatsSnapshot& snapshot);

}  // namespace engine
