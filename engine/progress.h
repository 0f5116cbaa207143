// Progress lines on stderr: "PROGRESS:<current>:<total>:<message>". The
// message holds no ':' (readers keep only the text before the first one).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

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

}  // namespace tamlo
