// MIME view of one stored message over GMime: parsing, the record fields
// (subject, addresses, date, body, preview) and the attachment list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimePart GMimePart;
typedef struct _GByteArray GByteArray;
typedef struct _GMimeParser GMimeParser;
typedef struct _GMimeParserOptions GMimeParserOptions;
typedef struct _GMimeStream GMimeStream;

namespace tamlo {

void mime_init();

// Attachments in depth-first order: a part with Content-Disposition attachment,
// a non-text part with a file name, or an attached message (message/rfc822); and
// parts nested deeper than the parser goes, as one message of their text.
struct AttachmentEntry {
  GMimeObject* object = nullptr;  // owned by the message
  bool is_message = false;
  std::string file_name;
  std::string media_type;
};

struct MessageSummary {
  std::string subject, from, to, date;  // UTF-8; date as ISO 8601 UTC or ""
  std::string cc;                       // UTF-8; empty when the message has no Cc
  std::string body_html;
  std::string preview;
  struct File {
    std::string file_name;
    std::uint64_t size = 0;
  };
  std::vector<File> attachments;
};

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
  GMimeParserOptions* options_ = nullptr;
};

std::vector<AttachmentEntry> list_attachments(GMimeMessage* message);
// Takes the listed attachments out of the message (the one rule of what an attachment
// is, for conversion and sending alike); a message that is nothing but an attachment
// gets an empty text body.
void remove_attachments(GMimeMessage* message, const std::vector<AttachmentEntry>& entries);
// Decoded bytes of an attachment (an attached message: its RFC 5322 text).
std::string attachment_bytes(const AttachmentEntry& entry);
std::uint64_t attachment_size(const AttachmentEntry& entry);
// The same bytes decoded in small blocks to `fd` (not closed); false with `why`
// when a write fails.
bool write_attachment(const AttachmentEntry& entry, int fd, std::string& why);
// The same bytes handed to `chunk` in blocks of at most 64 KiB; gives their count.
std::uint64_t read_attachment(const AttachmentEntry& entry, const std::function<void(std::string_view)>& chunk);

// Appends one mailbox as the From and To fields show it: the display name (quoted when it
// holds a separator) and <addr>, or the bare address.
void append_mailbox(std::string& out, std::string_view name, std::string_view addr);

// A header value with its encoded words in a form GMime decodes right: each word's
// bytes decoded on their own and adjacent words of one charset joined (Base64 padding
// inside a join, 8-bit bytes inside a word, a character split across words). Values
// without such words come back as they are.
std::string with_mended_encoded_words(std::string_view value);

// The subject and an address field as summarize() gives them, from the header's raw
// value (the text after the colon, folds included), for readers that parse no message.
std::string header_subject(std::string_view raw);
// False when only a parsed message can read the addresses (see the definition).
bool header_addresses(std::string_view raw, std::string& out);

// Sets body_html and preview from the body texts (`html` null: no HTML part).
void set_summary_body(MessageSummary& out, std::string plain, std::string* html, bool with_body);

// Without `with_body`, body_html is left empty unless the preview needs it.
void summarize(GMimeMessage* message, MessageSummary& out, bool with_body = true);

// summarize() for a message whose body text may be far larger than a record
// carries: the texts are decoded in blocks and kept only as far as needed. When
// the body text alone is longer than `room` bytes (so that the record's Body
// would be), `cut` is set and body_html left empty; every other field, the
// preview included, is what summarize() gives.
void summarize_within(GMimeMessage* message, MessageSummary& out, bool with_body, std::uint64_t room, bool& cut);

// The body as the reader sees it: the first text/plain and text/html parts that
// are not attachments, decoded to UTF-8 (empty when absent).
void body_texts(GMimeMessage* message, std::string& plain, std::string& html);
// The same with a plain text part longer than `limit` bytes as stored left undecoded:
// `long_plain` is then that part and `plain` empty (read it with read_part_text()).
void body_texts(GMimeMessage* message, std::string& plain, std::string& html, std::uint64_t limit,
                GMimePart*& long_plain);
// The decoded text of a text part as body_texts() gives it, handed to `chunk` in
// blocks until it returns false.
void read_part_text(GMimePart* part, const std::function<bool(std::string_view)>& chunk);

// One '>' removed from each line matching ^>+From ; CR LF made LF. Exposed for tests.
void unescape_mboxrd(std::string_view stored, std::string& out);
// The same into `out`, which has room for stored.size() bytes; gives the length.
std::size_t unescape_mboxrd(std::string_view stored, char* out);

}  // namespace tamlo
