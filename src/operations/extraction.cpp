// pst_extract_folder: one engine run for one folder, with its messages as events.
#include <chrono>
#include <memory>
#include <optional>

#include "common/json.h"
#include "common/text_digest.h"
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

}  // namespace

CommandResult pst_extract_folder(const std::string& pst_file_path, const std::string& folder_id,
                                 bool messages_from_items, webshell::Window& window,
                                 webshell::Responder& responder) {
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
  const uint64_t digest_key = common::TextDigest::random_key();
  auto tally = std::make_shared<ItemTally>(digest_key);
  platform::UniqueFd err = process->take_stderr();
  platform::UniqueFd out = process->take_stdout();
  // The engine writes each record to both streams: with room for many records in each,
  // it need not wait for whichever reader is busy.
  (void)platform::widen_pipe(err.get(), kPipeBytes);
  (void)platform::widen_pipe(out.get(), kPipeBytes);
  spawn_extract_progress(app, std::move(err), *id, tally);

  // The reply lists the whole folder: it goes on to the page as the engine writes it.
  // A caller that rebuilds the listing from the events it heard gets it only once: the
  // reply's Messages are checked against the events and left out.
  engine::ReplyStream reply([&responder](std::string piece) { responder.send_ahead(std::move(piece)); });
  if (messages_from_items) reply.elide_array("Messages", digest_key);
  auto read = reply.read_all(out.get());
  // Closed before the wait: an engine still writing gets EPIPE instead of blocking.
  out.reset();
  auto code = process->wait();
  entry.leave();
  if (!read) return common::fail("Failed to wait for backend: " + read.error());
  if (!code) return common::fail("Failed to wait for backend: " + code.error());

  // Every event of the run is on its way to the page before the answer, which the
  // page's listing may rely on.
  const bool reader_ended = tally->wait_for_end(kReaderEndWait);

  // Standard error went to the reader: nothing of it here.
  std::optional<engine::ReplyStream::Elided> elided = reply.elided();
  if (elided && reader_ended && tally->all_emitted() && elided->count == tally->count() &&
      elided->digest == tally->digest()) {
    const std::string marker = common::dump_json(
        common::json{{"extractionId", *id}, {"itemCount", elided->count}});
    return shell::Answer::raw(reply.finish_elided(marker).text);
  }
  engine::StreamedReply answer = reply.finish(*code);
  if (answer.sent_ahead) return shell::Answer::sent_ahead();
  return shell::Answer::raw(std::move(answer.text));
}

}  // namespace operations
