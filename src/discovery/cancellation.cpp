#include "discovery/cancellation.h"

namespace discovery {

// Created once on first use (thread-safe), deliberately leaked so that no detached task
// can meet it destroyed.
CancelledDetections& CANCELLED_DETECTIONS() {
  static auto* o = new CancelledDetections();
  return *o;
}

bool is_detection_cancelled(const std::string& detection_id) {
  auto& cancelled = CANCELLED_DETECTIONS();
  std::unique_lock lock(cancelled.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return cancelled.ids.contains(detection_id);
}

CommandResult cancel_detection(const std::string& detection_id) {
  auto& cancelled = CANCELLED_DETECTIONS();
  std::unique_lock lock(cancelled.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return common::fail("Failed to cancel detection");
  cancelled.ids.insert(detection_id);
  return common::json();
}

}  // namespace discovery
