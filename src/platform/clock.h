// Wall-clock and monotonic time, and a clock that the code which measures time takes as
// a parameter, so that tests can set the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform {

// Milliseconds since the Unix epoch; 0 when the clock is earlier.
inline uint64_t unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The system's own clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

// A clock that moves only when told to; both readings move together.
class ManualClock final : public Clock {
 public:
  ManualClock()
      : mono_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}
  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard l(mutex_);
    return mono_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard l(mutex_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard l(mutex_);
    wall_ = t;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point mono_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace platform
