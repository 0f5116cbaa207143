// A blocking one-shot engine run with both output streams captured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

struct OneShotRun {
  uint32_t exit_code = 0;  // non-zero also when a signal ended the engine
  std::string out;         // standard output, bytes as written
  std::string err;         // standard error, bytes as written
};

// Locates the engine, starts it with `args`, reads both streams to their end and waits for
// it; no time-out. Standard input is at end of stream, or holds `input` and then ends
// (requests that carry secrets travel there, never on the command line). Fails with the
// text of get_engine_path, or "Failed to execute backend: <reason>".
common::Result<OneShotRun> run_engine_once(const std::vector<std::string>& args,
                                           const std::optional<std::string>& input = std::nullopt);

}  // namespace engine
