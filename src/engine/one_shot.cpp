#include "engine/one_shot.h"

#include "engine/engine_path.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace engine {

namespace {

common::Result<OneShotRun> run(const std::vector<std::string>& args, const std::string_view* input) {
  auto path = get_engine_path();
  if (!path) return path.failure();
  const std::string prefix = "Failed to execute backend: ";
  const platform::Stdio in = input ? platform::Stdio::Pipe : platform::Stdio::Null;
  auto child = platform::spawn_process(*path, args, {in, platform::Stdio::Pipe, platform::Stdio::Pipe});
  if (!child) return common::fail(prefix + child.error());
  auto& process = **child;
  std::optional<InputWriter> writer;
  if (input) writer.emplace(process.take_stdin(), std::string(*input));
  platform::UniqueFd out = process.take_stdout(), err = process.take_stderr();
  auto streams = platform::read_both_to_end(out.get(), err.get());
  // Close our ends before the wait so an engine still writing gets EPIPE, not a hang.
  out.reset();
  err.reset();
  auto code = process.wait();
  writer.reset();
  if (!streams) return common::fail(prefix + streams.error());
  if (!code) return common::fail(prefix + code.error());
  return OneShotRun{*code, std::move(streams->out), std::move(streams->err)};
}

}  // namespace

InputWriter::InputWriter(platform::UniqueFd fd, std::string input) {
  // A write to an engine that has already ended must fail with EPIPE, not end this process.
  platform::ignore_sigpipe();
  thread_ = std::thread([fd = std::move(fd), input = std::move(input)]() mutable {
    (void)platform::write_all(fd.get(), input);
    fd.reset();
  });
}

InputWriter::~InputWriter() {
  if (thread_.joinable()) thread_.join();
}

common::Result<OneShotRun> run_engine_once(const std::vector<std::string>& args) {
  return run(args, nullptr);
}

common::Result<OneShotRun> run_engine_once(const std::vector<std::string>& args,
                                           std::string_view input) {
  return run(args, &input);
}

}  // namespace engine
