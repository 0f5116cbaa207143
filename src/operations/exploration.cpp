// pst_explore, pst_extract_attachment and pst_extract_message: short engine questions.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "engine/one_shot.h"
#include "engine/output.h"
#include "operations/commands.h"

namespace operations {

CommandResult pst_explore(const std::string& pst_file_path) {
  const auto start = std::chrono::steady_clock::now();
  const std::string starting = "\xF0\x9F\x94\x8D Starting pst_explore for: " + pst_file_path + "\n";
  std::fwrite(starting.data(), 1, starting.size(), stderr);
  auto run = engine::run_engine_once({"explore", pst_file_path});
  if (!run) return run.failure();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Not printf: the window toolkit sets LC_NUMERIC from the environment, and the
  // line reads the same under every locale.
  std::array<char, 32> digits{};
  const auto formatted = std::to_chars(digits.data(), digits.data() + digits.size(), seconds,
                                       std::chars_format::fixed, 2);
  const std::string took = "\xE2\x8F\xB1\xEF\xB8\x8F  pst_explore took: " +
                           std::string(digits.data(), formatted.ptr) + "s (spawned new process)\n";
  std::fwrite(took.data(), 1, took.size(), stderr);
  return shell::Answer::raw(engine::engine_reply_text(run->exit_code, std::move(run->out), run->err));
}

CommandResult pst_extract_attachment(const std::string& pst_file_path,
                                     const std::string& message_id, int32_t attachment_index) {
  auto run = engine::run_engine_once(
      {"extract-attachment", pst_file_path, message_id, std::to_string(attachment_index)});
  if (!run) return run.failure();
  return shell::Answer::raw(engine::engine_reply_text(run->exit_code, std::move(run->out), run->err));
}

CommandResult pst_extract_message(const std::string& pst_file_path, const std::string& message_id) {
  auto run = engine::run_engine_once({"extract-message", pst_file_path, message_id});
  if (!run) return run.failure();
  return shell::Answer::raw(engine::engine_reply_text(run->exit_code, std::move(run->out), run->err));
}

}  // namespace operations
