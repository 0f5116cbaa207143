// The MessageRecord of one message, as compact JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mime_summary.h"

namespace tamlo {

// Fields: Id, Subject, From, To, Date, Size, HasAttachments,
// Attachments [{Id, FileName, Size}], Body, Preview.
void append_message_record(std::string& out, std::string_view id, std::uint64_t size, const MessageSummary& s);

}  // namespace tamlo
