// pst_extract_folder: one engine run for one folder, with its messages as events.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/json.h"
#include "engine/async_run.h"
#include "engine/engine_path.h"
#include "engine/output.h"
#include "engine/reply_stream.h"
#include "operations/commands.h"
#include "operations/progress.h"
#include "operations/registry.h"

namespace operations {

namespace {

// How long the answer waits, once the engine has ended, for the reader of its standard
// error to reach the end of the stream (a process the engine left behind may hold it).
constexpr std::chrono::seconds kReaderEndWait{30};

// The buffer asked for each of the engine's output pipes (the system's usual limit).
constexpr size_t kPipeBytes = 1 << 20;

// The reply of an engine asked for its records as item lines alone: an object whose
// Messages is empty while it counts messages. Its text is small, so it is read whole.
std::optional<json> items_only_reply(const engine::StreamedReply& answer) {
  if (answer.sent_ahead) return std::nullopt;
  auto reply = common::parse_json(answer.text);
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto messages = reply->find("Messages");
  const auto total = reply->find("TotalMessages");
  if (messages == reply->end() || !messages->is_array() || !messages->empty()) return std::nullopt;
  if (total == reply->end() || !total->is_number_unsigned() || total->get<uint64_t>() == 0)
    return std::nullopt;
  return std::move(*reply);
}

CommandResult answer_with(engine::StreamedReply reply) {
  if (reply.sent_ahead) return core::Answer::sent_ahead();
  return core::Answer::raw(std::move(reply.text));
}

// One engine run whose reply goes on through `reply` as it is read; its standard error
// becomes the run's events when `tally` is given and is dropped otherwise. The run is
// in the running-operations table under `id` while it lasts, so pst_cancel ends it;
// `on_start` runs once the engine has started.
asio::awaitable<common::Result<uint32_t>> run_engine(std::filesystem::path engine_path,
                                                     std::vector<std::string> args, std::string id,
                                                     webshell::App& app, std::shared_ptr<ItemTally> tally,
                                                     engine::ReplyStream& reply,
                                                     std::function<void()> on_start) {
  const platform::Stdio err = tally ? platform::Stdio::Pipe : platform::Stdio::Null;
  auto started = platform::spawn_process(engine_path, args,
                                         {platform::Stdio::Inherit, platform::Stdio::Pipe, err});
  if (!started) co_return common::fail("Failed to execute backend: " + started.error());
  const std::shared_ptr<platform::Process> process = *started;

  // Leaves the table on every way out below.
  RunningOperationEntry entry(id, process);
  on_start();
  platform::UniqueFd out = process->take_stdout();
  // With room for many records in each pipe the engine need not wait for a busy reader.
  (void)platform::widen_pipe(out.get(), kPipeBytes);
  if (tally) {
    platform::UniqueFd err_fd = process->take_stderr();
    (void)platform::widen_pipe(err_fd.get(), kPipeBytes);
    spawn_extract_progress(app, std::move(err_fd), id, tally);
  }
  auto reading = engine::read_stream(std::move(out), [&reply](std::string_view bytes) { reply.take(bytes); });
  const engine::StreamRead read = co_await std::move(reading);
  auto exit = engine::wait_for_exit(process);
  auto code = co_await std::move(exit);
  entry.leave();
  if (read.error) co_return common::fail("Failed to wait for backend: " + *read.error);
  if (!code) co_return common::fail("Failed to wait for backend: " + code.error());
  co_return *code;
}

}  // namespace

asio::awaitable<CommandResult> pst_extract_folder(std::string pst_file_path, std::string folder_id,
                                                  bool messages_from_items, webshell::Window& window,
                                                  webshell::Responder& responder) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) co_return engine_path.failure();
  auto id = make_operation_id("extract_");
  if (!id) co_return id.failure();

  webshell::App& app = window.app();
  auto announce = [&] {
    (void)app.emit("extract-started",
                   json{{"extractionId", *id}, {"folderId", folder_id}, {"pstFilePath", pst_file_path}});
  };
  auto send_ahead = [&responder](std::string piece) { responder.send_ahead(std::move(piece)); };
  std::vector<std::string> args{"extract", pst_file_path, folder_id};

  // A caller that rebuilds the listing from the events it heard gets the records once:
  // the engine writes them as item lines only, and the reply names them.
  if (messages_from_items) args.push_back("--items-only");
  auto tally = std::make_shared<ItemTally>();
  engine::ReplyStream reply(send_ahead);
  auto first = run_engine(*engine_path, args, *id, app, tally, reply, announce);
  auto code = co_await std::move(first);
  if (!code) co_return code.failure();

  // Every event of the run is on its way to the page before the answer, which the
  // page's listing may rely on.
  auto reader_end = tally->wait_for_end_async(kReaderEndWait);
  const bool reader_ended = co_await std::move(reader_end);

  // Standard error went to the reader: nothing of it here.
  engine::StreamedReply answer = reply.finish(*code);
  // A failed run, or an engine that listed the records after all: its reply as it is.
  std::optional<json> named = messages_from_items ? items_only_reply(answer) : std::nullopt;
  if (!named) co_return answer_with(std::move(answer));
  const uint64_t total = (*named)["TotalMessages"].get<uint64_t>();
  if (reader_ended && tally->all_emitted() && tally->count() == total) {
    (*named)["Messages"] = json{{"extractionId", *id}, {"itemCount", total}};
    co_return core::Answer::raw(common::dump_json(*named));
  }

  // Some records did not reach the page as events: the folder is read again with its
  // records in the reply, which then answers whole, rather than list it with gaps.
  args.pop_back();
  engine::ReplyStream whole(send_ahead);
  auto again = run_engine(*engine_path, args, *id, app, nullptr, whole, [] {});
  code = co_await std::move(again);
  if (!code) co_return code.failure();
  co_return answer_with(whole.finish(*code));
}

}  // namespace operations
