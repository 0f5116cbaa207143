/*
 * Writes a message's summary as one JSON object and later measures or blanks its Body in the
 * finished text. The offset returned by append_message_record() is what the other two functions
 * need, and it holds only while nothing before it changes.
 */
#include "message_record.h"

#include "json_out.h"

namespace tamlo {

namespace {

// The end of the JSON string that starts at `at` (one past its closing quote).
std::size_t string_end(const std::string& s, std::size_t at) {
  // A backslash skips the character after it, so an escaped quote does not end the string: "a\"b"
  // starting at 0 gives 6.
  std::size_t i = at + 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

}  // namespace

std::size_t append_message_record(std::string& out, std::string_view id, std::uint64_t size,
                                  const MessageSummary& s) {
  JsonBuilder j(out);
  j.begin_object();
  j.key("Attachments").begin_array();
  for (std::size_t i = 0; i < s.attachments.size(); ++i) {
    j.begin_object();
    j.key("FileName").value(s.attachments[i].file_name);
    // The Id is the attachment's position in the list, from 0, as a string.
    j.key("Id").value(std::to_string(i));
    j.key("Size").value(s.attachments[i].size);
    j.end_object();
  }
  j.end_array();
  j.key("Body");
  const std::size_t body_at = out.size();
  j.value(s.body_html);
  j.key("Date").value(s.date);
  j.key("From").value(s.from);
  j.key("HasAttachments").value(!s.attachments.empty());
  j.key("Id").value(id);
  j.key("Preview").value(s.preview);
  j.key("Size").value(size);
  j.key("Subject").value(s.subject);
  j.key("To").value(s.to);
  j.end_object();
  return body_at;
}

std::size_t record_body_size(const std::string& record, std::size_t body_at) {
  return string_end(record, body_at) - body_at;
}

void omit_record_body(std::string& record, std::size_t body_at) {
  const std::size_t end = string_end(record, body_at);
  // "Body":"hi" becomes "Body":"","BodyOmitted":true, which keeps the keys in byte order.
  record.replace(body_at, end - body_at, "\"\",\"BodyOmitted\":true");
}

}  // namespace tamlo
