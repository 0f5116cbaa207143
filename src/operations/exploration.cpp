// pst_explore, pst_extract_attachment and pst_extract_message: short engine questions.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "engine/async_run.h"
#include "engine/output.h"
#include "operations/commands.h"

namespace operations {

// Logs one line on standard error before the run and one after it. A run that fails as such
// returns between them, so its first line has no "took" line to match.
asio::awaitable<CommandResult> pst_explore(std::string pst_file_path) {
  // A steady clock, so a change of the system time cannot distort the duration.
  const auto start = std::chrono::steady_clock::now();
  const std::string starting = "\xF0\x9F\x94\x8D Starting pst_explore for: " + pst_file_path + "\n";
  // Written by length and not as a format, so a '%' in the path stays as it is.
  std::fwrite(starting.data(), 1, starting.size(), stderr);
  std::vector<std::string> args{"explore", pst_file_path};
  auto task = engine::run_engine_once_async(std::move(args));
  auto run = co_await std::move(task);
  if (!run) co_return run.failure();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Not printf: the window toolkit sets LC_NUMERIC from the environment, and the
  // line reads the same under every locale.
  std::array<char, 32> digits{};
  // to_chars adds no terminating zero: 1.234 gives "1.23", and formatted.ptr marks the end that
  // the string below is cut at.
  const auto formatted = std::to_chars(digits.data(), digits.data() + digits.size(), seconds,
                                       std::chars_format::fixed, 2);
  const std::string took = "\xE2\x8F\xB1\xEF\xB8\x8F  pst_explore took: " +
                           std::string(digits.data(), formatted.ptr) + "s (spawned new process)\n";
  std::fwrite(took.data(), 1, took.size(), stderr);
  // The output is moved out of run here, so run->out must not be read afterwards.
  co_return core::Answer::raw(engine::engine_reply_text(run->exit_code, std::move(run->out), run->err));
}

asio::awaitable<CommandResult> pst_extract_attachment(std::string pst_file_path,
                                                      std::string message_id, int32_t attachment_index) {
  // The index travels as decimal text, 2 as "2". No operation id is made here, so there is none to
  // give to pst_cancel.
  std::vector<std::string> args{"extract-attachment", pst_file_path, message_id,
                                std::to_string(attachment_index)};
  auto task = engine::run_engine_once_async(std::move(args));
  auto run = co_await std::move(task);
  if (!run) co_return run.failure();
  co_return core::Answer::raw(engine::engine_reply_text(run->exit_code, std::move(run->out), run->err));
}

asio::awaitable<CommandResult> pst_extract_message(std::string pst_file_path, std::string message_id) {
  std::vector<std::string> args{"extract-message", pst_file_path, message_id};
  auto task = engine::run_engine_once_async(std::move(args));
  auto run = co_await std::move(task);
  // Only a run that failed as such stops here; a nonzero exit code goes on to engine_reply_text
  // together with both outputs.
  if (!run) co_return run.failure();
  co_return core::Answer::raw(engine::engine_reply_text(run->exit_code, std::move(run->out), run->err));
}

}  // namespace operations
