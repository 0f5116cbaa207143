// pst_merge: one engine run that joins mailboxes into one file. Not an operation:
// no id, no events, no pause or cancel.
#include "engine/async_run.h"
#include "engine/engine_path.h"
#include "engine/output.h"
#include "operations/commands.h"
#include "platform/process.h"

namespace operations {

asio::awaitable<CommandResult> pst_merge(std::vector<std::string> input_files,
                                         std::string output_file_path) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) co_return engine_path.failure();
  std::vector<std::string> args{"merge", output_file_path};
  args.insert(args.end(), input_files.begin(), input_files.end());

  const std::string prefix = "Failed to execute backend: ";
  auto started = platform::spawn_process(*engine_path, args,
                                         {platform::Stdio::Inherit, platform::Stdio::Pipe,
                                          platform::Stdio::Pipe});
  if (!started) co_return common::fail(prefix + started.error());
  const std::shared_ptr<platform::Process> process = *started;

  // Both pipes are read at once, so that a full one cannot stall the engine.
  auto err_task = engine::read_stream(process->take_stderr());
  auto beside = engine::start_beside(std::move(err_task));
  auto err = co_await std::move(beside);
  auto out_task = engine::read_stream(process->take_stdout());
  const engine::StreamRead out = co_await std::move(out_task);
  const std::optional<engine::StreamRead> err_read = co_await err.receive();
  auto exit = engine::wait_for_exit(process);
  auto code = co_await std::move(exit);
  if (out.error) co_return common::fail(prefix + *out.error);
  if (err_read && err_read->error) co_return common::fail(prefix + *err_read->error);
  if (!code) co_return common::fail(prefix + code.error());
  co_return engine::build_engine_reply(*code, out.bytes, err_read ? err_read->bytes : std::string());
}

}  // namespace operations
