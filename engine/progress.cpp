/*
 * Formats progress lines for stderr and repeats the latest one from a background thread, which
 * shares the last values and their time with write under one mutex.
 */
#include "progress.h"

#include <string>

#include "json_out.h"

namespace tamlo {

void write_progress(std::int64_t current, std::int64_t total, std::string_view message) {
  std::string line = "PROGRESS:";
  append_json_int(line, current);
  line += ':';
  append_json_int(line, total);
  line += ':';
  for (char c : message) line += (c == ':' || c == '\n' || c == '\r') ? ' ' : c;
  write_stderr_line(line);
}

ProgressHeartbeat::ProgressHeartbeat(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { beat(); }) {}

ProgressHeartbeat::~ProgressHeartbeat() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // The lock is released by now: beat needs the mutex to return from its wait, so joining under it
  // would deadlock.
  wake_.notify_all();
  thread_.join();
}

void ProgressHeartbeat::write(std::int64_t done, std::int64_t total, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = done;
  total_ = total;
  text_ = text;
  last_ = std::chrono::steady_clock::now();
  write_progress(done, total, text);
}

void ProgressHeartbeat::beat() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Waiting releases the mutex for write. Waking every quarter interval (100 ms for 400) keeps a
    // repeat from coming much late.
    wake_.wait_for(lock, interval_ / 4);
    if (stop_ || text_ == nullptr) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) continue;
    last_ = now;
    write_progress(done_, total_, text_);
  }
}

}  // namespace tamlo
