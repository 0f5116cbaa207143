#include "engine/one_shot.h"

#include "engine/engine_path.h"
#include "platform/process.h"

namespace engine {

common::Result<OneShotRun> run_engine_once(const std::vector<std::string>& args) {
  auto path = get_engine_path();
  if (!path) return path.failure();
  const std::string prefix = "Failed to execute backend: ";
  auto child = platform::spawn_process(*path, args, {platform::Stdio::Null, platform::Stdio::Pipe,
                                                     platform::Stdio::Pipe});
  if (!child) return common::fail(prefix + child.error());
  auto& process = **child;
  platform::UniqueFd out = process.take_stdout(), err = process.take_stderr();
  auto streams = platform::read_both_to_end(out.get(), err.get());
  // Close our ends before the wait so an engine still writing gets EPIPE, not a hang.
  out.reset();
  err.reset();
  auto code = process.wait();
  if (!streams) return common::fail(prefix + streams.error());
  if (!code) return common::fail(prefix + code.error());
  return OneShotRun{*code, std::move(streams->out), std::move(streams->err)};
}

}  // namespace engine
