// Cancelled detection ids. The set only grows; its lock is only ever tried.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "discovery/commands.h"

namespace discovery {

// The process-wide set; users only try_lock it, never wait.
struct CancelledDetections {
  std::mutex mutex;
  std::set<std::string> ids;
};

CancelledDetections& CANCELLED_DETECTIONS();

// True when `detection_id` has been cancelled; false also while the set is busy.
bool is_detection_cancelled(const std::string& detection_id);

}  // namespace discovery
