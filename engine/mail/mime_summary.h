// The record fields of one parsed message (subject, addresses, date, body, preview and
// the attachment list) over the reader, its header text and its parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mail/header_text.h"
#include "mail/mime_parts.h"
#include "mail/mime_reader.h"

namespace tamlo {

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

}  // namespace tamlo
