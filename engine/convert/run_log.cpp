/*
 * Keeps a timestamped text log for one run and offers a hold point for tests. The constructor
 * opens the file, and if any step of that fails the handle stays null, which turns line() into a
 * no-op, so callers need no check. The hold functions are independent of the log and are driven by
 * one environment variable.
 */
#include "convert/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "convert/app_data.h"

namespace tamlo::convert {
namespace {

std::string now_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

RunLog::RunLog(std::string_view verb) {
  auto dir = logs_dir();
  if (!dir) return;
  make_private_dirs(*dir);
  std::string name = std::string(verb) + "_" + now_text("%Y%m%d-%H%M%S") + "_" + std::to_string(::getpid()) + ".log";
  // O_NOFOLLOW refuses a symbolic link under the log's name, and 0600 keeps the file to its owner.
  int fd = ::open((*dir / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  file_ = ::fdopen(fd, "a");
  // A failed fdopen() does not take over the descriptor.
  if (!file_) ::close(fd);
}

RunLog::~RunLog() {
  if (file_) std::fclose(file_);
}

void RunLog::line(std::string_view text) {
  if (!file_) return;
  std::string l = now_text("%Y-%m-%dT%H:%M:%SZ ");
  // Line breaks become blanks, so one call stays one line.
  for (char c : text) l += (c == '\n' || c == '\r') ? ' ' : c;
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), file_);
  std::fflush(file_);
}

bool test_holds() {
  static const bool set = std::getenv("TAMLO_TEST_HOLD") != nullptr;
  return set;
}

bool test_hold_at(std::string_view stage) {
  const char* v = test_holds() ? std::getenv("TAMLO_TEST_HOLD") : nullptr;
  if (!v) return false;
  const std::string_view spec = v;
  const std::size_t colon = spec.find(':');
  return colon != std::string_view::npos && spec.substr(0, colon) == stage;
}

void test_hold(std::string_view stage) {
  if (!test_hold_at(stage)) return;
  const std::string_view spec = std::getenv("TAMLO_TEST_HOLD");
  const std::size_t colon = spec.find(':');
  const std::string path(spec.substr(colon + 1));
  const std::string line = "HOLD:" + std::string(stage) + "\n";
  // Announced before waiting, so a test knows when to act; removing the file ends the wait within
  // about 20 ms.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
  struct stat st {};
  while (::stat(path.c_str(), &st) == 0) ::usleep(20000);
}

}  // namespace tamlo::convert
