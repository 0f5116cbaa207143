// merge <out> <in>...: one mboxrd file of every input's messages, in order,
// written under a temporary name beside <out> and renamed when complete. Memory
// stays a few MiB whatever the messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "convert/run_log.h"
#include "json_out.h"
#include "mailbox_file.h"
#include "mbox_scanner.h"
#include "verbs.h"

namespace tamlo {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKeepLimit = 8ull << 20;  // larger messages are read in chunks
constexpr std::size_t kChunk = 1u << 20;

// Appends chunk[0, consume) with '>' before each line that starts "From " (the
// bytes past `consume` are only looked at); `line_start` carries across chunks.
// Lines already quoted stay as they are: undoing mboxrd quoting and doing it again
// changes nothing else.
void append_quoted(std::string& out, std::string_view chunk, std::size_t consume, bool& line_start) {
  std::size_t pos = 0;
  while (pos < consume) {
    if (line_start && chunk.substr(pos, 5) == "From ") out += '>';
    const void* nl = std::memchr(chunk.data() + pos, '\n', consume - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1 : consume;
    out.append(chunk.data() + pos, end - pos);
    line_start = chunk[end - 1] == '\n';
    pos = end;
  }
}

// A line that starts "From " and so needs quoting in the output.
bool has_unquoted_from(std::string_view data) {
  return data.starts_with("From ") || ::memmem(data.data(), data.size(), "\nFrom ", 6) != nullptr;
}

// The output file: small writes gathered, runs of input bytes copied as they are
// in the kernel (copy_file_range) where the file systems allow it.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) {}
  bool put(std::string_view bytes, std::string& error) {
    if (run_to_ > run_from_ && !flush_run(error)) return false;
    buffer_.append(bytes);
    return buffer_.size() < kChunk || flush_buffer(error);
  }
  bool copy(int in, std::uint64_t from, std::uint64_t to, std::string& error) {
    if (in == run_fd_ && from == run_to_ && run_to_ > run_from_) {
      run_to_ = to;
      return true;
    }
    if (!flush(error)) return false;
    run_fd_ = in;
    run_from_ = from;
    run_to_ = to;
    return true;
  }
  bool flush(std::string& error) { return flush_buffer(error) && flush_run(error); }
  bool write_all(std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail_write(n < 0 ? errno : ENOSPC, error);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  static bool fail_write(int e, std::string& error) {
    error = std::string("Cannot write the output file: ") + std::strerror(e);
    return false;
  }
  bool flush_buffer(std::string& error) {
    const bool ok = write_all(buffer_, error);
    buffer_.clear();
    return ok;
  }
  bool flush_run(std::string& error) {
    std::uint64_t from = run_from_;
    const std::uint64_t to = run_to_;
    run_from_ = run_to_ = 0;
    while (from < to && kernel_copy_) {
      loff_t off = static_cast<loff_t>(from);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 1ull << 30));
      ssize_t n = ::copy_file_range(run_fd_, &off, fd_, nullptr, want, 0);
      if (n > 0) {
        from = static_cast<std::uint64_t>(off);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
                    errno == EPERM)) {
        kernel_copy_ = false;  // read and write instead
        break;
      }
      if (n < 0) return fail_write(errno, error);
      return fail_read(error);  // the input ended early: it shrank while read
    }
    std::string chunk;
    while (from < to) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kChunk)));
      ssize_t n = ::pread(run_fd_, chunk.data(), chunk.size(), static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail_read(error);
      if (!write_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)), error)) return false;
      from += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  static bool fail_read(std::string& error) {
    error = "Read error: the input changed while it was merged";
    return false;
  }

  int fd_;
  std::string buffer_;
  int run_fd_ = -1;
  std::uint64_t run_from_ = 0, run_to_ = 0;
  bool kernel_copy_ = true;
};

class TempOutput {
 public:
  ~TempOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  bool open(const fs::path& final_path, std::string& error) {
    fs::path dir = final_path.parent_path();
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
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 || ::rename(temp_.c_str(), final_path.c_str()) != 0) {
      error = "Cannot write the output file: " + final_path.string() + ": " + std::strerror(errno);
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
        append_quoted(quoted, bytes, bytes.size(), line_start);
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
          append_quoted(quoted, chunk, take, line_start);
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
  }
  if (!sink.flush(error)) return fail(error);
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
