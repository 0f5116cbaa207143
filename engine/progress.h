// Progress lines on stderr: "PROGRESS:<current>:<total>:<message>". The
// message holds no ':' (readers keep only the text before the first one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

namespace tamlo {

void write_progress(std::int64_t current, std::int64_t total, std::string_view message);

// Reports every `every` items, and at least every `interval` while items are slow.
class ProgressThrottle {
 public:
  ProgressThrottle(std::int64_t every, std::chrono::milliseconds interval) : every_(every), interval_(interval) {}
  // Whether a progress line is due after the count went from `before` to `current`.
  bool due(std::int64_t before, std::int64_t current) {
    auto now = std::chrono::steady_clock::now();
    if (current / every_ != before / every_ || now - last_ >= interval_) {
      last_ = now;
      return true;
    }
    return false;
  }

 private:
  std::int64_t every_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Writes progress lines, and repeats the last one from a thread of its own
// whenever none was written for `interval` (a folder's single PDF being laid out,
// a PST's tables written, one huge message).
class ProgressHeartbeat {
 public:
  explicit ProgressHeartbeat(std::chrono::milliseconds interval = std::chrono::milliseconds(400));
  ~ProgressHeartbeat();
  ProgressHeartbeat(const ProgressHeartbeat&) = delete;
  ProgressHeartbeat& operator=(const ProgressHeartbeat&) = delete;
  // `text` must outlive the heartbeat (a literal).
  void write(std::int64_t done, std::int64_t total, const char* text);

 private:
  void beat();

  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::int64_t done_ = 0, total_ = 0;
  const char* text_ = nullptr;
  std::chrono::steady_clock::time_point last_{};
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace tamlo
