// The MessageRecord of one message, as compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime_summary.h"

namespace tamlo {

// Fields, written in byte order so the program can pass the text on as it stands:
// Attachments [{FileName, Id, Size}], Body, Date, From, HasAttachments, Id, Preview,
// Size, Subject, To. Returns where the Body value (quotes included) starts in `out`.
std::size_t append_message_record(std::string& out, std::string_view id, std::uint64_t size,
                                  const MessageSummary& s);

// Replaces the Body value of a record written by append_message_record (starting at
// `body_at`) with "" and adds "BodyOmitted":true: the page asks for the whole
// message when it is opened.
void omit_record_body(std::string& record, std::size_t body_at);

// Bytes of the Body value of a record, quotes included.
std::size_t record_body_size(const std::string& record, std::size_t body_at);

}  // namespace tamlo
