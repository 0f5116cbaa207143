#include "stored_message.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tamlo::convert {
namespace {

constexpr std::size_t kBlock = 1u << 20;

// Reads [range) block by block and hands each block on.
bool read_blocks(const StoredRange& range, const std::function<bool(const char*, std::size_t)>& take,
                 std::string& error) {
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::uint64_t done = 0;
  while (done < range.length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(range.length - done, kBlock));
    const ssize_t n = ::pread(range.fd, buffer.get(), want, static_cast<off_t>(range.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n == 0 ? std::string("The mailbox changed while it was read")
                     : std::string("Read error: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<std::uint64_t>(n);
    if (!take(buffer.get(), static_cast<std::size_t>(n))) return false;
  }
  return true;
}

// Rewrites the '>' runs before "From " at line starts as the bytes stream past.
// A line's start is held back only while it may still become such a line, so a
// run of '>' of any length costs no memory.
class Quoter {
 public:
  Quoter(FromQuoting quoting, const BlockSink& sink) : quoting_(quoting), sink_(sink) { out_.reserve(kBlock + 64); }

  bool feed(const char* p, std::size_t n) {
    const char* end = p + n;
    while (p < end) {
      if (in_body_) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* stop = nl ? static_cast<const char*>(nl) + 1 : end;
        if (!put(p, static_cast<std::size_t>(stop - p))) return false;
        p = stop;
        if (nl) start_line();
        continue;
      }
      const char c = *p;
      if (matched_ == 0 && c == '>') {
        ++quotes_;
        ++p;
        continue;
      }
      if (c == kFrom[matched_]) {
        ++p;
        if (++matched_ < kFrom.size()) continue;
        // A From line: its '>' count changes by one, or stays.
        std::uint64_t quotes = quotes_;
        if (quoting_ == FromQuoting::Undo && quotes > 0) --quotes;
        if (quoting_ == FromQuoting::Mboxrd && quotes == 0) ++quotes;
        if (!put_quotes(quotes) || !put(kFrom.data(), kFrom.size())) return false;
        in_body_ = true;
        continue;
      }
      // Not a From line: what was held back goes out as it was, and `c` is body text.
      if (!release()) return false;
      in_body_ = true;
    }
    return true;
  }

  bool finish() {
    if (!in_body_ && !release()) return false;
    if (out_.empty()) return true;
    const bool ok = sink_(out_);
    out_.clear();
    return ok;
  }

  char last() const { return last_; }

 private:
  static constexpr std::string_view kFrom = "From ";

  void start_line() {
    in_body_ = false;
    quotes_ = 0;
    matched_ = 0;
  }
  bool release() {
    if (!put_quotes(quotes_) || !put(kFrom.data(), matched_)) return false;
    quotes_ = 0;
    matched_ = 0;
    return true;
  }
  bool put_quotes(std::uint64_t count) {
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock));
      if (out_.size() + n > kBlock && !drain()) return false;
      out_.append(n, '>');
      last_ = '>';
      count -= n;
    }
    return true;
  }
  bool put(const char* p, std::size_t n) {
    if (n == 0) return true;
    if (out_.size() + n > kBlock && !drain()) return false;
    if (n >= kBlock) {
      last_ = p[n - 1];
      return sink_(std::string_view(p, n));
    }
    out_.append(p, n);
    last_ = p[n - 1];
    return true;
  }
  bool drain() {
    if (out_.empty()) return true;
    const bool ok = sink_(out_);
    out_.clear();
    return ok;
  }

  FromQuoting quoting_;
  const BlockSink& sink_;
  std::string out_;
  bool in_body_ = false;  // past the part of the line that decides
  std::uint64_t quotes_ = 0;
  std::size_t matched_ = 0;  // bytes of "From " matched after the '>' run
  char last_ = 0;
};

}  // namespace

bool copy_stored(const StoredRange& range, FromQuoting quoting, const BlockSink& sink, std::string& error) {
  Quoter quoter(quoting, sink);
  if (!read_blocks(range, [&](const char* p, std::size_t n) { return quoter.feed(p, n); }, error)) return false;
  return quoter.finish();
}

bool stored_copy_size(const StoredRange& range, FromQuoting quoting, std::uint64_t& size, std::string& error) {
  std::uint64_t total = 0;
  const bool ok = copy_stored(
      range, quoting,
      [&](std::string_view block) {
        total += block.size();
        return true;
      },
      error);
  size = total;
  return ok;
}

bool read_stored_header(const StoredRange& range, std::size_t limit, std::string& header, std::string& error) {
  header.clear();
  const std::uint64_t cap = std::min<std::uint64_t>(range.length, limit);
  std::size_t scanned = 0;  // bytes of `header` known to hold no complete blank line
  bool at_line_start = true;
  while (header.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - header.size(), 64u << 10));
    const std::size_t have = header.size();
    header.resize(have + want);
    const ssize_t n = ::pread(range.fd, header.data() + have, want, static_cast<off_t>(range.offset + have));
    if (n < 0 && errno == EINTR) {
      header.resize(have);
      continue;
    }
    if (n <= 0) {
      header.resize(have);
      error = n == 0 ? std::string("The mailbox changed while it was read")
                     : std::string("Read error: ") + std::strerror(errno);
      return false;
    }
    header.resize(have + static_cast<std::size_t>(n));
    // A blank line ("\n" or "\r\n" alone) ends the header.
    for (; scanned < header.size(); ++scanned) {
      const char c = header[scanned];
      if (at_line_start && (c == '\n' || (c == '\r' && scanned + 1 < header.size() && header[scanned + 1] == '\n'))) {
        header.resize(scanned + (c == '\n' ? 1 : 2));
        return true;
      }
      if (at_line_start && c == '\r' && scanned + 1 == header.size()) break;  // its '\n' comes next
      at_line_start = c == '\n';
    }
  }
  // No blank line within the limit: whole lines only.
  if (header.size() < range.length) {
    const std::size_t nl = header.rfind('\n');
    header.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return true;
}

}  // namespace tamlo::convert
