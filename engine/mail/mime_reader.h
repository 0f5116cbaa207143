// GMime's parse of a stored message: the one set of parser options, the repairs made
// before the parse (mboxrd escapes, line ends, header NULs, the header's start, fields
// too long to show) and after it (parts GMime decodes short, attached messages sent
// encoded).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GByteArray GByteArray;
typedef struct _GMimeParser GMimeParser;
typedef struct _GMimeParserOptions GMimeParserOptions;
typedef struct _GMimeStream GMimeStream;

namespace tamlo {

void mime_init();

// The parser options of every reader, for messages and for header text decoded on its
// own: loose encoded words, addresses and parameters; undeclared 8-bit header text read
// as UTF-8 when valid, else windows-1252.
GMimeParserOptions* reader_options();

// The text of a string GLib allocated (null: empty), which is freed.
std::string adopt_g_string(char* s);

// Owns one parsed message.
class ParsedMessage {
 public:
  ParsedMessage() = default;
  ~ParsedMessage();
  ParsedMessage(const ParsedMessage&) = delete;
  ParsedMessage& operator=(const ParsedMessage&) = delete;
  GMimeMessage* get() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }
  void reset();

 private:
  friend class MimeReader;
  GMimeMessage* message_ = nullptr;
  GMimeStream* stream_ = nullptr;
  GByteArray* view_ = nullptr;  // over bytes the caller owns (parse_exact, parse_in_place); ours
};

// Parses stored messages one after the other, reusing its buffers.
class MimeReader {
 public:
  MimeReader();
  ~MimeReader();
  MimeReader(const MimeReader&) = delete;
  MimeReader& operator=(const MimeReader&) = delete;

  // `stored`: the message as the mailbox holds it. mboxrd escapes (">From ")
  // lose one '>' and CR LF line ends become LF before GMime sees the bytes.
  // False when GMime finds no message at all, or for 4 GiB and more. `into` must outlive no later
  // parse call: the reader's buffer backs it.
  bool parse(std::string_view stored, ParsedMessage& into);
  // The same for a message that needs no unescaping: its bytes are taken as they
  // are, without a copy; they must stay valid and unchanged while `into` lives.
  bool parse_exact(std::string_view message, ParsedMessage& into);
  // Like parse(), but undoes the escapes and line ends in `stored` itself (it is
  // changed) and parses it without a copy; for messages too large to copy.
  bool parse_in_place(char* stored, std::size_t size, ParsedMessage& into);
  // The bytes GMime parsed last: unescaped, line ends LF.
  std::string_view bytes() const;
  // True (the default): header fields of the top header block longer than
  // kHeaderFieldLimit (text_util.h) are cut before the parse, for readers that show the message;
  // false for those that write it anew and must keep it whole.
  bool cut_long_fields = true;

 private:
  bool construct(ParsedMessage& into);
  // Parses a copy of `message` (already unescaped) from the reader's buffer.
  bool parse_copy(std::string_view message, ParsedMessage& into);
  // Parses the reader's buffer after mending header NULs and the header's start.
  bool construct_copy(ParsedMessage& into);
  bool construct_over(const char* data, std::size_t size, ParsedMessage& into);
  // Parses `bytes` (not owned by the stream) into `into`.
  bool construct_from(GByteArray* bytes, ParsedMessage& into);
  GByteArray* bytes_ = nullptr;
  GMimeParser* parser_ = nullptr;
};

// One '>' removed from each line matching ^>+From ; CR LF made LF. Exposed for tests.
void unescape_mboxrd(std::string_view stored, std::string& out);
// The same into `out`, which has room for stored.size() bytes; gives the length.
std::size_t unescape_mboxrd(std::string_view stored, char* out);

}  // namespace tamlo
