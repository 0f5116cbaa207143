#include "message_record.h"

#include "json_out.h"

namespace tamlo {

void append_message_record(std::string& out, std::string_view id, std::uint64_t size, const MessageSummary& s) {
  JsonBuilder j(out);
  j.begin_object();
  j.key("Id").value(id);
  j.key("Subject").value(s.subject);
  j.key("From").value(s.from);
  j.key("To").value(s.to);
  j.key("Date").value(s.date);
  j.key("Size").value(size);
  j.key("HasAttachments").value(!s.attachments.empty());
  j.key("Attachments").begin_array();
  for (std::size_t i = 0; i < s.attachments.size(); ++i) {
    j.begin_object();
    j.key("Id").value(std::to_string(i));
    j.key("FileName").value(s.attachments[i].file_name);
    j.key("Size").value(s.attachments[i].size);
    j.end_object();
  }
  j.end_array();
  j.key("Body").value(s.body_html);
  j.key("Preview").value(s.preview);
  j.end_object();
}

}  // namespace tamlo
