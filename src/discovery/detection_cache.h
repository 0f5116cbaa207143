// The one cached detection result of the process, fresh for 300 seconds of wall-clock
// time. Its lock is only ever tried: a busy cache acts as an empty one.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "discovery/pst_file_info.h"

namespace discovery {

using WallTime = std::chrono::system_clock::time_point;

constexpr std::chrono::seconds kDetectionCacheLifetime{300};

struct CachedDetection {
  std::vector<PstFileInfo> files;
  std::chrono::system_clock::time_point stored_at;
};

// The process-wide cache; users only try_lock it, never wait.
struct DetectionCache {
  std::mutex mutex;
  std::optional<CachedDetection> content;
};

DetectionCache& DETECTION_CACHE();

// A copy of the cached list when it was stored less than the lifetime before `now`;
// a `now` before the storing time (the clock went back) counts as stale.
std::optional<std::vector<PstFileInfo>> get_cached_detection(WallTime now);

// Replaces the cached list, stamped `now`; stores nothing while the cache is busy.
void store_cached_detection(const std::vector<PstFileInfo>& files, WallTime now);

}  // namespace discovery
