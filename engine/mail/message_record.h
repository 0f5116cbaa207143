// The MessageRecord of one message, as compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/mime_summary.h"

namespace tamlo {

// Where a record's Body value lies in its text, quotes included.
struct RecordBody {
  std::size_t at = 0, end = 0;
  bool omitted = false;
  // Left out before it was made: it would not have fitted in the room left.
  bool cut = false;
  std::size_t size() const { return end - at; }
};

// Fields, written in byte order so the program can pass the text on as it stands:
// Attachments [{FileName, Id, Size}], Body, [BodyOmitted], [Cc], Date, From, HasAttachments,
// Id, Preview, Size, Subject, To. With `omit_body` the Body is "" and BodyOmitted true:
// the page asks for the whole message when it is opened.
RecordBody append_message_record(std::string& out, std::string_view id, std::uint64_t size,
                                 const MessageSummary& s, bool omit_body = false);

// Leaves the body out of a record written with its body.
void omit_record_body(std::string& record, RecordBody& body);

}  // namespace tamlo
