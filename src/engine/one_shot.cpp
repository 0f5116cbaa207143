#include "engine/one_shot.h"

#include <thread>

#include "engine/engine_path.h"
#include "platform/process.h"

namespace engine {

common::Result<OneShotRun> run_engine_once(const std::vector<std::string>& args,
                                           const std::optional<std::string>& input) {
  auto path = get_engine_path();
  if (!path) return path.failure();
  const std::string prefix = "Failed to execute backend: ";
  const platform::Stdio in = input ? platform::Stdio::Pipe : platform::Stdio::Null;
  auto child = platform::spawn_process(*path, args, {in, platform::Stdio::Pipe, platform::Stdio::Pipe});
  if (!child) return common::fail(prefix + child.error());
  auto& process = **child;
  // Written beside the reads: an engine that answers before it has read all of its
  // input must not leave both sides waiting on full pipes. Joined once the engine's
  // outputs have ended, by which time the write has finished or failed with EPIPE.
  std::thread writer;
  if (input) {
    writer = std::thread([fd = process.take_stdin(), &input]() mutable {
      (void)platform::write_all(fd.get(), *input);
      fd.reset();
    });
  }
  platform::UniqueFd out = process.take_stdout(), err = process.take_stderr();
  auto streams = platform::read_both_to_end(out.get(), err.get());
  // Close our ends before the wait so an engine still writing gets EPIPE, not a hang.
  out.reset();
  err.reset();
  auto code = process.wait();
  if (writer.joinable()) writer.join();
  if (!streams) return common::fail(prefix + streams.error());
  if (!code) return common::fail(prefix + code.error());
  return OneShotRun{*code, std::move(streams->out), std::move(streams->err)};
}

}  // namespace engine
