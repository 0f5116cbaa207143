// merge <out> <in>...: one mboxrd file of every input's messages, in order,
// written under a temporary name beside <out> and renamed when complete. Memory
// stays a few MiB whatever the messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/atomic_file.h"
#include "base/fd_write.h"
#include "convert/run_log.h"
#include "json_out.h"
#include "mail/from_quoting.h"
#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"
#include "verbs/verbs.h"

namespace tamlo {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKeepLimit = 8ull << 20;  // larger messages are read in chunks
constexpr std::size_t kChunk = 1u << 20;
constexpr std::uint64_t kRunPiece = 16u << 20;  // a run of copied bytes handed on at once

// A line that starts "From " and so needs quoting in the output.
bool has_unquoted_from(std::string_view data) {
  return data.starts_with("From ") || ::memmem(data.data(), data.size(), "\nFrom ", 6) != nullptr;
}

// Writes to the output file on a thread of its own, in the order given, so that
// reading and checking the input goes on meanwhile: gathered bytes are written,
// runs of input bytes copied in the kernel (copy_file_range, or splice between
// file systems) where the files allow it, read and written otherwise. What waits
// is bounded: the caller blocks while more than kQueueLimit bytes are gathered.
class OutputWriter {
 public:
  explicit OutputWriter(int fd) : fd_(fd), worker_([this] { work(); }) {}
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  ~OutputWriter() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();  // left only when the merge failed
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
    for (int p : pipe_)
      if (p >= 0) ::close(p);
  }
  bool write(std::string bytes, std::string& error) { return submit(Op{std::move(bytes), -1, 0, 0}, error); }
  bool copy(int in, std::uint64_t from, std::uint64_t to, std::string& error) {
    return submit(Op{{}, in, from, to}, error);
  }
  // Waits until everything given is in the file.
  bool finish(std::string& error) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || (queue_.empty() && !busy_); });
    if (failed_) error = error_;
    return !failed_;
  }

 private:
  static constexpr std::size_t kQueueLimit = 16 * kChunk;
  struct Op {
    std::string bytes;
    int in;
    std::uint64_t from, to;
  };

  bool submit(Op op, std::string& error) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || queued_bytes_ < kQueueLimit; });
    if (failed_) {
      error = error_;
      return false;
    }
    queued_bytes_ += op.bytes.size();
    queue_.push_back(std::move(op));
    changed_.notify_all();
    return true;
  }
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Op op = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      std::string error;
      const bool ok = op.in < 0 ? write_all(op.bytes, error) : copy_run(op.in, op.from, op.to, error);
      lock.lock();
      busy_ = false;
      queued_bytes_ -= op.bytes.size();
      if (!ok && !failed_) {
        failed_ = true;
        error_ = error;
      }
      if (failed_) queue_.clear();
      changed_.notify_all();
    }
  }

  bool write_all(std::string_view bytes, std::string& error) {
    const int e = write_fully(fd_, bytes);
    return e == 0 || fail_write(e, error);
  }
  static bool fail_write(int e, std::string& error) {
    error = std::string("Cannot write the output file: ") + std::strerror(e);
    return false;
  }
  static bool fail_read(std::string& error) {
    error = "Read error: the input changed while it was merged";
    return false;
  }
  bool copy_run(int in, std::uint64_t from, std::uint64_t to, std::string& error) {
    while (from < to && kernel_copy_) {
      loff_t off = static_cast<loff_t>(from);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 1ull << 30));
      ssize_t n = ::copy_file_range(in, &off, fd_, nullptr, want, 0);
      if (n > 0) {
        from = static_cast<std::uint64_t>(off);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
                    errno == EPERM)) {
        kernel_copy_ = false;
        break;
      }
      if (n < 0) return fail_write(errno, error);
      return fail_read(error);  // the input ended early: it shrank while read
    }
    if (from < to && splice_ok_ && !splice_run(in, from, to, error)) return false;
    std::string chunk;
    while (from < to) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kChunk)));
      ssize_t n = ::pread(in, chunk.data(), chunk.size(), static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail_read(error);
      if (!write_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)), error)) return false;
      from += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  // Between file systems copy_file_range refuses; splice through a pipe still moves
  // the input's pages without a pass through this process. Leaves `from` where it
  // stopped, with splice_ok_ cleared when the files do not allow it.
  bool splice_run(int in, std::uint64_t& from, std::uint64_t to, std::string& error) {
    if (pipe_[0] < 0) {
      if (::pipe2(pipe_, O_CLOEXEC) != 0) {
        splice_ok_ = false;
        return true;
      }
      ::fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
      const int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
      pipe_size_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
    }
    while (from < to) {
      loff_t off = static_cast<loff_t>(from);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, pipe_size_));
      ssize_t n = ::splice(in, &off, pipe_[1], nullptr, want, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
        splice_ok_ = false;
        return true;
      }
      if (n < 0) return fail_write(errno, error);
      if (n == 0) return fail_read(error);
      from = static_cast<std::uint64_t>(off);
      if (!drain_pipe(static_cast<std::size_t>(n), error)) return false;
    }
    return true;
  }
  // Moves `left` bytes from the pipe to the output, by splice or, where the output
  // refuses it, by read and write.
  bool drain_pipe(std::size_t left, std::string& error) {
    while (left > 0 && splice_ok_) {
      ssize_t n = ::splice(pipe_[0], nullptr, fd_, nullptr, left, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        splice_ok_ = false;
        break;
      }
      if (n <= 0) return fail_write(n < 0 ? errno : ENOSPC, error);
      left -= static_cast<std::size_t>(n);
    }
    std::string bytes;
    while (left > 0) {
      bytes.resize(left);
      ssize_t n = ::read(pipe_[0], bytes.data(), left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail_read(error);
      if (!write_all(std::string_view(bytes.data(), static_cast<std::size_t>(n)), error)) return false;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const int fd_;
  // Used by the worker alone.
  bool kernel_copy_ = true;
  bool splice_ok_ = true;
  int pipe_[2] = {-1, -1};
  std::size_t pipe_size_ = 0;
  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Op> queue_;
  std::size_t queued_bytes_ = 0;
  bool busy_ = false, failed_ = false, closing_ = false;
  std::string error_;
  std::thread worker_;  // last: starts once the rest is made
};

// The output as the merge makes it: small writes gathered into blocks, adjacent
// runs of one input joined into copies of up to kRunPiece bytes.
class Sink {
 public:
  explicit Sink(int fd) : writer_(fd) {}
  bool put(std::string_view bytes, std::string& error) {
    if (run_to_ > run_from_ && !flush_run(error)) return false;
    buffer_.append(bytes);
    return buffer_.size() < kChunk || flush_buffer(error);
  }
  bool copy(int in, std::uint64_t from, std::uint64_t to, std::string& error) {
    if (in == run_fd_ && from == run_to_ && run_to_ > run_from_) {
      run_to_ = to;
      // Handed on in pieces, so that the copy goes on while the rest is read.
      return run_to_ - run_from_ < kRunPiece || flush_run(error);
    }
    if (!flush_buffer(error) || !flush_run(error)) return false;
    run_fd_ = in;
    run_from_ = from;
    run_to_ = to;
    return true;
  }
  bool flush(std::string& error) { return flush_buffer(error) && flush_run(error) && writer_.finish(error); }

 private:
  bool flush_buffer(std::string& error) {
    if (buffer_.empty()) return true;
    std::string full;
    full.swap(buffer_);
    return writer_.write(std::move(full), error);
  }
  bool flush_run(std::string& error) {
    const std::uint64_t from = run_from_, to = run_to_;
    run_from_ = run_to_ = 0;
    return from >= to || writer_.copy(run_fd_, from, to, error);
  }

  OutputWriter writer_;
  std::string buffer_;
  int run_fd_ = -1;
  std::uint64_t run_from_ = 0, run_to_ = 0;
};

// The merged file is written as an unnamed file in the output's folder and
// linked under its name once whole, so a killed merge leaves nothing behind; on
// file systems without unnamed files, a hidden temporary name removed on any
// failure. The output's name is never taken from an existing file.
class TempOutput {
 public:
  ~TempOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  bool open(const fs::path& final_path, std::string& error) {
    fs::path dir = final_path.parent_path();
    if (dir.empty()) dir = ".";
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd_ >= 0) return true;
    for (int n = 0; n < 1000; ++n) {
      temp_ = dir / ("." + final_path.filename().string() + "." + std::to_string(::getpid()) +
                     (n ? "." + std::to_string(n) : "") + ".part");
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
      error = "Cannot write the output file: " + final_path.string() + ": " + std::strerror(errno);
      temp_.clear();
      return false;
    }
    return true;
  }
  int fd() const { return fd_; }
  bool commit(const fs::path& final_path, std::string& error) {
    int rc = 0, e = 0;
    if (temp_.empty()) {
      // Linking never replaces a file.
      bool by_proc = false;
      rc = link_unnamed(fd_, AT_FDCWD, final_path.c_str(), by_proc);
      e = errno;
    }
    if (::close(fd_) != 0 && rc == 0) {
      rc = -1;
      e = errno;
    }
    fd_ = -1;
    if (rc == 0 && !temp_.empty()) {
      rc = rename_no_replace(AT_FDCWD, temp_.c_str(), final_path.c_str());
      if (rc != 0 && errno == ENOTSUP) rc = rename_onto_placeholder(AT_FDCWD, temp_.c_str(), final_path.c_str());
      e = errno;
    }
    if (rc != 0) {
      error = "Cannot write the output file: " + final_path.string() + ": " + std::strerror(e);
      return false;
    }
    temp_.clear();
    return true;
  }

 private:
  int fd_ = -1;
  fs::path temp_;
};

}  // namespace

int run_merge(const Args& args) {
  convert::RunLog log("merge");
  if (args.empty()) return fail("Usage: merge <output file> <input file>...");
  if (args.size() == 1) return fail("No input files to merge");
  const fs::path out_path = args[0];
  log.line("merge into " + args[0] + " from " + std::to_string(args.size() - 1) + " files");

  struct stat out_st {};
  const bool out_exists = ::stat(out_path.c_str(), &out_st) == 0;
  std::error_code ec;
  const fs::path out_abs = fs::weakly_canonical(fs::absolute(out_path, ec), ec);
  std::vector<MailboxFile> inputs(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string error;
    if (!inputs[i - 1].open(args[i], error)) return fail(error);
    struct stat st {};
    ::fstat(inputs[i - 1].fd(), &st);
    std::error_code e2;
    if ((out_exists && st.st_dev == out_st.st_dev && st.st_ino == out_st.st_ino) ||
        fs::weakly_canonical(fs::absolute(args[i], e2), e2) == out_abs)
      return fail("The output file is one of the inputs: " + args[i]);
  }

  if (out_exists) return fail("The output file exists already: " + out_path.string());
  std::string error;
  TempOutput out;
  if (!out.open(out_path, error)) return fail(error);
  Sink sink(out.fd());
  std::int64_t count = 0;
  std::string chunk, quoted;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int in = inputs[i].fd();
    MboxScanner scanner(in, inputs[i].size(), true, kKeepLimit);
    MboxKind kind = scanner.start();
    if (kind == MboxKind::NotMbox) return fail("Not an MBOX file: " + args[i + 1]);
    if (kind == MboxKind::Empty) continue;
    // A message whose stored bytes are what the output holds (a From_ line ending in
    // LF, no line to quote) is copied as it is; its separator is known only once the
    // next message starts, so it waits until then.
    std::optional<MessageSpan> waiting;
    bool waiting_ends_in_lf = true;
    auto settle = [&](std::uint64_t next_offset) {
      const MessageSpan w = *waiting;
      waiting.reset();
      const std::uint64_t data_end = w.data_offset + w.data_length;
      if (!sink.copy(in, w.offset, data_end, error)) return false;
      if (!waiting_ends_in_lf && !sink.put("\n", error)) return false;
      // One LF between the message and the next From_ line: the separator the output needs.
      if (waiting_ends_in_lf && next_offset == data_end + 1) return sink.copy(in, data_end, next_offset, error);
      return sink.put("\n", error);
    };
    MessageSpan span;
    std::string_view bytes;
    while (scanner.next(span, &bytes)) {
      if (waiting && !settle(span.offset)) return fail(error);
      ++count;
      const bool kept = !scanner.bytes_dropped();
      std::string_view from_line = kept ? scanner.kept_from_line() : std::string_view();
      std::string read_line;
      if (!kept && span.data_offset > span.offset) {
        read_line.resize(static_cast<std::size_t>(span.data_offset - span.offset));
        ssize_t n = ::pread(in, read_line.data(), read_line.size(), static_cast<off_t>(span.offset));
        read_line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        from_line = read_line;
      }
      const bool lf_from_line = from_line.ends_with('\n') && !from_line.ends_with("\r\n");
      if (kept && lf_from_line && !has_unquoted_from(bytes)) {
        waiting = span;
        waiting_ends_in_lf = bytes.empty() || bytes.back() == '\n';
        continue;
      }
      // Written anew: the From_ line (made when the mailbox had none) ended in LF,
      // lines that start "From " quoted, a last line end and the blank separator.
      std::string_view line = from_line;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      quoted.assign(line.empty() && span.data_offset == span.offset ? "From MAILER-DAEMON Thu Jan  1 00:00:00 1970"
                                                                    : std::string(line));
      quoted += '\n';
      bool line_start = true;
      char last = '\n';
      if (kept) {
        mail::append_requoted(quoted, bytes, bytes.size(), line_start);
        if (!bytes.empty()) last = bytes.back();
      } else {
        // Too large to hold: read in chunks, each with a few bytes of the next to look at.
        const std::uint64_t end = span.data_offset + span.data_length;
        for (std::uint64_t at = span.data_offset; at < end;) {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kChunk));
          const std::size_t look = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kChunk + 4));
          chunk.resize(look);
          ssize_t n = ::pread(in, chunk.data(), look, static_cast<off_t>(at));
          if (n < static_cast<ssize_t>(look)) return fail("Read error: " + args[i + 1]);
          mail::append_requoted(quoted, chunk, take, line_start);
          last = chunk[take - 1];
          at += take;
          if (!sink.put(quoted, error)) return fail(error);
          quoted.clear();
        }
      }
      if (last != '\n') quoted += '\n';
      quoted += '\n';
      if (!sink.put(quoted, error)) return fail(error);
    }
    if (!scanner.error().empty()) return fail(scanner.error() + ": " + args[i + 1]);
    if (waiting && !settle(inputs[i].size())) return fail(error);
    convert::test_hold("merged-input");
  }
  if (!sink.flush(error)) return fail(error);
  // An input cut, grown or replaced under the merge: what was merged is not that mailbox.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].changed()) return fail("The mailbox changed while it was merged: " + args[i + 1]);
  if (!out.commit(out_path, error)) return fail(error);
  log.line("merged " + std::to_string(count) + " messages");
  std::string reply;
  JsonBuilder j(reply);
  j.begin_object()
      .key("MergedFile").value(out_path.string())
      .key("Message").value("Successfully merged MBOX files")
      .key("Success").value(true)
      .key("TotalMessages").value(count)
      .end_object();
  stdout_sink().write_line(reply);
  return 0;
}

}  // namespace tamlo
