// What a send works from and what it reports, shared by its targets (an IMAP server,
// a Thunderbird profile).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "send/send_source.h"

namespace tamlo {

struct SendJob {
  std::vector<SourceFolder> folders;
  std::int64_t total = 0;
  std::int64_t offset = 0;  // messages an earlier run reached
  bool remove_duplicates = false, strip_attachments = false, preserve_structure = false;
  std::string pause_file;
  std::string destination;  // the destination folder as the user named it
  DayRange dates;
};

struct SendOutcome {
  std::int64_t sent = 0;
  std::int64_t skipped = 0;  // duplicates left out
  std::int64_t already_there = 0;  // left out as the target folder held them already
  std::vector<std::string> errors;
  std::string fatal;  // set when the send had to stop
};

// `current` of the progress lines: every message before it is on the target (or was
// reported), counted from the start of the mailbox.
class ProgressTracker {
 public:
  ProgressTracker(std::int64_t offset, std::int64_t total, std::string message);
  void begin(std::int64_t index);
  void finish(std::int64_t index);
  std::int64_t current() const { return open_.empty() ? next_ : *open_.begin(); }
  // Writes a progress line when `current` moved (or always with `force`).
  void report(bool force = false);

 private:
  std::set<std::int64_t> open_;
  std::int64_t next_;
  std::int64_t total_;
  std::int64_t reported_ = -1;
  std::string message_;
};

// Holds while the pause file exists.
void wait_while_paused(const std::string& pause_file);

// "Message 5 <id@host>: text" for the Errors list.
std::string message_error(std::int64_t index, const std::string& message_id, const std::string& text);

}  // namespace tamlo
