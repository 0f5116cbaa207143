#include "mail/mbox_scanner.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tamlo {
namespace {

constexpr std::size_t kChunk = 1 << 20;         // bytes per read
// Bytes the boundary search wants ahead of it. Small, so that the buffer is refilled
// only when nearly used up: what is left of it moves to its front before each read.
constexpr std::size_t kLookahead = 64 << 10;
constexpr std::size_t kMaxFromLine = 1000;      // longer lines are never From_ lines
constexpr std::size_t kMaxHeaderBlock = 1 << 20;  // Content-Length is looked for up to here
constexpr std::uint64_t kKeepNothing = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// The three letters of `p` as one lower-case number, or 0 when one is not a letter.
std::uint32_t lower3(const char* p) {
  if (!is_alpha(p[0]) || !is_alpha(p[1]) || !is_alpha(p[2])) return 0;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0] | 0x20)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1] | 0x20)) << 8 |
         static_cast<unsigned char>(p[2] | 0x20);
}

constexpr std::uint32_t word3(const char (&m)[4]) {
  return static_cast<std::uint32_t>(m[0]) << 16 | static_cast<std::uint32_t>(m[1]) << 8 | static_cast<std::uint32_t>(m[2]);
}

// A month's name or its first three letters and up to six more letters ("Jan", "January").
bool is_month(const char* t, std::size_t n) {
  if (n < 3 || n > 9) return false;
  for (std::size_t i = 3; i < n; ++i)
    if (!is_alpha(t[i])) return false;
  switch (lower3(t)) {
    case word3("jan"): case word3("feb"): case word3("mar"): case word3("apr"):
    case word3("may"): case word3("jun"): case word3("jul"): case word3("aug"):
    case word3("sep"): case word3("oct"): case word3("nov"): case word3("dec"):
      return true;
    default:
      return false;
  }
}

bool is_time(const char* t, std::size_t n) {
  // h:mm, hh:mm, hh:mm:ss (anything may follow the minutes)
  std::size_t colon = n > 0 && t[0] == ':' ? 0 : n > 1 && t[1] == ':' ? 1 : n > 2 && t[2] == ':' ? 2 : 0;
  if (colon == 0 || n < colon + 3 || !is_digit(t[colon + 1]) || !is_digit(t[colon + 2])) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_digit(t[i])) return false;
  return true;
}

bool is_year(const char* t, std::size_t n) {
  return n == 4 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]);
}

bool is_day(const char* t, std::size_t n) {
  return (n == 1 || n == 2) && is_digit(t[0]) && (n == 1 || is_digit(t[1]));
}

// The bytes that separate the tokens of a From_ line.
constexpr std::array<bool, 256> kTokenBreak = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t[','] = t['\r'] = true;
  return t;
}();

bool is_token_break(char c) { return kTokenBreak[static_cast<unsigned char>(c)]; }

// The first line feed in [p, end), or null. Header and From_ lines are short: inline,
// this beats a library call per line.
const char* find_line_feed(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; ++p)
    if (*p == '\n') return p;
  return nullptr;
}

// Case-insensitive ASCII prefix test; `lower` is in lower case.
bool starts_with_ci(const char* p, std::size_t n, std::string_view lower) {
  if (n < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = p[i];
    if (c != lower[i] && !(is_alpha(c) && (c | 0x20) == lower[i])) return false;
  }
  return true;
}

// First header-field line, "Name: value", or in the obsolete form with blanks before
// the colon ("Subject :").
bool is_header_field(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && i < 128 && p[i] > ' ' && p[i] < 127 && p[i] != ':') ++i;
  if (i == 0) return false;
  std::size_t k = i;
  while (k < n && k < 160 && (p[k] == ' ' || p[k] == '\t')) ++k;
  return k < n && p[k] == ':';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

bool is_from_line(std::string_view line) {
  if (!line.starts_with("From ") || line.size() > kMaxFromLine) return false;
  // A sender, then a date in the ctime() or the RFC 5322 order: a month name
  // with its day right before or after it, then a time, and a four-digit year
  // after the month ("Mon Jan  2 10:00:00 2023", "Tue, 03 Jan 2023 11:22:33").
  // Up to 16 tokens count; this runs for every message, so no token is copied.
  constexpr std::size_t kTokens = 16;
  enum : unsigned char { kMonth = 1, kDay = 2, kTime = 4, kYear = 8 };
  unsigned char kinds[kTokens];
  std::size_t count = 0;
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t i = 5;
  while (i < n && count < kTokens) {
    while (i < n && is_token_break(p[i])) ++i;
    std::size_t s = i;
    while (i < n && !is_token_break(p[i])) ++i;
    if (i == s) continue;
    const char* t = p + s;
    std::size_t len = i - s;
    kinds[count++] = static_cast<unsigned char>((is_month(t, len) ? kMonth : 0) | (is_day(t, len) ? kDay : 0) |
                                                (is_time(t, len) ? kTime : 0) | (is_year(t, len) ? kYear : 0));
  }
  // What the tokens after each one hold: a time and a year, for the month before them.
  unsigned char after = 0;
  for (std::size_t m = count; m-- > 0;) {
    if ((kinds[m] & kMonth) && (after & (kTime | kYear)) == (kTime | kYear)) {
      bool day = (m > 0 && (kinds[m - 1] & kDay)) || (m + 1 < count && (kinds[m + 1] & kDay));
      if (day) return true;
    }
    after |= kinds[m];
  }
  return false;
}

MboxScanner::MboxScanner(int fd, std::uint64_t file_size, bool keep_bytes)
    : fd_(fd), file_size_(file_size), keep_bytes_(keep_bytes) {}

MboxScanner::MboxScanner(int fd, std::uint64_t file_size, bool keep_bytes, std::uint64_t keep_limit)
    : fd_(fd), file_size_(file_size), keep_bytes_(keep_bytes), keep_limit_(keep_limit) {}

bool MboxScanner::ensure(std::uint64_t from, std::uint64_t to) {
  // A message past the keep limit is let go: the buffer stays small.
  if (keep_from_ != kKeepNothing && to > keep_from_ && to - keep_from_ > keep_limit_) {
    keep_from_ = kKeepNothing;
    dropped_ = true;
  }
  from = std::min(from, keep_from_);
  to = std::min(to, file_size_);
  if (from > to) from = to;
  if (from >= buffer_offset_ && to <= buffered_end()) return true;
  if (from < buffer_offset_ || from > buffered_end()) {
    buffer_offset_ = from;
    length_ = 0;
  } else if (from > buffer_offset_) {
    std::size_t drop = static_cast<std::size_t>(from - buffer_offset_);
    std::memmove(buffer_.get(), buffer_.get() + drop, length_ - drop);
    length_ -= drop;
    buffer_offset_ = from;
  }
  // After a message past the keep limit the buffer shrinks back: the scan goes on
  // in small reads.
  if (dropped_ && keep_from_ == kKeepNothing && capacity_ > 4 * kChunk && length_ <= kChunk) {
    std::unique_ptr<char[]> small(new char[2 * kChunk]);
    if (length_) std::memcpy(small.get(), buffer_.get(), length_);
    buffer_ = std::move(small);
    capacity_ = 2 * kChunk;
  }
  while (buffered_end() < to) {
    std::size_t need = static_cast<std::size_t>(to - buffered_end());
    std::size_t want = std::max(need, kChunk);
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, file_size_ - buffered_end()));
    if (length_ + want > capacity_) {
      std::size_t capacity = std::max(capacity_ * 2, length_ + want);
      std::unique_ptr<char[]> grown(new char[capacity]);  // not zeroed: pages count once used
      if (length_) std::memcpy(grown.get(), buffer_.get(), length_);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    }
    // Fill what the buffer holds anyway: fewer, larger reads.
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - length_, file_size_ - buffered_end()));
    ssize_t n = ::pread(fd_, buffer_.get() + length_, room, static_cast<off_t>(buffered_end()));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("Read error: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) {  // the file became shorter than it was
      file_size_ = buffered_end();
      break;
    }
    length_ += static_cast<std::size_t>(n);
  }
  return true;
}

bool MboxScanner::line_end(std::uint64_t pos, std::uint64_t& end) {
  std::uint64_t scan = pos;
  for (;;) {
    if (!ensure(scan, scan + 4096)) return false;
    std::uint64_t stop = buffered_end();
    if (scan < stop) {
      const char* hit = find_line_feed(at(scan), at(stop));
      if (hit) {
        end = buffer_offset_ + static_cast<std::uint64_t>(hit - buffer_.get()) + 1;
        return true;
      }
    }
    if (stop >= file_size_) {
      end = file_size_;
      return true;
    }
    scan = stop;
  }
}

bool MboxScanner::boundary_at(std::uint64_t pos, bool lenient) {
  if (pos + 5 > file_size_) return false;
  if (!ensure(pos, pos + kMaxFromLine + 1)) return false;
  if (std::memcmp(at(pos), "From ", 5) != 0) return false;
  if (lenient) return true;
  std::uint64_t stop = std::min<std::uint64_t>(buffered_end(), pos + kMaxFromLine + 1);
  const char* p = at(pos);
  const char* nl = find_line_feed(p, p + (stop - pos));
  std::size_t len = nl ? static_cast<std::size_t>(nl - p) : static_cast<std::size_t>(stop - pos);
  if (!nl && stop < file_size_) return false;  // too long for a From_ line
  if (is_from_line(std::string_view(p, len))) return true;
  // Writers that leave the date out ("From - ", "From 123@xxx"), also without a
  // blank line before: the line counts when a header field follows it, which body
  // text that happens to start with "From " does not have.
  if (!nl) return false;
  const std::uint64_t next_line = pos + len + 1;
  return header_field_at(next_line);
}

bool MboxScanner::header_field_at(std::uint64_t pos) {
  if (pos >= file_size_) return false;
  if (!ensure(pos, pos + 256)) return false;
  return is_header_field(at(pos), static_cast<std::size_t>(std::min<std::uint64_t>(buffered_end(), pos + 256) - pos));
}

bool MboxScanner::find_boundary(std::uint64_t from, std::uint64_t& boundary) {
  // `from` is a line start: look for "\nFrom " from the byte before it.
  std::uint64_t pos = from;
  if (pos == 0) {
    if (boundary_at(0, false)) {
      boundary = 0;
      return true;
    }
    pos = 1;
  }
  for (;;) {
    if (pos >= file_size_) {
      boundary = file_size_;
      return true;
    }
    if (!ensure(pos - 1, pos - 1 + kLookahead)) return false;
    const char* begin = at(pos - 1);
    const char* end = buffer_.get() + length_;
    const char* hit = nullptr;
    for (const char* p = begin; p < end;) {
      const void* nl = std::memchr(p, 'F', static_cast<std::size_t>(end - p));
      if (!nl) break;
      const char* f = static_cast<const char*>(nl);
      if (f > begin && f[-1] == '\n' && end - f >= 5 && std::memcmp(f, "From ", 5) == 0) {
        hit = f;
        break;
      }
      if (end - f < 5 && f > begin && f[-1] == '\n' && buffered_end() < file_size_) {
        break;  // may continue in the next chunk
      }
      p = f + 1;
    }
    if (!hit) {
      std::uint64_t scanned = buffered_end();
      if (scanned >= file_size_) {
        boundary = file_size_;
        return true;
      }
      // Keep the last few bytes: a "\nFrom " may straddle the chunks.
      pos = std::max(pos, scanned > 5 ? scanned - 5 : scanned);
      if (!keep_bytes_ || dropped_) keep_from_ = kKeepNothing;
      continue;
    }
    std::uint64_t q = buffer_offset_ + static_cast<std::uint64_t>(hit - buffer_.get());
    if (boundary_at(q, false)) {
      boundary = q;
      return true;
    }
    pos = q + 1;
  }
}

bool MboxScanner::content_length_end(std::uint64_t data_offset, std::uint64_t& boundary) {
  // The header block ends at the first empty line.
  std::uint64_t limit = std::min<std::uint64_t>(file_size_, data_offset + kMaxHeaderBlock);
  std::uint64_t window = std::min<std::uint64_t>(limit, data_offset + 16384);
  std::uint64_t body_start = 0;
  std::uint64_t length = 0;
  bool have_length = false;
  for (;;) {
    if (!ensure(data_offset, window)) return false;
    const char* p = at(data_offset);
    std::size_t n = static_cast<std::size_t>(std::min(window, buffered_end()) - data_offset);
    std::size_t line = 0;
    bool done = false;
    have_length = false;
    while (line < n) {
      const char* nl = find_line_feed(p + line, p + n);
      if (!nl) break;
      std::size_t eol = static_cast<std::size_t>(nl - p);
      std::size_t len = eol - line;
      if (len == 0 || (len == 1 && p[line] == '\r')) {
        body_start = data_offset + eol + 1;
        done = true;
        break;
      }
      if (len > 15 && (p[line] == 'C' || p[line] == 'c') && starts_with_ci(p + line, len, "content-length:")) {
        std::size_t k = line + 15;
        while (k < eol && (p[k] == ' ' || p[k] == '\t')) ++k;
        std::uint64_t v = 0;
        std::size_t digits = 0;
        while (k < eol && is_digit(p[k]) && digits < 15) {
          v = v * 10 + static_cast<std::uint64_t>(p[k] - '0');
          ++k;
          ++digits;
        }
        while (k < eol && is_blank(p[k])) ++k;
        if (digits > 0 && k == eol) {
          length = v;
          have_length = true;
        }
      }
      line = eol + 1;
    }
    if (done) break;
    if (window >= limit) return false;
    window = std::min<std::uint64_t>(limit, window * 2 - data_offset);
  }
  if (!have_length) return false;
  std::uint64_t target = body_start + length;
  if (target > file_size_) return false;
  // After the body: at most two line ends, then the next From_ line or the end of the file.
  std::uint64_t q = target;
  for (int separators = 0;; ++separators) {
    if (q >= file_size_) {
      boundary = file_size_;
      return true;
    }
    if (!ensure(q > 0 ? q - 1 : 0, q + kMaxFromLine + 4)) return false;
    if ((q == 0 || *at(q - 1) == '\n') && boundary_at(q, false)) {
      boundary = q;
      return true;
    }
    if (separators == 2) return false;
    if (*at(q) == '\n') {
      q += 1;
    } else if (q + 1 < file_size_ && *at(q) == '\r' && *at(q + 1) == '\n') {
      q += 2;
    } else {
      return false;
    }
  }
}

MboxKind MboxScanner::start() {
  keep_from_ = kKeepNothing;
  if (file_size_ == 0) return MboxKind::Empty;
  if (!ensure(0, 65536)) return MboxKind::NotMbox;
  std::uint64_t pos = 0;
  if (length_ >= 3 && std::memcmp(buffer_.get(), "\xEF\xBB\xBF", 3) == 0) pos = 3;
  // Leading blank lines are passed over.
  std::uint64_t line_start = pos;
  for (;; ++pos) {
    if (pos >= file_size_) return MboxKind::Empty;
    if (!ensure(pos, pos + kChunk)) return MboxKind::NotMbox;
    char c = *at(pos);
    if (!is_blank(c)) break;
    if (c == '\n') line_start = pos + 1;
  }
  pos = line_start;
  if (boundary_at(pos, true)) {
    next_ = pos;
    next_has_from_line_ = true;
    return MboxKind::Mailbox;
  }
  if (!ensure(pos, pos + 1024)) return MboxKind::NotMbox;
  bool headers = is_header_field(at(pos), static_cast<std::size_t>(std::min<std::uint64_t>(buffered_end() - pos, 1024)));
  std::uint64_t first = 0;
  if (!find_boundary(pos, first) || first >= file_size_) return MboxKind::NotMbox;
  if (headers) {
    next_ = pos;
    next_has_from_line_ = false;
  } else {
    next_ = first;
    next_has_from_line_ = true;
  }
  return MboxKind::Mailbox;
}

bool MboxScanner::start_at(std::uint64_t offset) {
  if (offset >= file_size_) return false;
  MboxScanner probe(fd_, file_size_, false);
  if (probe.start() == MboxKind::Mailbox && probe.next_ == offset) {
    next_ = offset;
    next_has_from_line_ = probe.next_has_from_line_;
    return true;
  }
  keep_from_ = kKeepNothing;
  if (offset == 0 || !ensure(offset - 1, offset + kMaxFromLine + 1)) return false;
  if (*at(offset - 1) != '\n' || !boundary_at(offset, false)) return false;
  next_ = offset;
  next_has_from_line_ = true;
  return true;
}

bool MboxScanner::next(MessageSpan& span, std::string_view* bytes) {
  if (next_ >= file_size_ || !error_.empty()) return false;
  span.offset = next_;
  keep_from_ = keep_bytes_ ? span.offset : kKeepNothing;
  dropped_ = false;
  if (next_has_from_line_) {
    if (!line_end(next_, span.data_offset)) return false;
  } else {
    span.data_offset = next_;
  }
  next_has_from_line_ = true;
  std::uint64_t boundary = file_size_;
  if (span.data_offset < file_size_) {
    if (!content_length_end(span.data_offset, boundary)) {
      if (!error_.empty()) return false;
      if (!find_boundary(span.data_offset, boundary)) return false;
    }
  }
  // The blank line that separates messages is not part of the message.
  std::uint64_t end = boundary;
  std::uint64_t size = end - span.data_offset;
  if (size >= 2) {
    if (!ensure(end - std::min<std::uint64_t>(size, 4), end)) return false;
    if (*at(end - 1) == '\n' && *at(end - 2) == '\n') {
      end -= 1;
    } else if (size >= 4 && std::memcmp(at(end - 4), "\r\n\r\n", 4) == 0) {
      end -= 2;
    }
  }
  span.data_length = end - span.data_offset;
  if (bytes && (dropped_ || end - span.data_offset > keep_limit_)) {
    dropped_ = true;
    *bytes = {};
  } else if (bytes) {
    if (!ensure(span.data_offset, end)) return false;
    *bytes = std::string_view(at(span.data_offset), static_cast<std::size_t>(span.data_length));
  }
  last_ = span;
  next_ = boundary;
  return true;
}

std::string_view MboxScanner::kept_from_line() const {
  if (!keep_bytes_ || dropped_ || last_.data_offset <= last_.offset || last_.offset < buffer_offset_ ||
      last_.data_offset > buffered_end())
    return {};
  return std::string_view(at(last_.offset), static_cast<std::size_t>(last_.data_offset - last_.offset));
}

}  // namespace tamlo
