// One stored message, read only as far as its reader asks. Every reader of a message
// (records, exports, sends, extract-message, extract-attachment) asks this object:
// the header fields come from one light scan of the header block, the body texts and
// the record fields from the direct reader where it is sure to agree with GMime, and
// everything else from GMime's parse (mime_reader.h: one set of parser options, one
// repair pass) with the one attachment rule (mime_parts.h), made inside the object on
// first use.
//
// The object is meant to be reused message after message (open() starts over): its
// buffers, the parser and its caches of decoded senders and dates stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mail/mime_summary.h"

namespace tamlo {

// The value of the first header field `name` (case-insensitive) of the header block
// that starts `message`, unfolded (line breaks taken out, the blanks that follow them
// kept) and trimmed; empty when absent. Blank lines before the first field are passed
// over, as the parse passes over them. The one header scan of every reader.
std::string header_field(std::string_view message, std::string_view name);
// The same cut to about kHeaderFieldLimit bytes (text_util.h), for fields that are shown.
std::string header_value(std::string_view message, std::string_view name);

// Undoes mboxrd quoting (one '>' off each line matching ^>+From ), keeping line ends
// as they are. Gives `stored` itself when nothing needs undoing.
std::string_view unescape_exact(std::string_view stored, std::string& buffer);
// The same in `stored` itself, for a message too large to copy: lines only get
// shorter, each moved down over the removed '>'. Gives the new length.
std::size_t unescape_exact_in_place(char* stored, std::size_t size);

class Message {
 public:
  Message();
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Starts over with the message `stored` as the mailbox holds it (after its From_
  // line, which is `from_line` without its line end, or empty). Nothing is copied:
  // the bytes must stay valid and unchanged while this message is read.
  void open(std::string_view stored, std::string_view from_line);
  // The same for a message whose quoting is undone already (`message` is bytes()).
  void open_exact(std::string_view message, std::string_view from_line);

  std::string_view stored() const { return stored_; }
  std::string_view from_line() const { return from_line_; }
  // The RFC 5322 message: mboxrd quoting undone, line ends as stored.
  std::string_view bytes();

  // Header fields of bytes() (header_value(): cut for display; whole_header(): whole).
  std::string header(std::string_view name) { return header_value(bytes(), name); }
  std::string whole_header(std::string_view name) { return header_field(bytes(), name); }

  // The fields as exports show them, decoded to UTF-8 and cut for display.
  const std::string& subject();
  const std::string& from();
  const std::string& sender_address();  // the first From address, or empty
  const std::string& to();
  const std::string& cc();
  const std::string& message_id();  // without angle brackets, or empty
  const std::string& date_iso();    // "2023-01-02T10:00:00Z", or empty
  std::int64_t date_unix();         // seconds; meaningful when date_iso() is not empty

  // GMime's parse of bytes(), null when GMime finds no message in them. `whole`: header
  // fields too long to show are kept (for a message written anew), else cut before the
  // parse. The parse is owned here and lives until the next open().
  GMimeMessage* mime(bool whole = false);
  // The attachments of mime() (its last parse), by the one rule.
  const std::vector<AttachmentEntry>& attachments();
  // The body texts, decoded to UTF-8, without a MIME parse: true only for a message of
  // at most kDirectSize bytes in forms the direct reader takes that has no attachment and
  // no part a page could link to; false leaves the work to body_texts().
  bool direct_body_texts(std::string& plain, std::string& html);
  static constexpr std::size_t kDirectSize = 1u << 20;
  // The body texts of mime(); with `long_limit` non-zero a plain text longer than that
  // as stored is left undecoded in `long_plain` (see body_texts() in mime_parts.h).
  void body_texts(std::string& plain, std::string& html, std::uint64_t long_limit, GMimePart*& long_plain);
  // The message written anew without its attachments, with CR LF line ends when
  // `crlf` (else as GMime writes them); empty when it has none or cannot be parsed. The
  // bytes are held here until the next call or open(); mime() is then the message
  // without them.
  std::string_view without_attachments(bool crlf);

  // The record fields (message_record.h): as the direct reader reads them, else (or without
  // `direct`) from GMime's parse of the message as the explorer lists it (line ends
  // made LF, header NULs mended).
  void summarize(MessageSummary& out, bool with_body, bool direct = true);
  // The same with the stored bytes changed in place (no copy of a huge message); the
  // body is kept only within `room` bytes (summarize_within(), mime_summary.h).
  void summarize_in_place(char* stored, std::size_t size, MessageSummary& out, bool with_body,
                          std::uint64_t room, bool& cut);
  // GMime's parse of the message as the explorer lists it, as summarize() makes it;
  // null when it cannot be read. The _in_place form changes `stored` (the bytes
  // open() was given, writable) instead of copying them.
  GMimeMessage* listed_mime();
  GMimeMessage* listed_mime_in_place(char* stored, std::size_t size);

 private:
  enum Field : unsigned {
    kBytes = 1u << 0,
    kSubject = 1u << 1,
    kFrom = 1u << 2,
    kTo = 1u << 3,
    kCc = 1u << 4,
    kId = 1u << 5,
    kDate = 1u << 6,
    kParsed = 1u << 7,
    kAttachments = 1u << 8,
  };
  bool has(Field f) const { return (read_ & f) != 0; }
  // The decoded text of an address field and its first address, through a bounded
  // cache (senders and recipients repeat across a mailbox).
  std::string cached_addresses(const std::string& stored, std::string* first_address);
  std::string decoded_addresses(const std::string& stored, std::string* first_address);

  std::string_view stored_, from_line_, bytes_;
  bool exact_ = false;
  unsigned read_ = 0;
  bool parsed_whole_ = false;
  std::string subject_, from_, sender_, to_, cc_, id_, date_iso_;
  std::int64_t date_unix_ = 0;
  std::vector<AttachmentEntry> attachments_;

  std::string unquoted_;   // bytes() when the quoting had to be undone
  std::string rewritten_;  // without_attachments()
  std::string listed_;     // the listed form for the direct reader
  MimeReader reader_;
  ParsedMessage parsed_;

  static constexpr std::size_t kAddressCacheSize = 4096;
  std::unordered_map<std::string, std::pair<std::string, std::string>> addresses_;
  std::string last_date_, last_date_iso_;
  std::int64_t last_date_unix_ = 0;
};

}  // namespace tamlo
