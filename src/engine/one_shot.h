// A blocking one-shot engine run with both output streams captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

struct OneShotRun {
  uint32_t exit_code = 0;  // non-zero also when a signal ended the engine
  std::string out;         // standard output, bytes as written
  std::string err;         // standard error, bytes as written
};

// Locates the engine, starts it with `args` (standard input at end of stream), reads both
// streams to their end and waits for it; no time-out. Fails with the text of
// get_engine_path, or "Failed to execute backend: <reason>".
common::Result<OneShotRun> run_engine_once(const std::vector<std::string>& args);

}  // namespace engine
