// The engine's progress and item lines on standard error, and the reader tasks that
// turn them into events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Reader loops: each reads `reader` to end of stream (lines that are not valid UTF-8 are
// decoded with U+FFFD) and emits through `app`. They return when the stream ends.
void read_convert_progress(webshell::App& app, platform::LineReader& reader,
                           const std::string& conversion_id);
void read_send_progress(webshell::App& app, platform::LineReader& reader,
                        const std::string& send_id, const std::filesystem::path& send_log_path);
void read_extract_progress(webshell::App& app, platform::LineReader& reader,
                           const std::string& extraction_id);

// Start the matching reader on a detached thread of its own over `stderr_fd` (read
// through an 8192-byte buffer); nothing waits for it. `app` must live as long as the
// process.
void spawn_convert_progress(webshell::App& app, platform::UniqueFd stderr_fd, std::string conversion_id);
void spawn_send_progress(webshell::App& app, platform::UniqueFd stderr_fd, std::string send_id,
                         std::filesystem::path send_log_path);
void spawn_extract_progress(webshell::App& app, platform::UniqueFd stderr_fd,
                            std::string extraction_id);

}  // namespace operations
