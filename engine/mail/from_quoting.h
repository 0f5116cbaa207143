// The mboxrd From_ rule, written once. In an mboxrd mailbox a message line that
// matches ^>*From  is stored with one '>' more; reading takes it off again.
// Three directions use it:
//   quote    a message's own bytes into mboxrd: one '>' more on each ^>*From  line;
//   unquote  stored bytes back into the message: one '>' off each ^>+From  line;
//   requote  stored bytes into another mboxrd file: unquoting and quoting again,
//            which leaves quoted lines as they are and quotes bare ^From  lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tamlo::mail {

// How many '>' begin `line` when it matches ^>*From , or -1 when it does not.
// `line` starts at a line's first byte; what follows its line end does not matter.
std::ptrdiff_t from_line_quotes(std::string_view line);

// True when some line of `bytes` starts with '>' (so unquoting might change it).
bool any_line_starts_quoted(std::string_view bytes);
// True when some line of `bytes` matches ^>+From  (so unquoting does change it).
bool any_quoted_from_line(std::string_view bytes);

// Appends `raw` quoted: one '>' more before every line matching ^>*From .
void append_quoted(std::string& out, std::string_view raw);

// Writes `in` unquoted into `out` (room for in.size() bytes; may be in.data()
// itself, as lines only get shorter) and gives the length. With `strip_cr`, a CR
// ending a line (the last one too) goes as well.
std::size_t unquote(std::string_view in, char* out, bool strip_cr);

// Appends chunk[0, consume) requoted: '>' before each line that starts "From ".
// The bytes past `consume` are only looked at; `line_start` carries across chunks.
void append_requoted(std::string& out, std::string_view chunk, std::size_t consume, bool& line_start);

enum class FromQuoting {
  Undo,    // unquote: the message as stored, made the RFC 5322 message again
  Mboxrd,  // requote: the stored message for another mboxrd file
};

// Unquotes or requotes bytes as they stream past in blocks of any size, handing
// the result to `sink` in blocks of up to about `block` bytes. A line's start is
// held back only while it may still become a From line, so a run of '>' of any
// length costs no memory, and a line split across blocks is handled as if whole.
class FromQuoter {
 public:
  using Sink = std::function<bool(std::string_view block)>;
  FromQuoter(FromQuoting quoting, const Sink& sink, std::size_t block);

  // False as soon as `sink` returns false.
  bool feed(const char* p, std::size_t n);
  // Hands on what is still held back.
  bool finish();
  // The last byte handed on.
  char last() const { return last_; }

 private:
  void start_line();
  bool release();
  bool put_quotes(std::uint64_t count);
  bool put(const char* p, std::size_t n);
  bool drain();

  FromQuoting quoting_;
  const Sink& sink_;
  std::size_t block_;
  std::string out_;
  bool in_body_ = false;  // past the part of the line that decides
  std::uint64_t quotes_ = 0;
  std::size_t matched_ = 0;  // bytes of "From " matched after the '>' run
  char last_ = 0;
};

}  // namespace tamlo::mail
