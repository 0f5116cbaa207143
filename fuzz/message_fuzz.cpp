// One stored message over arbitrary bytes, read the two ways the message object knows:
// where the direct reader takes the message, its body texts and record fields must be
// what GMime's parse gives; the header fields every export shows come from the one
// header scan and are read without a fault whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/message.h"

namespace {

bool same(const tamlo::MessageSummary& a, const tamlo::MessageSummary& b) {
  if (a.subject != b.subject || a.from != b.from || a.to != b.to || a.cc != b.cc || a.date != b.date ||
      a.body_html != b.body_html || a.preview != b.preview || a.attachments.size() != b.attachments.size())
    return false;
  for (std::size_t i = 0; i < a.attachments.size(); ++i)
    if (a.attachments[i].file_name != b.attachments[i].file_name || a.attachments[i].size != b.attachments[i].size)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stored(reinterpret_cast<const char*>(data), size);
  static tamlo::Message message;

  // Records: the direct reader (falling back to GMime) against GMime alone.
  message.open(stored, {});
  tamlo::MessageSummary direct, parsed;
  message.summarize(direct, true, true);
  message.summarize(parsed, true, false);
  if (!same(direct, parsed)) std::abort();

  // Exports: body texts the direct reader takes are those of the parse.
  message.open(stored, "From a@example.com Mon Jan  2 10:00:00 2023");
  (void)message.subject();
  (void)message.from();
  (void)message.to();
  (void)message.message_id();
  (void)message.date_iso();
  std::string plain, html;
  if (message.direct_body_texts(plain, html)) {
    std::string gm_plain, gm_html;
    GMimePart* long_plain = nullptr;
    if (!message.mime()) std::abort();
    message.body_texts(gm_plain, gm_html, 0, long_plain);
    if (plain != gm_plain || html != gm_html) std::abort();
  } else if (message.mime()) {
    (void)message.attachments();
    (void)message.without_attachments(true);
  }
  return 0;
}
