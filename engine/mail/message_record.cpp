/*
 * Writes one message's summary as a JSON object appended to a string, and notes where the Body
 * value landed. With that range omit_record_body() can later swap the body for the omitted form
 * without building the record again.
 */
#include "mail/message_record.h"

#include "json_out.h"

namespace tamlo {

namespace {

// Stands where the Body value goes: it ends that value as an empty string and adds the BodyOmitted
// key after it.
constexpr std::string_view kOmitted = "\"\",\"BodyOmitted\":true";

}  // namespace

RecordBody append_message_record(std::string& out, std::string_view id, std::uint64_t size,
                                 const MessageSummary& s, bool omit_body) {
  JsonBuilder j(out);
  j.begin_object();
  j.key("Attachments").begin_array();
  for (std::size_t i = 0; i < s.attachments.size(); ++i) {
    j.begin_object();
    j.key("FileName").value(s.attachments[i].file_name);
    j.key("Id").value(std::to_string(i));
    j.key("Size").value(s.attachments[i].size);
    j.end_object();
  }
  j.end_array();
  RecordBody body;
  j.key("Body");
  body.at = out.size();
  if (omit_body) j.raw(kOmitted);
  else j.value(s.body_html);
  body.end = out.size();
  body.omitted = omit_body;
  if (!s.cc.empty()) j.key("Cc").value(s.cc);
  j.key("Date").value(s.date);
  j.key("From").value(s.from);
  j.key("HasAttachments").value(!s.attachments.empty());
  j.key("Id").value(id);
  j.key("Preview").value(s.preview);
  j.key("Size").value(size);
  j.key("Subject").value(s.subject);
  j.key("To").value(s.to);
  j.end_object();
  return body;
}

void omit_record_body(std::string& record, RecordBody& body) {
  if (body.omitted) return;
  // Only offsets up to body.at stay true after this; the text behind the body moves.
  record.replace(body.at, body.size(), kOmitted);
  body.end = body.at + kOmitted.size();
  body.omitted = true;
}

}  // namespace tamlo
