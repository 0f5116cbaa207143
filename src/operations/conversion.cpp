// pst_convert: one engine run that converts a mailbox, registered as an operation
// that can be paused, resumed and cancelled, with its progress as events.
#include "engine/async_run.h"
#include "engine/engine_path.h"
#include "engine/output.h"
#include "operations/checkpoints.h"
#include "operations/commands.h"
#include "operations/conversion.h"
#include "operations/progress.h"
#include "operations/registry.h"

namespace operations {

// Works byte by byte: "outputFormat_v2" becomes "output-format-v2", and "PSTFile" becomes
// "p-s-t-file", since each capital after the first character gets its own '-'.
std::string to_kebab_case(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  // Positions count characters, not bytes: only the first character goes without '-'.
  bool first = true;
  for (unsigned char c : key) {
    const bool starts_character = (c & 0xC0) != 0x80;
    if (c == '_') {
      out += '-';
    } else if (c >= 'A' && c <= 'Z') {
      if (!first) out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += static_cast<char>(c);
    }
    if (starts_character) first = false;
  }
  return out;
}

// A plain string such as "mbox" loses its quotes and arrives as a bare word, while true, 5 or
// ["a"] have none at their ends and stay as dumped. An empty string gives an empty argument.
std::string option_value_text(const json& value) {
  std::string text = common::dump_json(value);
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return text.substr(begin, end - begin);
}

// Flag and value are separate arguments: {"splitSize": 5} adds "--split-size" and "5". Absent
// options, or options that are not an object, add nothing.
std::vector<std::string> conversion_arguments(const std::string& pst_file_path, const std::string& format,
                                              const std::string& output_directory,
                                              const std::string& message_id, const std::string& pause_file,
                                              const std::optional<json>& options) {
  std::vector<std::string> args{"convert", pst_file_path, format, output_directory, message_id,
                                "--pause-file", pause_file};
  if (options && options->is_object()) {
    // json objects iterate in byte order of their keys.
    for (auto it = options->begin(); it != options->end(); ++it) {
      args.push_back("--" + to_kebab_case(it.key()));
      args.push_back(option_value_text(it.value()));
    }
  }
  return args;
}

// Engine path, id and pause file are settled before the engine starts, so a failure there leaves
// no process behind. The texts are taken by value because the coroutine uses them after it has
// been suspended; window is a reference and must outlive the run.
asio::awaitable<CommandResult> pst_convert(std::string pst_file_path, std::string format,
                                           std::string output_directory, std::string message_id,
                                           std::optional<json> options, webshell::Window& window) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) co_return engine_path.failure();
  auto id = make_operation_id("conv_");
  if (!id) co_return id.failure();
  auto pause_file = pause_file_path(*id);
  if (!pause_file) co_return pause_file.failure();

  const auto args = conversion_arguments(pst_file_path, format, output_directory, message_id,
                                         pause_file->string(), options);
  auto started = platform::spawn_process(*engine_path, args,
                                         {platform::Stdio::Inherit, platform::Stdio::Pipe,
                                          platform::Stdio::Pipe});
  if (!started) co_return common::fail("Failed to execute backend: " + started.error());
  // Shared with the running-operations table: pst_cancel may take the entry out and kill the
  // engine while this coroutine still awaits the same process.
  const std::shared_ptr<platform::Process> process = *started;
  if (process->pid() == 0) co_return common::fail("Failed to get process ID");

  // Leaves the table on every way out below.
  RunningOperationEntry entry(*id, process);

  // Announced after the registration, so a page that answers the event with pst_cancel can find
  // the id. A failed emit does not stop the run.
  const std::string checkpoint = conversion_checkpoint_path(pst_file_path);
  webshell::App& app = window.app();
  (void)app.emit("convert-started", json{{"checkpointPath", checkpoint},
                                         {"conversionId", *id},
                                         {"filePath", pst_file_path},
                                         {"format", format},
                                         {"pauseFile", pause_file->string()}});
  // Standard error is handed to its reader before standard output is awaited; left unread, its
  // pipe could fill and block the engine, and the await below would not end.
  spawn_convert_progress(app, process->take_stderr(), *id);

  auto read = engine::read_stream(process->take_stdout());
  const engine::StreamRead output = co_await std::move(read);
  // The exit is awaited after the output has been read, as an engine blocked on a full pipe would
  // not exit. This happens after a failed read too, before either error is reported.
  auto exit = engine::wait_for_exit(process);
  auto code = co_await std::move(exit);
  entry.leave();
  if (output.error) co_return common::fail("Failed to wait for backend: " + *output.error);
  if (!code) co_return common::fail("Failed to wait for backend: " + code.error());

  // Standard error went to the reader: nothing of it here.
  co_return engine::build_engine_reply(*code, output.bytes, "");
}

}  // namespace operations
