// pst_extract_folder: one engine run for one folder, with its messages as events.
#include "engine/engine_path.h"
#include "engine/output.h"
#include "operations/commands.h"
#include "operations/progress.h"
#include "operations/registry.h"

namespace operations {

CommandResult pst_extract_folder(const std::string& pst_file_path, const std::string& folder_id,
                                 webshell::Window& window) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) return engine_path.failure();
  auto id = make_operation_id("extract_");
  if (!id) return id.failure();

  auto started = platform::spawn_process(*engine_path, {"extract", pst_file_path, folder_id},
                                         {platform::Stdio::Inherit, platform::Stdio::Pipe,
                                          platform::Stdio::Pipe});
  if (!started) return common::fail("Failed to execute backend: " + started.error());
  const std::shared_ptr<platform::Process> process = *started;

  // Leaves the table on every way out below.
  RunningOperationEntry entry(*id, process);

  webshell::App& app = window.app();
  (void)app.emit("extract-started",
                 json{{"extractionId", *id}, {"folderId", folder_id}, {"pstFilePath", pst_file_path}});
  spawn_extract_progress(app, process->take_stderr(), *id);

  platform::UniqueFd out = process->take_stdout();
  auto output = platform::read_to_end(out.get());
  // Closed before the wait: an engine still writing gets EPIPE instead of blocking.
  out.reset();
  auto code = process->wait();
  entry.leave();
  if (!output) return common::fail("Failed to wait for backend: " + output.error());
  if (!code) return common::fail("Failed to wait for backend: " + code.error());

  // Standard error went to the reader: nothing of it here.
  // Handed on as the engine wrote it: the reply lists the whole folder.
  return shell::Answer::raw(engine::engine_reply_text(*code, std::move(*output), ""));
}

}  // namespace operations
