// Messages per second of `tamloEngine.exe convert` to HTML and PDF beside EML,
// in one run on one generated mailbox (mixed plain and HTML mail, some with
// attachments), each format into a fresh folder. HTML bodies are laid out for
// PDF in a helper process with a time limit; one more PDF row lays them out
// in the engine's own process (no limit) to show what that costs:
//
//   page_formats_bench [messages]      (default 3000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mbox_gen.h"

extern char** environ;

namespace fs = std::filesystem;
namespace td = radevodad::testdata;

namespace {

void write_mailbox(const fs::path& path, std::size_t count) {
  td::MboxWriter w(path);
  std::string words;
  for (int i = 0; i < 60; ++i) words += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  for (std::size_t i = 0; i < count; ++i) {
    td::Message m;
    m.subject = "Message " + std::to_string(i + 1) + " about the quarterly figures";
    m.date = "Mon, 02 Jan 2023 10:00:00 +0000";
    m.text_body = words + "\n\n" + words + "\n";
    if (i % 3 == 0) {
      m.html_body = "<html><body><h2>Figures</h2><p>" + words + "</p><table border=1><tr><th>Item</th><th>Value</th></tr>";
      for (int r = 0; r < 8; ++r) m.html_body += "<tr><td>Row " + std::to_string(r) + "</td><td>" + std::to_string(r * 17) + "</td></tr>";
      m.html_body += "</table><ul><li>one</li><li>two</li></ul><p>" + words + "</p></body></html>";
    }
    if (i % 20 == 0) m.attachments.push_back({"data.bin", "application/octet-stream", td::known_bytes(8000, i)});
    w.add(m);
  }
}

// Wall seconds of one run, output to /dev/null; negative when it failed.
double run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  const fs::path data = fs::path(RADEVODAD_BENCH_DATA_DIR) / "page-formats";
  const fs::path box = data / ("mixed-" + std::to_string(count) + ".mbox");
  fs::create_directories(data);
  if (!fs::exists(box)) write_mailbox(box, count);
  const std::string engine = (fs::path(RADEVODAD_BIN_DIR) / "tamloEngine.exe").string();
  std::printf("mailbox: %zu messages, %.1f MiB (a third HTML, every 20th with an attachment)\n", count,
              fs::file_size(box) / 1048576.0);
  struct Row {
    const char* label;
    const char* format;
    std::vector<std::string> flags;
    const char* layout_limit_ms = nullptr;  // TAMLO_LAYOUT_LIMIT_MS for this run
  } rows[] = {{"EML", "EML", {}},
              {"HTML", "HTML", {}},
              {"PDF, one per message", "PDF", {}},
              {"PDF, in-process layout", "PDF", {}, "0"},
              {"PDF, one per folder", "PDF", {"--create-single-pdf-per-folder", "true"}}};
  double eml = 0;
  for (const Row& r : rows) {
    const fs::path out = data / (std::string("out-") + r.format + (r.flags.empty() ? "" : "-single"));
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> args = {engine, "convert", box.string(), r.format, out.string(), "all",
                                     "--pause-file", (data / "no-pause").string()};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    if (r.layout_limit_ms) ::setenv("TAMLO_LAYOUT_LIMIT_MS", r.layout_limit_ms, 1);
    else ::unsetenv("TAMLO_LAYOUT_LIMIT_MS");
    const double s = run(args);
    if (s < 0) {
      std::printf("%-22s failed\n", r.label);
      continue;
    }
    if (eml == 0) eml = s;
    std::printf("%-22s %8.2f s %10.0f messages/s   %6.1f x the EML time\n", r.label, s, count / s, s / eml);
    fs::remove_all(out);
  }
  return 0;
}
