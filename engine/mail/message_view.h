// Builds the MessageView of one stored message: the RFC 5322 bytes, the header
// fields from a light scan, and (when a writer needs it) the MIME parse with the
// bodies and attachments, or the message written anew without attachments.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "convert/format_writer.h"
#include "mail/mime_summary.h"

namespace tamlo::convert {

// Undoes mboxrd escaping (one '>' off each line matching ^>+From ), keeping
// line ends as they are. Gives `stored` itself when nothing needs undoing.
std::string_view unescape_exact(std::string_view stored, std::string& buffer);

// The same in `stored` itself, for a message too large to copy: lines only get
// shorter, each moved down over the removed '>'. Gives the new length.
std::size_t unescape_exact_in_place(char* stored, std::size_t size);

// The value of the first header field `name` (case-insensitive) of the header
// block, unfolded; empty when absent. header_value() cuts it to kHeaderFieldLimit
// bytes (for display), header_field() gives it whole.
std::string header_value(std::string_view message, std::string_view name);
std::string header_field(std::string_view message, std::string_view name);

class MessageViewBuilder {
 public:
  MessageViewBuilder();
  ~MessageViewBuilder();
  MessageViewBuilder(const MessageViewBuilder&) = delete;
  MessageViewBuilder& operator=(const MessageViewBuilder&) = delete;

  // Fills `view` from the stored message (From_ line excluded). With `mime`, parses
  // it; with `strip_attachments` (implies mime), removes the attachment parts and
  // writes the message anew. False with `error` when the message cannot be read.
  bool build(std::string_view stored, std::string_view from_line, bool mime, bool strip_attachments,
             MessageView& view, std::string& error);

  // The same for a message whose escapes are undone already (unescape_exact_in_place).
  bool build_exact(std::string_view message, std::string_view from_line, bool mime, bool strip_attachments,
                   MessageView& view, std::string& error);

  // Takes `view` from the last build() without `mime` to what build() with it gives,
  // its header fields kept as they are (the stored bytes must still be there).
  bool deepen(MessageView& view, bool strip_attachments, std::string& error);

  // False: from, to, cc and sender_address are left empty unless the message is
  // parsed or has no From_ line (decoding addresses is most of a light build's cost).
  bool addresses = true;
  // False: to and cc are left empty unless the message is parsed.
  bool recipients = true;
  // False: text_body and html_body are left empty (a parsed message's bodies are
  // decoded only for writers that show them).
  bool bodies = true;
  // True: a message of at most kDirectSize bytes without attachments, whose body texts
  // the direct reader takes, is not parsed (mime stays null).
  bool direct_bodies = false;
  static constexpr std::size_t kDirectSize = 1u << 20;
  // Non-zero: a plain text longer than this as stored is left in `long_text`.
  std::uint64_t long_text_limit = 0;

 private:
  // The address fields this builder decodes (`all`: every one).
  void read_addresses(MessageView& view, bool all);
  // The MIME parse, bodies and attachments of a view whose header fields are read.
  bool read_parts(MessageView& view, bool strip, std::string& error);
  // decoded_addresses() of a header value, through a bounded cache: text and first address.
  std::string cached_addresses(const std::string& stored, std::string* first_address);
  static constexpr std::size_t kAddressCacheSize = 4096;
  std::unordered_map<std::string, std::pair<std::string, std::string>> addresses_;
  std::string last_date_, last_date_iso_;
  std::int64_t last_date_unix_ = 0;

  std::string raw_buffer_;
  bool raw_ready_ = false;  // build_exact(): the bytes are unescaped already
  std::string rewritten_;
  MimeReader reader_;
  ParsedMessage parsed_;
  GMimeParserOptions* options_ = nullptr;
};

// Days since 1970-01-01 of a "YYYY-MM-DD" text; nothing when it is not a date.
std::optional<std::int64_t> parse_day(std::string_view text);

}  // namespace tamlo::convert
