/*
 * Starts the engine executable as a child process, captures its standard output and error through
 * pipes, and supplies the files and encoded text that tests feed it. One path runs the engine to
 * completion: a single poll loop writes its input, collects both outputs and samples its memory,
 * then reaps it. The other keeps a live child whose error stream is read line by line until a
 * wanted line appears, while standard output stays in the pipe until drained or asked for. Both
 * depend on reading the pipes to their ends before waiting for exit. A last helper runs the
 * mailbox scanner in-process and compares two record makers.
 */
#include "engine_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"
#include "mail/summary_pool.h"

extern char** environ;

namespace engine_test {
namespace {

// A final newline ends a line and does not start another: "a\nb" and "a\nb\n" both give two lines,
// "\n" gives one empty line, and empty text gives none.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(pos));
      break;
    }
    lines.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Peak resident size as the kernel reports it. std::stol skips the padding after the label and
// stops at the unit. Gives 0 when the process has no such line, for instance once it has exited,
// so callers must keep a maximum.
long vm_hwm_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

std::vector<std::string> EngineRun::out_lines() const { return split_lines(out); }
std::vector<std::string> EngineRun::err_lines() const { return split_lines(err); }

// Only the last line of output is parsed. With exceptions turned off, both no output and malformed
// JSON come back as a discarded value, which callers can test for with is_discarded().
nlohmann::json EngineRun::reply() const {
  auto lines = out_lines();
  if (lines.empty()) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(lines.back(), nullptr, false);
}

std::filesystem::path engine_path() { return std::filesystem::path(RADEVODAD_BIN_DIR) / "tamloEngine.exe"; }

EngineRun run_engine(const std::vector<std::string>& args, const std::string& stdin_text) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 0, 1 and 2
  // survive. Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string exe = engine_path().string();
  std::vector<char*> argv;
  argv.push_back(exe.data());
  // argv needs mutable char pointers, so they point into this copy, which must stay unmodified
  // until the spawn call returns.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, or its own open write ends would keep the reads below
  // from ever reaching end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));

  EngineRun run;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Closing at once gives the child an immediate end of input.
  if (stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could stall here while the child stalls on a full output
    // pipe; non-blocking writes take what fits and return to the loop.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int n = 0;
    int map[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        map[n++] = i;
      }
    }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      map[n++] = 2;
    }
    // The figure is gone once the child exits, so it is sampled on every pass; the 100 ms poll
    // timeout keeps sampling going while the child is silent.
    run.peak_rss_kb = std::max(run.peak_rss_kb, vm_hwm_kb(pid));
    if (poll(p, static_cast<nfds_t>(n), 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      int i = map[k];
      if (i == 2) {
        ssize_t w = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Any error but a full pipe abandons the rest of the input, by counting it as written so
        // that the close below runs.
        if (w < 0 && errno != EAGAIN) written = stdin_text.size();
        if (written >= stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  // Reached with input left over if the child closed both outputs early; closing lets a child
  // still reading finish before the wait.
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TempDir::TempDir() {
  // Process id plus counter keeps names distinct across concurrent test processes and within one;
  // leftovers under a reused id are removed first.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("engine_exe_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Looks argv[0] up in PATH and shares the caller's standard streams. args must hold at least the
// program name. -1 means either a failed spawn or death by signal.
int run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::string in_charset(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  // Four output bytes per input byte, plus 16 for escape sequences; the unused tail is cut off at
  // the end.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size(), out_left = out.size();
  char* dst = out.data();
  EXPECT_NE(iconv(cd, &in, &in_left, &dst, &out_left), static_cast<std::size_t>(-1)) << charset;
  // A null input flushes the converter, writing the sequence that returns a stateful charset such
  // as ISO-2022-JP to its initial state.
  iconv(cd, nullptr, nullptr, &dst, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// Quoted-printable encoder. Spaces and tabs are escaped too, so none can trail a line. With 70
// columns used, "=3D" would make 73, so a soft break comes first; lines stay within 73 characters
// including the "=", under the format's limit of 76.
std::string qp_of(const std::string& bytes) {
  std::string out;
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    char piece[4];
    if (c == '\n') {
      out += '\n';
      column = 0;
      continue;
    }
    if (c >= 33 && c <= 126 && c != '=') std::snprintf(piece, sizeof piece, "%c", c);
    else std::snprintf(piece, sizeof piece, "=%02X", c);
    if (column + std::strlen(piece) > 72) {
      out += "=\n";
      column = 0;
    }
    out += piece;
    column += std::strlen(piece);
  }
  return out + "\n";
}

LiveEngine::LiveEngine(const std::vector<std::string>& args, const std::string& shell_prefix) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> all;
  std::string exe = engine_path().string();
  if (shell_prefix.empty()) {
    all.push_back(exe);
  } else {
    // bash takes the engine path as $0 and the arguments as "$@", so they need no quoting. exec
    // replaces the shell, so pid_ is the engine itself and signals reach it directly.
    all = {"/bin/bash", "-c", shell_prefix + " exec \"$0\" \"$@\"", exe};
  }
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  pid_ = pid;
}

LiveEngine::~LiveEngine() {
  if (pid_ > 0) kill9();
  close(out_);
  close(err_);
}

// With at_least 100 and below 200, a count of 50 keeps waiting, 150 succeeds and 200 fails at
// once. When paused is set the bounds are ignored and only the ":Paused" ending counts.
bool LiveEngine::wait_progress(long at_least, long below, bool paused) {
  return wait_for([&](const std::string& line) {
    if (line.rfind("PROGRESS:", 0) != 0) return 0;
    long done = std::stol(line.substr(9));
    if (paused ? line.ends_with(":Paused") : (done >= at_least && done < below)) return 1;
    return !paused && done >= below ? -1 : 0;  // past the window already
  });
}

bool LiveEngine::wait_line(const std::string& line) {
  return wait_for([&](const std::string& l) { return l == line ? 1 : 0; });
}

// match returns positive to succeed, negative to give up, 0 to go on. scan_ moves past each line
// examined, so a later wait never sees it again, and an unfinished line stays buffered until its
// newline arrives. End of stream or 120 seconds also gives false.
bool LiveEngine::wait_for(const std::function<int(const std::string&)>& match) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t nl;
    while ((nl = err_text_.find('\n', scan_)) != std::string::npos) {
      std::string line = err_text_.substr(scan_, nl - scan_);
      scan_ = nl + 1;
      if (const int m = match(line); m != 0) return m > 0;
    }
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      err_text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  return false;
}

void LiveEngine::kill9() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  wait();
}

void LiveEngine::drain() {
  // Both streams to their ends: an engine blocked on a full pipe never exits.
  std::string* texts[] = {&out_text_, &err_text_};
  int fds[] = {out_, err_};
  bool open[] = {out_ >= 0, err_ >= 0};
  while (open[0] || open[1]) {
    // poll ignores negative descriptors, so a finished stream keeps its slot without waking the
    // loop.
    pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) texts[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) open[i] = false;
    }
  }
}

int LiveEngine::wait() {
  int status = 0;
  // Draining must come before waitpid; what it collects remains available through out() and
  // err_text_.
  if (pid_ > 0) drain();
  if (pid_ > 0) waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LiveEngine::running() {
  int status = 0;
  return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

// Hands over what drain() stored, then reads to end of file, so it blocks while the engine still
// holds its output open. Text is given out once; a later call returns only what is new.
std::string LiveEngine::out() {
  std::string s = std::move(out_text_);
  out_text_.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Each message goes through both makers and the resulting text must match byte for byte; the
// records returned come from the second. A file not recognised as a mailbox yields an empty list.
std::vector<nlohmann::json> records_both_ways(const std::filesystem::path& box) {
  std::string error;
  tamlo::MailboxFile file;
  EXPECT_TRUE(file.open(box.string(), error)) << error;
  tamlo::MboxScanner scanner(file.fd(), file.size(), true);
  std::vector<nlohmann::json> out;
  if (scanner.start() != tamlo::MboxKind::Mailbox) return out;
  tamlo::RecordMaker quick(true), full(false);
  tamlo::MessageSpan span;
  std::string_view bytes;
  while (scanner.next(span, &bytes)) {
    std::string a, b;
    quick.make("root", span, bytes, a);
    full.make("root", span, bytes, b);
    EXPECT_EQ(a, b) << "read directly and through GMime differ for\n" << bytes.substr(0, 2000);
    out.push_back(nlohmann::json::parse(b));
  }
  return out;
}

}  // namespace engine_test
