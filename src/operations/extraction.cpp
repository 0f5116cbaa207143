// pst_extract_folder: one engine run for one folder, with its messages as events.
#include "engine/engine_path.h"
#include "engine/output.h"
#include "engine/reply_stream.h"
#include "operations/commands.h"
#include "operations/progress.h"
#include "operations/registry.h"

namespace operations {

CommandResult pst_extract_folder(const std::string& pst_file_path, const std::string& folder_id,
                                 webshell::Window& window, webshell::Responder& responder) {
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
  // The reply lists the whole folder: it goes on to the page as the engine writes it.
  engine::ReplyStream reply([&responder](std::string piece) { responder.send_ahead(std::move(piece)); });
  auto read = reply.read_all(out.get());
  // Closed before the wait: an engine still writing gets EPIPE instead of blocking.
  out.reset();
  auto code = process->wait();
  entry.leave();
  if (!read) return common::fail("Failed to wait for backend: " + read.error());
  if (!code) return common::fail("Failed to wait for backend: " + code.error());

  // Standard error went to the reader: nothing of it here.
  engine::StreamedReply answer = reply.finish(*code);
  if (answer.sent_ahead) return shell::Answer::sent_ahead();
  return shell::Answer::raw(std::move(answer.text));
}

}  // namespace operations
