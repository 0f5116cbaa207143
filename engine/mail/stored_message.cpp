/*
 * Reads a byte range of an open mailbox file with pread, so the descriptor's own position is
 * neither used nor moved. Copying passes blocks through a FromQuoter to the caller's sink, and
 * sizing is that same copy into a sink that only counts. The header reader works apart from both,
 * growing a string until a blank line, the limit or the range's end.
 */
#include "mail/stored_message.h"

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
    // A stop asked for by `take` also returns false but leaves `error` untouched, unlike a failed
    // read.
    if (!take(buffer.get(), static_cast<std::size_t>(n))) return false;
  }
  return true;
}

}  // namespace

bool copy_stored(const StoredRange& range, FromQuoting quoting, const BlockSink& sink, std::string& error) {
  mail::FromQuoter quoter(quoting, sink, kBlock);
  if (!read_blocks(range, [&](const char* p, std::size_t n) { return quoter.feed(p, n); }, error)) return false;
  return quoter.finish();
}

// Costs a full read of the range. On failure `size` holds just the bytes counted so far.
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
      // header.size() is also the offset of the next read, so the unfilled tail must go before
      // retrying.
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
      // The blank line stays in the result: in "A: b\r\n\r\nHi" the match is at index 6 and 8
      // bytes are kept.
      if (at_line_start && (c == '\n' || (c == '\r' && scanned + 1 < header.size() && header[scanned + 1] == '\n'))) {
        header.resize(scanned + (c == '\n' ? 1 : 2));
        return true;
      }
      // `scanned` stays on this '\r' and at_line_start stays true, so the next read tests the pair
      // again.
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
