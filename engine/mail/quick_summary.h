// Record fields of plainly formed messages, read straight from their bytes without a
// MIME object tree. Most mail in big mailboxes is of a few simple shapes (plain ASCII
// headers, text or multipart bodies, Base64 attachments); building GMime's objects for
// them is most of the cost of a folder's listing.
#pragma once

#include <string_view>

#include "mail/mime_summary.h"

namespace tamlo {

// Fills `out` as summarize() does after a GMime parse, for a message (unescaped, LF
// line ends) whose headers and parts are all in forms that read the same either way.
// False for anything else, leaving `out` in no defined state: the caller then parses
// the message with GMime.
bool quick_summarize(std::string_view message, MessageSummary& out, bool with_body = true);

// The body texts as body_texts() gives them after a GMime parse, for a message in the
// same forms that has no attachment and no part with a Content-ID (nothing a page
// could link to). False for anything else: the caller then parses the message.
bool quick_body_texts(std::string_view message, std::string& plain, std::string& html);

// Unfolded header text with encoded words, decoded as header_subject() decodes it, in
// the forms where the two are sure to agree; false (GMime's to decode) for the rest.
bool decode_header_words(std::string_view text, std::string& out);

}  // namespace tamlo
