// A blocking one-shot engine run with both output streams captured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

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

// As above, with `input` written on the engine's standard input, which is then closed:
// requests that carry secrets go this way, never on the command line.
common::Result<OneShotRun> run_engine_once(const std::vector<std::string>& args,
                                           std::string_view input);

// Writes `input` on `fd` from a thread of its own and closes it, so an engine that writes
// before it has read everything cannot block on a full pipe. An engine that ends without
// reading is no failure here: its exit code tells.
class InputWriter {
 public:
  InputWriter(platform::UniqueFd fd, std::string input);
  ~InputWriter();  // waits for the writer
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

 private:
  std::thread thread_;
};

}  // namespace engine
