// The engine's progress and item lines on standard error, and the reader tasks that
// turn them into events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/process.h"
#include "webshell/api.h"

namespace operations {

struct ProgressLine {
  int32_t current = 0;
  int32_t total = 0;
  std::string message;
};

// "PROGRESS:<current>:<total>[:<message>...]": the rest after the prefix split at every
// ':'; fewer than two pieces give nothing; a count that is not a strict decimal within
// 32 bits gives 0; the message is the third piece alone.
std::optional<ProgressLine> parse_progress_line(std::string_view line);

// What an extraction's reader emitted as extract-item events: how many records, and
// whether every one of them was handed to the shell; and when the reader reached the
// end of its stream.
class ItemTally {
 public:
  // The reader's thread.
  void add(bool emitted);
  void end();

  // Waits up to `limit` for end(); true once it came.
  bool wait_for_end(std::chrono::milliseconds limit);
  // The same awaited: it looks for end() by timer and holds no thread meanwhile.
  asio::awaitable<bool> wait_for_end_async(std::chrono::milliseconds limit);
  // Read after end().
  uint64_t count() const { return count_; }
  bool all_emitted() const { return all_emitted_; }

 private:
  uint64_t count_ = 0;
  bool all_emitted_ = true;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ended_flag_ = false;
};

// Reader loops: each reads `reader` to end of stream (lines that are not valid UTF-8 are
// decoded with U+FFFD) and emits through `app`. They return when the stream ends.
void read_convert_progress(webshell::App& app, platform::LineReader& reader,
                           const std::string& conversion_id);
void read_send_progress(webshell::App& app, platform::LineReader& reader,
                        const std::string& send_id, const std::filesystem::path& send_log_path);
// With a tally, every item event goes into it.
void read_extract_progress(webshell::App& app, platform::LineReader& reader,
                           const std::string& extraction_id, ItemTally* tally = nullptr);

// Start the matching reader on a detached thread of its own over `stderr_fd` (read
// through an 8192-byte buffer); nothing waits for it. `app` must live as long as the
// process.
void spawn_convert_progress(webshell::App& app, platform::UniqueFd stderr_fd, std::string conversion_id);
void spawn_send_progress(webshell::App& app, platform::UniqueFd stderr_fd, std::string send_id,
                         std::filesystem::path send_log_path);
// The tally, when given, hears end() once the stream has ended.
void spawn_extract_progress(webshell::App& app, platform::UniqueFd stderr_fd,
                            std::string extraction_id, std::shared_ptr<ItemTally> tally = nullptr);

}  // namespace operations
