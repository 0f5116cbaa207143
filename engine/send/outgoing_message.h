// A mailbox message made ready for upload: its RFC 5322 bytes with CR LF line ends,
// its Message-ID, the date to store it under and its flags.
#pragma once

#include <string>
#include <string_view>

namespace tamlo {

struct OutgoingMessage {
  std::string bytes;        // CR LF line ends, mboxrd escapes undone
  std::string message_id;   // the Message-ID header's value, trimmed ("" when none)
  std::string imap_date;    // "02-Jan-2023 10:00:00 +0000", "" when no date is known
  std::string imap_flags;   // "\\Seen \\Flagged", "" for none
  bool seen = false, answered = false, flagged = false, draft = false;
};

// `stored`: the message's bytes as the mailbox holds them (after its From_ line);
// `from_line`: that line, for a date when the message has no usable Date header.
// With `strip_attachments` the message's attachment parts are removed.
void prepare_message(std::string_view stored, std::string_view from_line, bool strip_attachments,
                     OutgoingMessage& out);

}  // namespace tamlo
