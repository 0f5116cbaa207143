// Compact JSON text built into a std::string, and the engine's two output
// streams: the one-line JSON reply on stdout and progress/item lines on stderr.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamlo {

// Appends `text` as a JSON string: quotes, escapes, and U+FFFD for every
// invalid UTF-8 sequence, so any bytes taken from mail give valid JSON.
void append_json_string(std::string& out, std::string_view text);
void append_json_uint(std::string& out, std::uint64_t value);
void append_json_int(std::string& out, std::int64_t value);

// Small builder for objects and arrays; commas are managed per nesting level.
class JsonBuilder {
 public:
  explicit JsonBuilder(std::string& out) : out_(out) {}
  JsonBuilder& begin_object();
  JsonBuilder& end_object();
  JsonBuilder& begin_array();
  JsonBuilder& end_array();
  JsonBuilder& key(std::string_view name);
  JsonBuilder& value(std::string_view text);
  JsonBuilder& value(const char* text) { return value(std::string_view(text)); }
  JsonBuilder& value(std::uint64_t number);
  JsonBuilder& value(std::int64_t number);
  JsonBuilder& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonBuilder& value(bool flag);
  // A value already written as JSON text.
  JsonBuilder& raw(std::string_view json);
  std::string& out() { return out_; }

 private:
  void comma();
  std::string& out_;
  // Per open level: nothing written yet at that level. Any depth: folder trees
  // nest two levels per folder.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Buffered writer on a file descriptor: whole lines are flushed at once; a very
// long line (the streamed extract reply) is written out in large chunks.
class LineSink {
 public:
  explicit LineSink(int fd, std::size_t capacity = 1 << 20);
  ~LineSink();
  void write(std::string_view bytes);
  // Ends the current line and flushes it.
  void end_line();
  // Writes `bytes` as one whole line and flushes it.
  void write_line(std::string_view bytes) {
    write(bytes);
    end_line();
  }
  void flush();
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::string buffer_;
  std::size_t capacity_;
  bool failed_ = false;
};

LineSink& stdout_sink();

// Writes one complete line to stderr in a single write (progress and item lines).
void write_stderr_line(std::string_view line);
// Writes "ITEM:<record>\n" for the first `count` records to stderr, in as few
// writes as possible.
void write_item_lines(const std::vector<std::string>& records, std::size_t count);

// Prints {"error":text} as the last stdout line; returns the exit status 1.
int fail(std::string_view text);

}  // namespace tamlo
