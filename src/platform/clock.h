// Wall-clock time.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Milliseconds since the Unix epoch; 0 when the clock is earlier.
inline uint64_t unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace platform
