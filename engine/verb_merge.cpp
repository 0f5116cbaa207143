// merge <out> <in>...: one mboxrd file of every input's messages, in order,
// written under a temporary name beside <out> and renamed when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "convert/message_view.h"
#include "convert/run_log.h"
#include "json_out.h"
#include "mailbox_file.h"
#include "mbox_scanner.h"
#include "verbs.h"

namespace tamlo {
namespace {

namespace fs = std::filesystem;

void append_escaped(std::string& out, std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t nl = raw.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(pos, end - pos);
    std::size_t k = line.find_first_not_of('>');
    if (k != std::string_view::npos && line.substr(k).starts_with("From ")) out += '>';
    out.append(line);
    pos = end;
  }
}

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
  bool write(std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = std::string("Cannot write the output file: ") + std::strerror(n < 0 ? errno : ENOSPC);
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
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
  std::int64_t count = 0;
  std::string unescaped, block;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    MboxScanner scanner(inputs[i].fd(), inputs[i].size(), true);
    MboxKind kind = scanner.start();
    if (kind == MboxKind::NotMbox) return fail("Not an MBOX file: " + args[i + 1]);
    if (kind == MboxKind::Empty) continue;
    MessageSpan span;
    std::string_view bytes;
    while (scanner.next(span, &bytes)) {
      block.clear();
      if (span.data_offset > span.offset) {
        std::string line(static_cast<std::size_t>(span.data_offset - span.offset), '\0');
        ssize_t n = ::pread(inputs[i].fd(), line.data(), line.size(), static_cast<off_t>(span.offset));
        line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        block = line;
      } else {
        block = "From MAILER-DAEMON Thu Jan  1 00:00:00 1970";
      }
      block += '\n';
      std::string_view raw = convert::unescape_exact(bytes, unescaped);
      append_escaped(block, raw);
      if (!raw.empty() && raw.back() != '\n') block += '\n';
      block += '\n';
      if (!out.write(block, error)) return fail(error);
      ++count;
    }
    if (!scanner.error().empty()) return fail(scanner.error() + ": " + args[i + 1]);
  }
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
