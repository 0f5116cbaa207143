// Turning a one-shot engine run's output into the command's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace engine {

// The whole standard output as one JSON value, else its first line that is a JSON
// object alone, else "Failed to parse backend output as JSON: <e>. Output start: '<200
// characters>'". Each object-like line that does not parse leaves a diagnostic on stderr.
common::Result<common::json> parse_engine_output(std::string_view stdout_bytes);

// The engine's JSON value unchanged (whatever the exit code), else an error reply
// {"error": ...}: the parser's text after exit code 0, else "Backend command failed: "
// followed by `stderr_bytes` decoded (not trimmed).
common::json build_engine_reply(uint32_t exit_code, std::string_view stdout_bytes,
                                std::string_view stderr_bytes);

// build_engine_reply as JSON text. When the standard output is one value that the
// writer would give back unchanged (the engine writes its replies so), that text is
// the answer as it stands: no tree is built and written out again.
std::string engine_reply_text(uint32_t exit_code, std::string stdout_bytes,
                              std::string_view stderr_bytes);

// The single-key reply {"error": text}: a successful answer that reports a failed run.
common::json engine_error_reply(std::string text);

}  // namespace engine
