// pst_merge: one engine run that joins mailboxes into one file. Not an operation:
// no id, no events, no pause or cancel.
#include "engine/engine_path.h"
#include "engine/output.h"
#include "operations/commands.h"
#include "platform/process.h"

namespace operations {

CommandResult pst_merge(const std::vector<std::string>& input_files, const std::string& output_file_path) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) return engine_path.failure();
  std::vector<std::string> args{"merge", output_file_path};
  args.insert(args.end(), input_files.begin(), input_files.end());

  const std::string prefix = "Failed to execute backend: ";
  auto started = platform::spawn_process(*engine_path, args,
                                         {platform::Stdio::Inherit, platform::Stdio::Pipe,
                                          platform::Stdio::Pipe});
  if (!started) return common::fail(prefix + started.error());
  auto& process = **started;
  platform::UniqueFd out = process.take_stdout(), err = process.take_stderr();
  auto streams = platform::read_both_to_end(out.get(), err.get());
  out.reset();
  err.reset();
  auto code = process.wait();
  if (!streams) return common::fail(prefix + streams.error());
  if (!code) return common::fail(prefix + code.error());
  return engine::build_engine_reply(*code, streams->out, streams->err);
}

}  // namespace operations
