// Finds the messages of an MBOX file without parsing MIME.
//
// A message starts at a From_ line: "From " at the start of a line that carries
// a sender and a date with a time ("From sender@host Mon Jan  2 10:00:00 2023"),
// or, without a date ("From - ", "From 123@xxx", as some writers leave them),
// when a header field line follows it (also one in the obsolete form with
// blanks before the colon). Other lines that start with "From " are body text:
// writers that do not escape such lines are common, and readers accept that.
// At the very start of the file any "From " line counts.
//
// A Content-Length header is honoured when it is consistent, that is when it
// ends the body exactly at the end of the file or right before the next From_
// line (allowing the one separator line); otherwise it is ignored.
//
// Content before the first From_ line: when its first line is a header field
// (a mailbox whose first From_ line was lost) it is the first message; any
// other leading content (blank lines, junk) is skipped. A file that is blank
// is an empty mailbox; a file without any From_ line is not a mailbox.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace tamlo {

struct MessageSpan {
  std::uint64_t offset = 0;       // start of the From_ line (where the message is addressed)
  std::uint64_t data_offset = 0;  // first byte of the message after its From_ line
  std::uint64_t data_length = 0;  // message bytes, without the blank separator line
};

enum class MboxKind { Mailbox, Empty, NotMbox };

bool is_from_line(std::string_view line);

class MboxScanner {
 public:
  // `keep_bytes`: next() also hands out the message's bytes (memory grows to
  // the largest message); otherwise only spans are produced.
  MboxScanner(int fd, std::uint64_t file_size, bool keep_bytes);
  // With `keep_bytes`, a message longer than `keep_limit` is not kept: next() gives
  // empty bytes for it and bytes_dropped() is true; the caller reads its span.
  MboxScanner(int fd, std::uint64_t file_size, bool keep_bytes, std::uint64_t keep_limit);

  // Positions at the first message of the file.
  MboxKind start();
  // Positions at the message whose From_ line starts at `offset` (as produced
  // by next()); false when no message starts there.
  bool start_at(std::uint64_t offset);

  // The next message; false at the end of the file or on a read error.
  // `bytes` (keep_bytes only) stays valid until the next call.
  bool next(MessageSpan& span, std::string_view* bytes = nullptr);

  const std::string& error() const { return error_; }
  // The From_ line of the message the last next() gave, line end included, when
  // its bytes were kept (empty otherwise, or when it had none); valid as `bytes`.
  std::string_view kept_from_line() const;
  // The last next() gave no bytes: the message is longer than the keep limit.
  bool bytes_dropped() const { return dropped_; }

 private:
  // Makes [from, to) available in the buffer as far as the file reaches;
  // returns false only on a read error.
  bool ensure(std::uint64_t from, std::uint64_t to);
  const char* at(std::uint64_t pos) const { return buffer_.get() + (pos - buffer_offset_); }
  std::uint64_t buffered_end() const { return buffer_offset_ + length_; }
  // Absolute position of the next From_ line at or after `from` (a line start), or file_size_.
  bool find_boundary(std::uint64_t from, std::uint64_t& boundary);
  // The From_ line is complete and valid at `pos` (which is a line start).
  bool boundary_at(std::uint64_t pos, bool lenient);
  // A "Name: value" header field line starts at `pos`.
  bool header_field_at(std::uint64_t pos);
  // End of the From_ line at `pos`: position after its '\n' (or file end).
  bool line_end(std::uint64_t pos, std::uint64_t& end);
  // Where the body ends by Content-Length, if the header is present and consistent.
  bool content_length_end(std::uint64_t data_offset, std::uint64_t& boundary);

  int fd_;
  std::uint64_t file_size_;
  bool keep_bytes_;
  std::uint64_t keep_limit_ = std::numeric_limits<std::uint64_t>::max();
  bool dropped_ = false;
  MessageSpan last_{};
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::uint64_t buffer_offset_ = 0;  // file position of buffer_[0]
  // Lowest position still needed (the current message, when bytes are kept).
  std::uint64_t keep_from_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t next_ = 0;        // start of the next message's From_ line, or file_size_
  bool next_has_from_line_ = true;
  std::string error_;
};

}  // namespace tamlo
