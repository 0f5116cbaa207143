// Child processes: start with posix_spawn, wait and kill through a pidfd held from the
// start, so a process id that the system has handed on is never hit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

// An owned file descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value.
std::string system_error_text(int err);

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe to this program
  Inherit,  // this program's own stream
};

struct SpawnOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

// One started child. Thread-safe: one thread may wait while another kills.
class Process {
 public:
  Process(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // The program's ends of the piped streams; each can be taken once (then invalid).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Waits for the child to end and reaps it. The exit status, or 128 + the signal number
  // when a signal ended it (never 0). Later calls give the same code again.
  common::Result<uint32_t> wait();

  // True when the child has ended (reaped or not), without waiting.
  bool has_exited() const;

  // Sends SIGKILL through the pidfd. Fails with ESRCH's text once the child is reaped;
  // `error_code` receives the errno value of a failure.
  common::Result<void> kill(int* error_code = nullptr);

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  std::mutex wait_mutex_;
  std::optional<uint32_t> exit_code_;
};

// Starts `program` with `args` as separate items (no shell), the inherited environment
// and working folder. Every descriptor the program opens here is close-on-exec, and the
// child gets no descriptor beyond its three standard streams. An argument holding a NUL
// byte cannot reach the child whole and is refused (EINVAL).
common::Result<std::shared_ptr<Process>> spawn_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const SpawnOptions& options = {});

// Reads `fd` to end of stream.
common::Result<std::string> read_to_end(int fd);

// Reads two streams concurrently, each to its end, so neither writer blocks on a full
// pipe while the other is read.
struct BothStreams {
  std::string out, err;
};
common::Result<BothStreams> read_both_to_end(int out_fd, int err_fd);

// Asks for a pipe buffer of `bytes` on either end of a pipe, so a fast writer runs ahead
// of its reader instead of taking turns with it; false when the system refuses (the pipe
// then keeps its size).
bool widen_pipe(int fd, size_t bytes);

// Writes all of `data` to `fd`.
common::Result<void> write_all(int fd, std::string_view data);

// Reads lines from a stream through a fixed buffer. A line ends at '\n'; that byte and
// one '\r' right before it are not part of the line. The last line may end at end of
// stream. Lines have no length limit. Bytes are given as read, valid UTF-8 or not.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd, size_t buffer_size = 8192);

  // The next line; nothing at end of stream. Fails with the system's text on a read error.
  common::Result<std::optional<std::string>> next_line();
  // The same as a view, valid until the next call: a line that lies whole in the buffer
  // is not copied.
  common::Result<std::optional<std::string_view>> next_view();

 private:
  UniqueFd fd_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  std::string long_;  // a line longer than the buffer, as far as it has come
};

}  // namespace platform
