#include "discovery/detection_cache.h"

#include "discovery/commands.h"

namespace discovery {

// Created once on first use (thread-safe), deliberately leaked so that no detached task
// can meet it destroyed.
DetectionCache& DETECTION_CACHE() {
  static auto* o = new DetectionCache();
  return *o;
}

std::optional<std::vector<PstFileInfo>> get_cached_detection(WallTime now) {
  auto& cache = DETECTION_CACHE();
  std::unique_lock lock(cache.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !cache.content) return std::nullopt;
  const WallTime stored = cache.content->stored_at;
  if (now < stored || now - stored >= kDetectionCacheLifetime) return std::nullopt;
  return cache.content->files;
}

void store_cached_detection(const std::vector<PstFileInfo>& files, WallTime now) {
  CachedDetection entry{files, now};  // copied before the lock is taken
  auto& cache = DETECTION_CACHE();
  std::unique_lock lock(cache.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  cache.content = std::move(entry);
}

CommandResult clear_pst_cache() {
  auto& cache = DETECTION_CACHE();
  std::unique_lock lock(cache.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return common::fail("Failed to clear cache");
  cache.content.reset();
  return common::json();
}

}  // namespace discovery
