// Fills the MessageView a writer reads from one stored message (mail/message.h): the
// RFC 5322 bytes, the header fields, and (when a writer needs it) the MIME parse with
// the bodies and attachments, or the message written anew without attachments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/format_writer.h"
#include "mail/message.h"

namespace tamlo::convert {

// The conversion names the message's helpers from here.
using tamlo::header_field;
using tamlo::header_value;
using tamlo::unescape_exact;
using tamlo::unescape_exact_in_place;

class MessageViewBuilder {
 public:
  MessageViewBuilder() = default;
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
  // True: a message whose body texts the direct reader takes (Message::direct_body_texts)
  // is not parsed (mime stays null).
  bool direct_bodies = false;
  // Non-zero: a plain text longer than this as stored is left in `long_text`.
  std::uint64_t long_text_limit = 0;

 private:
  bool fill(MessageView& view, bool mime, bool strip, std::string& error);
  // The address fields this builder decodes (`all`: every one).
  void read_addresses(MessageView& view, bool all);
  // The MIME parse, bodies and attachments of a view whose header fields are read.
  bool read_parts(MessageView& view, bool strip, std::string& error);
  Message message_;
};

// Days since 1970-01-01 of a "YYYY-MM-DD" text; nothing when it is not a date.
std::optional<std::int64_t> parse_day(std::string_view text);

}  // namespace tamlo::convert
