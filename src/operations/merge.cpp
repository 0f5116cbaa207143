// pst_merge: one engine run that joins mailboxes into one file, entered among the
// running operations so that pst_cancel ends it. It has no pause file: pst_pause
// refuses it.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include "engine/async_run.h"
#include "engine/engine_path.h"
#include "engine/output.h"
#include "operations/commands.h"
#include "operations/registry.h"
#include "platform/process.h"

namespace operations {

namespace {

// Removes what a merge engine `pid` left of its output: it writes
// ".<name>.<pid>[.<n>].part" beside the output and renames it only when complete.
void remove_partial_output(const std::filesystem::path& output, uint32_t pid) {
  const std::filesystem::path dir = output.has_parent_path() ? output.parent_path() : ".";
  const std::string head = "." + output.filename().string() + "." + std::to_string(pid);
  const std::string tail = ".part";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    // Only the engine's own names: the pid, then nothing or ".<digits>".
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    bool ours = middle.empty();
    if (!ours && middle.size() > 1 && middle[0] == '.') {
      ours = true;
      for (size_t i = 1; i < middle.size(); ++i) ours = ours && middle[i] >= '0' && middle[i] <= '9';
    }
    if (ours) (void)unlinkat(dirfd(d), name.c_str(), 0);
  }
  closedir(d);
}

}  // namespace

asio::awaitable<CommandResult> pst_merge(std::vector<std::string> input_files,
                                         std::string output_file_path, webshell::Window& window) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) co_return engine_path.failure();
  auto id = make_operation_id("merge_");
  if (!id) co_return id.failure();
  std::vector<std::string> args{"merge", output_file_path};
  args.insert(args.end(), input_files.begin(), input_files.end());

  const std::string prefix = "Failed to execute backend: ";
  auto started = platform::spawn_process(*engine_path, args,
                                         {platform::Stdio::Inherit, platform::Stdio::Pipe,
                                          platform::Stdio::Pipe});
  if (!started) co_return common::fail(prefix + started.error());
  const std::shared_ptr<platform::Process> process = *started;
  RunningOperationEntry entry(*id, process);
  (void)window.app().emit("merge-started",
                          json{{"mergeId", *id}, {"outputFilePath", output_file_path}});

  auto err_task = engine::read_stream(process->take_stderr());
  auto beside = engine::start_beside(std::move(err_task));
  auto err = co_await std::move(beside);
  auto out_task = engine::read_stream(process->take_stdout());
  const engine::StreamRead out = co_await std::move(out_task);
  const std::optional<engine::StreamRead> err_read = co_await err.receive();
  auto exit = engine::wait_for_exit(process);
  auto code = co_await std::move(exit);
  entry.leave();
  // Cancelled: nothing of this run stays, and it is not reported as done, unless the
  // engine had finished the file before the cancel reached it.
  if (entry.cancelled() && !(code && *code == 0)) {
    remove_partial_output(output_file_path, process->pid());
    co_return engine::engine_error_reply("Merge cancelled");
  }
  if (out.error) co_return common::fail(prefix + *out.error);
  if (err_read && err_read->error) co_return common::fail(prefix + *err_read->error);
  if (!code) co_return common::fail(prefix + code.error());
  co_return engine::build_engine_reply(*code, out.bytes, err_read ? err_read->bytes : std::string());
}

}  // namespace operations
