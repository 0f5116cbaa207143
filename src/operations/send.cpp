// pst_send: one engine run that uploads a mailbox, with progress, pause, cancel and a
// send log from which a later send resumes.
#include <cstdio>
#include <fstream>
#include <limits>
#include <utility>
#include <sstream>

#include "common/json.h"
#include "engine/async_run.h"
#include "engine/engine_path.h"
#include "engine/one_shot.h"
#include "engine/output.h"
#include "operations/commands.h"
#include "operations/progress.h"
#include "operations/registry.h"
#include "operations/send_log.h"

namespace operations {
namespace {

// Writes by length, so text holding NUL bytes goes out whole; a failed write is ignored.
void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// How many messages an earlier send reached, from its send log; 0 on any doubt.
int32_t resume_offset(const std::optional<json>& options) {
  if (!options || !options->is_object()) return 0;
  auto flag = options->find("resumeFromLog");
  // Only a JSON true turns resuming on: the string "true" or the number 1 starts from 0.
  if (flag == options->end() || !flag->is_boolean() || !flag->get<bool>()) return 0;
  auto path = options->find("resumeLogPath");
  if (path == options->end() || !path->is_string()) return 0;

  std::ifstream in(path->get<std::string>(), std::ios::binary);
  if (!in) return 0;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return 0;
  const std::string text = bytes.str();
  // Decoding changes the text only where it is not valid UTF-8, so a difference means damaged
  // bytes, and such a log is not used.
  if (common::to_utf8_lossy(text) != text) return 0;
  auto doc = common::parse_json(text);
  if (!doc || !doc->is_object()) return 0;
  auto current = doc->find("current");
  if (current == doc->end()) return 0;
  int64_t value;
  // is_number_integer() is true for unsigned numbers as well, so they are kept out here and get
  // their own range check below. A fraction such as 5.0 matches neither branch and gives 0.
  if (current->is_number_integer() && !current->is_number_unsigned()) {
    value = current->get<int64_t>();
  } else if (current->is_number_unsigned()) {
    const uint64_t u = current->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    value = static_cast<int64_t>(u);
  } else {
    return 0;
  }
  // The low 32 bits, two's complement.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// The date fields of the e-mail tab ("YYYY-MM-DD"), passed on only when set.
void add_date_range(const std::optional<json>& options, json& request) {
  if (!options || !options->is_object()) return;
  // Each pair maps the option's name to the request's name. A missing, empty or non-string date
  // leaves its key out of the request altogether; the format of the date is not checked here.
  for (const auto& [from, to] : {std::pair{"startDate", "start_date"}, std::pair{"endDate", "end_date"}}) {
    const auto it = options->find(from);
    if (it != options->end() && it->is_string() && !it->get<std::string>().empty()) request[to] = *it;
  }
}

// Builds the one JSON document the engine reads from standard input. Flags the caller left unset
// go out as false, so their keys are present in every request, unlike the dates.
json send_request(const SendArgs& a, const std::string& pause_file, int32_t offset) {
  const CredentialArgs& c = a.account;
  json request{{"client_id", c.client_id},
              {"client_secret", c.client_secret},
              {"command", "send"},
              {"destination_folder", c.destination_folder},
              {"email_service", c.email_service},
              {"oauth_token", c.oauth_token},
              {"password", c.password},
              {"pause_file", pause_file},
              {"port", c.port},
              {"preserve_structure", a.preserve_structure.value_or(false)},
              {"pst_file_path", a.pst_file_path},
              {"refresh_token", c.refresh_token},
              {"remove_duplicates", a.remove_duplicates.value_or(false)},
              {"resume_offset", offset},
              {"send_without_attachments", a.send_without_attachments.value_or(false)},
              {"server", c.server},
              {"tenant_id", c.tenant_id},
              {"use_oauth", c.use_oauth},
              {"use_ssl", c.use_ssl},
              {"username", c.username}};
  add_date_range(a.options, request);
  return request;
}

// Names the run and the account; never a password, secret or token value.
void write_diagnostics(const SendArgs& a, const std::string& send_id,
                       const std::filesystem::path& engine_path) {
  const CredentialArgs& c = a.account;
  // Returns std::string rather than a bare literal, so that the + chain below stays string
  // concatenation.
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  write_stderr("\xF0\x9F\x9A\x80 [Shell] Invoking Engine backend for send operation\n"
               "  Send ID: " + send_id + "\n"
               "  Email Service: " + c.email_service + "\n"
               "  Use OAuth: " + flag(c.use_oauth) + "\n"
               "  OAuth Token Present: " + flag(!c.oauth_token.empty()) + "\n"
               "  OAuth Token Length: " + std::to_string(c.oauth_token.size()) + "\n"
               "  Refresh Token Present: " + flag(!c.refresh_token.empty()) + "\n"
               "  PST File: " + a.pst_file_path + "\n"
               "  Username: " + c.username + "\n"
               "  Backend Path: " + common::to_utf8_lossy(engine_path.string()) + "\n");
}

// Turns the engine's end into the command's reply. Both a failed run and output that cannot be
// parsed become a JSON object with an "error" key, not a failed CommandResult, so callers have to
// look inside the reply.
json send_reply(const std::string& send_id, uint32_t exit_code, const std::string& stdout_bytes) {
  if (exit_code == 0) {
    auto parsed = engine::parse_engine_output(stdout_bytes);
    if (parsed) return std::move(parsed).value();
    write_stderr("\xE2\x9A\xA0 Failed to parse backend response: " + parsed.error() + "\n");
    return json{{"error", "Failed to parse backend response: " + parsed.error()},
                {"raw_output", common::to_utf8_lossy(stdout_bytes)}};
  }
  const std::string out = common::to_utf8_lossy(stdout_bytes);
  const std::string err;  // standard error went to the progress reader
  // Shown as signed: an exit code of 4294967295 is reported as -1.
  const int32_t code = static_cast<int32_t>(exit_code);
  write_stderr("\xE2\x9D\x8C Backend command failed for send_id: " + send_id + "\n" +
               "Exit code: Some(" + std::to_string(code) + ")\n" + "Stderr: " + err + "\n" +
               "Stdout: " + out + "\n");
  std::string message;
  // Picks the message from the most specific source there is: a string under "error", then one
  // under "Error", then the raw output. If the output parses to {"error":"quota"}, the message is
  // "quota"; with {"error":5} the value is not a string, so the message is "Backend command
  // failed: " and the whole output.
  if (out.empty()) {
    message = "Backend command failed: " + err;
  } else if (auto parsed = engine::parse_engine_output(stdout_bytes); !parsed) {
    message = "Backend failed: " + out;
  } else if (parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()) {
    message = (*parsed)["error"].get<std::string>();
  } else if (parsed->is_object() && parsed->contains("Error") && (*parsed)["Error"].is_string()) {
    message = (*parsed)["Error"].get<std::string>();
  } else {
    message = "Backend command failed: " + out;
  }
  // The message goes under both spellings, so a reader of either key finds it.
  return json{{"Error", message}, {"error", message}, {"exit_code", code}, {"stderr", err},
              {"stdout", out}};
}

}  // namespace

// Everything that can fail without an engine (its path, the id, the pause and log paths) is
// settled first, so those failures leave no process behind. After the start, input, progress and
// output are handled side by side, and the reply is built once the engine has exited. The window
// is held by reference across a suspension, so it must outlive at least the call to app() below.
asio::awaitable<CommandResult> pst_send(SendArgs args, webshell::Window& window) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) co_return engine_path.failure();
  // Comes before the two paths, as both are derived from this id.
  auto id = make_operation_id("send_");
  if (!id) co_return id.failure();
  auto pause_file = pause_file_path(*id);
  if (!pause_file) co_return pause_file.failure();
  auto log_path = send_log_path(*id);
  if (!log_path) co_return log_path.failure();
  const std::string pause_text = common::to_utf8_lossy(pause_file->string());
  const std::string log_text = common::to_utf8_lossy(log_path->string());

  const int32_t offset = resume_offset(args.options);
  std::string request = common::dump_json(send_request(args, pause_text, offset));
  write_diagnostics(args, *id, *engine_path);

  // The request carries the password and tokens: it goes on standard input, where no
  // other local user can read it, never on the command line.
  auto started = platform::spawn_process(*engine_path, {"--json", "-"},
                                         {platform::Stdio::Pipe, platform::Stdio::Pipe,
                                          platform::Stdio::Pipe});
  if (!started) co_return common::fail("Failed to execute backend: " + started.error());
  // Shared with the table entry, so the process object stays alive here even when a cancel takes
  // the entry out.
  const std::shared_ptr<platform::Process> process = *started;
  // Written beside the run, so an engine that does not read its input cannot hold the
  // command before its entry exists; an engine that ends early makes the write fail, and
  // its exit code tells the story.
  auto write = [](platform::UniqueFd fd, std::string text) -> asio::awaitable<bool> {
    auto task = engine::write_input(std::move(fd), std::move(text));
    co_await std::move(task);
    // The value carries no verdict on the write; it just marks that the write is over.
    co_return true;
  };
  auto write_task = write(process->take_stdin(), std::move(request));
  auto beside = engine::start_beside(std::move(write_task));
  // This yields a handle on the write, not its outcome; the end of the write is awaited through
  // receive() after the engine's exit.
  auto written = co_await std::move(beside);

  // Entered before "send-started" is emitted, so whoever learns the id from that event can already
  // find the engine in the table. Being a local, it also takes the entry out if the coroutine is
  // left early.
  RunningOperationEntry entry(*id, process);

  webshell::App& app = window.app();
  (void)app.emit("send-started", json{{"emailService", args.account.email_service},
                                      {"filePath", args.pst_file_path},
                                      {"logFilePath", log_text},
                                      {"pauseFile", pause_text},
                                      {"sendId", *id}});
  // Started after "send-started", so that event is emitted ahead of any progress. The detached
  // thread drains standard error while standard output is read here, so neither pipe can fill up
  // and stall the engine. Nothing waits for it, so the last progress events may come after the
  // command's reply.
  spawn_send_progress(app, process->take_stderr(), *id, *log_path);

  // Read to the end before waiting for the exit: an engine blocked on a full output pipe would
  // never exit.
  auto read = engine::read_stream(process->take_stdout());
  const engine::StreamRead output = co_await std::move(read);
  auto exit = engine::wait_for_exit(process);
  auto code = co_await std::move(exit);
  (void)co_await written.receive();
  // Taken out as soon as the run is over, before the results are looked at, so a later cancel no
  // longer finds this id.
  entry.leave();
  // Checked only now, so that a failed read still waits for the engine and removes the entry. A
  // read error is reported ahead of a wait error.
  if (output.error) co_return common::fail("Failed to wait for backend: " + *output.error);
  if (!code) co_return common::fail("Failed to wait for backend: " + code.error());
  co_return send_reply(*id, *code, output.bytes);
}

}  // namespace operations
