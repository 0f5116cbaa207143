// Header text decoded as a parsed message's fields show it: subjects and address
// lists, with the encoded words GMime reads wrongly mended first.
#pragma once

#include <string>
#include <string_view>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _InternetAddressList InternetAddressList;

namespace tamlo {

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

// The fields of a parsed message as its record shows them: the subject, an address
// field (`field` "From", "To", "Cc"; `list` the message's own list of it) and the
// date as ISO 8601 UTC ("" when none or out of range).
std::string message_subject(GMimeMessage* message);
std::string message_addresses(GMimeMessage* message, const char* field, InternetAddressList* list);
std::string message_date_iso(GMimeMessage* message);

}  // namespace tamlo
