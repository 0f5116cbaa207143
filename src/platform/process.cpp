/*
 * Starts child processes with posix_spawn, follows them through pidfds, and moves bytes over their
 * pipes. spawn_process prepares the standard streams, starts the child and gives the parent's pipe
 * ends to a Process, from which the caller takes them for the reading and writing functions below.
 * Process::wait reaps the child and keeps its exit code, while has_exited only looks. System
 * errors become Result failures that carry the errno text.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

#ifndef P_PIDFD
// The kernel's id type for waitid on a pidfd. The calls cast it to idtype_t, so they do not depend
// on the C library's enum having this name.
#define P_PIDFD 3
#endif

namespace platform {

namespace {

// Like a library wrapper, syscall returns -1 and sets errno on failure, which the callers rely on.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

common::Failure errno_failure(int err) { return common::fail(system_error_text(err)); }

// exit(3) gives 3; a child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
uint32_t exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  // Killed or dumped: a signal's end is never a success.
  return 128u + static_cast<uint32_t>(info.si_status);
}

struct Pipe {
  UniqueFd read, write;
};

common::Result<Pipe> make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec in the same step, so a child started by another thread at that moment
  // cannot inherit an end. A stray copy of a write end would keep the reader from seeing end of
  // file.
  if (pipe2(fds, O_CLOEXEC) != 0) return errno_failure(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Sets up one standard stream of the child. `parent_end` receives the program's end of
// a pipe; `keep` the child's end, which must stay open until the spawn.
common::Result<void> plan_stream(posix_spawn_file_actions_t& actions, Stdio how, int target,
                                 UniqueFd& parent_end, UniqueFd& keep) {
  switch (how) {
    case Stdio::Inherit: return {};
    case Stdio::Null: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      // The posix_spawn functions return their error number instead of setting errno, so e is what
      // must be reported.
      if (int e = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0))
        return errno_failure(e);
      return {};
    }
    case Stdio::Pipe: {
      auto p = make_pipe();
      if (!p) return p.failure();
      // Standard input runs the other way from the other two: the parent writes and the child
      // reads.
      if (target == STDIN_FILENO) {
        parent_end = std::move(p->write);
        keep = std::move(p->read);
      } else {
        parent_end = std::move(p->read);
        keep = std::move(p->write);
      }
      // dup2 onto 0/1/2 clears close-on-exec on the copy only.
      if (int e = posix_spawn_file_actions_adddup2(&actions, keep.get(), target))
        return errno_failure(e);
      return {};
    }
  }
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// fd must not be the descriptor already held, since that one is closed first. A negative fd leaves
// the object empty.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// In the C locale ENOENT gives "No such file or directory (os error 2)".
std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// ---- Process ----------------------------------------------------------------------

Process::Process(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      in_(std::move(in)),
      out_(std::move(out)),
      err_(std::move(err)) {}

// Ownership passes to the caller. A child that reads its input to the end keeps waiting until this
// descriptor is closed, even when nothing is to be written.
UniqueFd Process::take_stdin() { return std::move(in_); }
UniqueFd Process::take_stdout() { return std::move(out_); }
UniqueFd Process::take_stderr() { return std::move(err_); }

common::Result<uint32_t> Process::wait() {
  // The lock is held while blocking: one thread reaps the child, and others then get the stored
  // code, where a second waitid would fail with ECHILD. kill and has_exited do not take the lock,
  // so they work while another thread waits here.
  std::lock_guard lock(wait_mutex_);
  if (exit_code_) return *exit_code_;
  siginfo_t info{};
  for (;;) {
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
               WEXITED) == 0)
      break;
    if (errno != EINTR) return errno_failure(errno);
  }
  exit_code_ = exit_code_of(info);
  return *exit_code_;
}

bool Process::has_exited() const {
  siginfo_t info{};
  // WNOWAIT leaves the child to wait(); a reaped child gives ECHILD.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  // With WNOHANG waitid also returns 0 for a child still running, and si_pid is then 0.
  return info.si_pid != 0;
}

// Signals through the pidfd, so a process that later receives the same pid is never hit. It does
// not reap the child; wait() is still needed for that.
common::Result<void> Process::kill(int* error_code) {
  if (sys_pidfd_send_signal(pidfd_.get(), SIGKILL) != 0) {
    const int e = errno;
    if (error_code) *error_code = e;
    return errno_failure(e);
  }
  return {};
}

// ---- Spawning -----------------------------------------------------------------------

common::Result<std::shared_ptr<Process>> spawn_process(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const SpawnOptions& options) {
  // exec cuts an item at its first NUL, which would run the child on other input than
  // the caller gave.
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return errno_failure(EINVAL);
  // The child carries out the file actions in the order they are added, so the closing of
  // descriptors from 3 up must come after the dup2 actions that copy from them.
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) return errno_failure(e);
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return errno_failure(e);
  }
  // Built only once both objects are initialised, as destroying an uninitialised one is undefined;
  // the branch above therefore destroys actions by hand. From here on every return is covered.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // The child_ descriptors must last until posix_spawn has run and close when this function
  // returns. A write end of the child's output left open here would keep its reader from ever
  // seeing end of file.
  UniqueFd in, out, err, child_in, child_out, child_err;
  if (auto r = plan_stream(actions, options.in, STDIN_FILENO, in, child_in); !r) return r.failure();
  if (auto r = plan_stream(actions, options.out, STDOUT_FILENO, out, child_out); !r)
    return r.failure();
  if (auto r = plan_stream(actions, options.err, STDERR_FILENO, err, child_err); !r)
    return r.failure();
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere without close-on-exec do not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  // The program ignores SIGPIPE and worker threads may block signals: the child starts
  // with default dispositions and an empty mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Without these flags posix_spawn ignores both signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> items;
  items.reserve(args.size() + 1);
  items.push_back(program.string());
  items.insert(items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(items.size() + 1);
  // argv points into the strings of items, so items must not be changed or destroyed before the
  // spawn. With no arguments argv is the program path and the closing null.
  for (auto& s : items) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // PATH is not searched: a program name without a slash is taken from the working directory.
  if (int e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ))
    return errno_failure(e);

  // Until it is reaped the child's id cannot be handed on, so the pidfd names this child.
  UniqueFd pidfd(sys_pidfd_open(pid));
  // Process needs the pidfd to wait and to signal, so without one the child is killed and reaped
  // here, leaving neither a running process nor a zombie. errno is saved first because the calls
  // below may overwrite it.
  if (!pidfd.valid()) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return errno_failure(e);
  }
  return std::make_shared<Process>(pid, std::move(pidfd), std::move(in), std::move(out),
                                   std::move(err));
}

// ---- Reading and writing ------------------------------------------------------------

common::Result<std::string> read_to_end(int fd) {
  std::string data;
  char buf[65536];
  // End of file comes only when every write end of a pipe is closed. A failure discards what was
  // read so far.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return errno_failure(errno);
    }
  }
}

common::Result<BothStreams> read_both_to_end(int out_fd, int err_fd) {
  BothStreams result;
  // Both streams are polled together because a child blocks once a pipe is full: reading one to
  // its end first could leave the child stuck on the other and both sides waiting. A negative
  // descriptor stands for an absent stream, whose text stays empty.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 0;
  for (auto& p : fds) open_count += p.fd >= 0;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writers have gone may report
      // POLLHUP alone, and the read returning 0 is what takes it off the list.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_count;
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno_failure(errno);
      }
    }
  }
  return result;
}

bool widen_pipe(int fd, size_t bytes) {
  // The kernel may round the size up, and refuses one above its limit for unprivileged users. On
  // false the pipe keeps its old capacity and still works.
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)) >= 0;
}

common::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    // write may take only part: if 4 of 10 bytes go out, the next round sends the other 6. After a
    // failure some of the data may already be written.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- LineReader ---------------------------------------------------------------------

LineReader::LineReader(UniqueFd fd, size_t buffer_size) : fd_(std::move(fd)), buf_(buffer_size) {}

common::Result<std::optional<std::string>> LineReader::next_line() {
  auto line = next_view();
  if (!line) return line.failure();
  if (!*line) return std::optional<std::string>();
  // The copy lets the line outlive the next call, which a view from next_view does not.
  return std::optional<std::string>(std::string(**line));
}

// The unread bytes are those from begin_ up to end_. The view points into buf_ or long_ and holds
// until the next call; an empty optional means the end, while an empty view is a blank line.
common::Result<std::optional<std::string_view>> LineReader::next_view() {
  long_.clear();
  bool partial = false;
  size_t scanned = begin_;  // no line feed before this
  for (;;) {
    if (scanned < end_) {
      const char* start = buf_.data() + begin_;
      const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
      if (nl) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        begin_ += len + 1;
        std::string_view line(start, len);
        // The pieces are joined before the carriage return is removed, as it may be in the earlier
        // one. With a 4-byte buffer and "abc\r\n", "abc\r" is set aside, the line feed arrives
        // alone with len 0, and the result is "abc".
        if (partial) line = long_.append(start, len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
    }
    if (begin_ == 0 && end_ == buf_.size()) {
      // The buffer holds only part of the line: set aside, the buffer read anew.
      long_.append(buf_.data(), end_);
      partial = true;
      begin_ = end_ = 0;
    } else if (begin_ > 0) {
      // The start of the line moves to the front, with room after it to read on.
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Everything up to end_ has been searched, so the next round looks only at new bytes. This
    // must follow the move above, which changes end_.
    scanned = end_;
    if (eof_) {
      // A last line without a line feed is still returned, as it stands; the call after it finds
      // nothing left and reports the end.
      if (partial || begin_ < end_) {
        const std::string_view rest = long_.append(buf_.data() + begin_, end_ - begin_);
        begin_ = end_;
        return std::optional<std::string_view>(rest);
      }
      return std::optional<std::string_view>();
    }
    // The steps above leave room after end_ in a buffer of at least one byte. A read of zero bytes
    // would return 0 and be taken for end of file.
    const ssize_t n = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      return errno_failure(errno);
    }
  }
}

}  // namespace platform
