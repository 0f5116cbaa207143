// The program's readers of what an engine prints: progress and item lines on standard
// error (through the extraction reader, as the program runs it) and the reply on
// standard output. Nothing may throw or crash, and every event or reply is valid JSON.
// The reply read as it arrives, in pieces, answers as the whole output does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_text.h"
#include "engine/output.h"
#include "engine/reply_stream.h"
#include "operations/progress.h"
#include "platform/process.h"
#include "webshell/api.h"

namespace {

// Checks every event the readers emit.
class CheckingApp : public webshell::App {
 public:
  std::shared_ptr<webshell::Window> get_window(std::string_view) override { return nullptr; }
  webshell::Result<void> emit(const std::string& event, const common::json& payload) override {
    if (event != "extract-progress" && event != "extract-item") std::abort();
    if (!payload.is_object() || payload.value("extractionId", "") != "extract_1") std::abort();
    (void)common::dump_json(payload);
    return {};
  }
  webshell::Result<std::vector<std::string>> pick(const webshell::FileDialog&) override {
    return std::vector<std::string>{};
  }
  webshell::Result<void> open_url(const std::string&) override { return {}; }
  [[noreturn]] void exit(int) override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size > 60000) return 0;  // stays within one pipe buffer: no writer thread needed

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (size && write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fds[1]);
  static CheckingApp app;
  platform::LineReader reader(platform::UniqueFd(fds[0]), 8192);
  operations::read_extract_progress(app, reader, "extract_1");

  // Each line on its own as a progress line.
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    (void)operations::parse_progress_line(in.substr(start, end - start));
    start = end + 1;
  }

  // The same bytes as a reply, after success and after failure.
  for (uint32_t code : {0u, 1u}) {
    // The engine's own value whatever it is, else {"error": text}: either way it must
    // write and read back as JSON.
    const common::json reply = engine::build_engine_reply(code, in, in);
    if (!common::parse_json(common::dump_json(reply))) std::abort();

    // Read in pieces of a size the input picks, handed on in pieces of 8 bytes.
    const size_t chunk = size ? 1 + static_cast<unsigned char>(in[0]) % 64 : 1;
    std::string ahead;
    engine::ReplyStream stream([&](std::string piece) { ahead += piece; }, 8);
    for (size_t i = 0; i < in.size(); i += chunk) stream.take(in.substr(i, chunk));
    engine::StreamedReply streamed = stream.finish(code);
    if ((streamed.sent_ahead ? ahead : streamed.text) != engine::engine_reply_text(code, std::string(in), ""))
      std::abort();
  }

  // The streaming check agrees with the whole-text one, the surrounding blanks aside.
  std::string_view trimmed = in;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  common::CanonicalJsonStream check;
  for (size_t i = 0; i < in.size(); i += 3) check.feed(in.substr(i, 3));
  if (check.finish() != common::is_canonical_json(trimmed)) std::abort();
  return 0;
}
