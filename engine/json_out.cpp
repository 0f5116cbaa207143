/*
 * Turns strings, integers and nested values into JSON text appended to a caller's string, and
 * moves finished text to file descriptors. The builder runs its separator logic before each key or
 * value, then hands the text to the append functions, so strings are escaped in one place. Stdout
 * goes through one shared buffering sink that remembers a failed write, while stderr lines bypass
 * it and their write errors are dropped. Keys, values and closing calls must come in valid JSON
 * order, since the builder does not check it.
 */
#include "json_out.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd_write.h"

namespace tamlo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (RFC 3629), or 0 when invalid.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  // Reads p[0] without a check, so left must be at least 1.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Lead bytes start at C2 because C0 and C1 could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    // F4 90 and above would lie past U+10FFFF, the last code point.
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
  std::string_view rest(data, size);
  return write_fully(fd, rest) == 0;
}

}  // namespace

// Bytes that need no change, valid multi-byte sequences included, gather in a run that is copied
// in one append when an escape or the end is reached. For a"b the quote at index 1 flushes "a",
// adds the escape and sets run to 2; the last append copies "b". The text must not point into out,
// which may reallocate as it grows.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  while (i < n) {
    unsigned char c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(p + i, n - i);
      if (len) {
        i += len;
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD for an invalid byte
        }
    }
    // Moves on by a single byte even after a bad sequence, so E2 82 followed by A gives two
    // replacement characters and then A.
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

// Fills the buffer from its end, as the lowest digit comes first. The largest value has 20 digits,
// and the do-while still writes one digit for 0.
void append_json_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* s = e;
  do {
    *--s = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  out.append(s, static_cast<std::size_t>(e - s));
}

void append_json_int(std::string& out, std::int64_t value) {
  if (value < 0) {
    out += '-';
    // Negating the lowest int64 would overflow, so 1 is added before the negation and again after
    // the cast: -5 becomes 4, then 5.
    append_json_uint(out, static_cast<std::uint64_t>(-(value + 1)) + 1);
  } else {
    append_json_uint(out, static_cast<std::uint64_t>(value));
  }
}

// Must run before the output of each key or value. A value after a key takes no comma, because the
// key already settled the separator for its level; at top level none is written.
void JsonBuilder::comma() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_ += ',';
  }
}

JsonBuilder& JsonBuilder::begin_object() {
  // Runs before the push, so that the separator belongs to the enclosing level and not to the new
  // one.
  comma();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonBuilder& JsonBuilder::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonBuilder& JsonBuilder::begin_array() {
  comma();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonBuilder& JsonBuilder::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonBuilder& JsonBuilder::key(std::string_view name) {
  comma();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonBuilder& JsonBuilder::value(std::string_view text) {
  comma();
  append_json_string(out_, text);
  return *this;
}

JsonBuilder& JsonBuilder::value(std::uint64_t number) {
  comma();
  append_json_uint(out_, number);
  return *this;
}

JsonBuilder& JsonBuilder::value(std::int64_t number) {
  comma();
  append_json_int(out_, number);
  return *this;
}

JsonBuilder& JsonBuilder::value(bool flag) {
  comma();
  out_ += flag ? "true" : "false";
  return *this;
}

// The text is neither checked nor escaped, so it must be one complete JSON value.
JsonBuilder& JsonBuilder::raw(std::string_view json) {
  comma();
  out_ += json;
  return *this;
}

LineSink::LineSink(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) { buffer_.reserve(capacity); }

LineSink::~LineSink() { flush(); }

// Flushing before a direct write keeps the bytes in order. A piece that no longer fits is buffered
// after the flush if it is smaller than the capacity, else written straight to the descriptor.
void LineSink::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    flush();
    if (bytes.size() >= capacity_) {
      if (!failed_ && !write_all(fd_, bytes.data(), bytes.size())) failed_ = true;
      return;
    }
  }
  buffer_.append(bytes);
}

void LineSink::end_line() {
  buffer_ += '\n';
  flush();
}

// A failure is permanent: later output is discarded, and the buffer is cleared regardless so that
// it cannot keep growing.
void LineSink::flush() {
  if (!buffer_.empty() && !failed_ && !write_all(fd_, buffer_.data(), buffer_.size())) failed_ = true;
  buffer_.clear();
}

LineSink& stdout_sink() {
  static LineSink sink(STDOUT_FILENO);
  return sink;
}

void write_stderr_line(std::string_view line) {
  // One write per line keeps lines whole for the reader on the other end.
  thread_local std::string scratch;
  scratch.assign(line);
  scratch += '\n';
  write_all(STDERR_FILENO, scratch.data(), scratch.size());
}

// The entries point into the records without copying, so count must not exceed records.size(). On
// an error other than EINTR the remaining lines are dropped.
void write_item_lines(const std::vector<std::string>& records, std::size_t count) {
  static const char kPrefix[] = "ITEM:";
  static const char kEnd[] = "\n";
  std::vector<iovec> iov;
  iov.reserve(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    iov.push_back({const_cast<char*>(kPrefix), 5});
    iov.push_back({const_cast<char*>(records[i].data()), records[i].size()});
    iov.push_back({const_cast<char*>(kEnd), 1});
  }
  std::size_t k = 0;
  while (k < iov.size()) {
    // A writev call with more than IOV_MAX entries is rejected, so long lists go out in several
    // calls.
    int n = static_cast<int>(std::min<std::size_t>(iov.size() - k, IOV_MAX));
    ssize_t w = ::writev(STDERR_FILENO, iov.data() + k, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Skip what was written; a partial write resumes inside an entry.
    std::size_t left = static_cast<std::size_t>(w);
    while (k < iov.size() && left >= iov[k].iov_len) left -= iov[k++].iov_len;
    // With entries of 5, 10 and 1 bytes and 8 written, the first is skipped and the second resumes
    // 3 bytes in with 7 left.
    if (k < iov.size() && left > 0) {
      iov[k].iov_base = static_cast<char*>(iov[k].iov_base) + left;
      iov[k].iov_len -= left;
    }
  }
}

// Appends to whatever line the sink has open, so an unfinished line must be ended first for the
// error to stand on its own line.
int fail(std::string_view text) {
  std::string out;
  JsonBuilder(out).begin_object().key("error").value(text).end_object();
  stdout_sink().write_line(out);
  return 1;
}

}  // namespace tamlo
