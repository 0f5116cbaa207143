/*
 * Keeps the state of a running send: a tracker that turns begun and finished message indexes into
 * a position a later run can resume from, a hold on the pause file, and the wording of per-message
 * errors.
 */
#include "send/send_job.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "progress.h"

namespace tamlo {

ProgressTracker::ProgressTracker(std::int64_t offset, std::int64_t total, std::string message)
    : next_(offset), total_(total), message_(std::move(message)) {}

void ProgressTracker::begin(std::int64_t index) {
  open_.insert(index);
  if (index >= next_) next_ = index + 1;
}

// With messages 4 and 5 begun, finishing 5 leaves current() at 4; once 4 is finished too, it moves
// to 6.
void ProgressTracker::finish(std::int64_t index) { open_.erase(index); }

void ProgressTracker::report(bool force) {
  const std::int64_t now = current();
  if (!force && now == reported_) return;
  reported_ = now;
  write_progress(now, std::max(total_, now), message_);
}

void wait_while_paused(const std::string& pause_file) {
  if (pause_file.empty()) return;
  struct stat st;
  while (::stat(pause_file.c_str(), &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

std::string message_error(std::int64_t index, const std::string& message_id, const std::string& text) {
  std::string out = "Message " + std::to_string(index + 1);
  if (!message_id.empty()) out += " " + message_id;
  return out + ": " + text;
}

}  // namespace tamlo
