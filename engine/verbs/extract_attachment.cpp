// extract-attachment <mailbox> <messageId> <index>: one attachment's decoded
// bytes as standard Base64, with its media type, file name and size.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <gmime/gmime.h>

#include "json_out.h"
#include "mail/message_lookup.h"
#include "mail/message.h"
#include "base/text_util.h"
#include "verbs/verbs.h"

namespace tamlo {
namespace {

bool parse_index(const std::string& text, long long& value) {
  if (text.empty() || text.size() > 19) return false;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  errno = 0;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

int run_extract_attachment(const Args& args) {
  if (args.size() != 3) return fail("Usage: extract-attachment <mailbox file> <message id> <attachment index>");
  const std::string& path = args[0];
  const std::string& message_id = args[1];
  long long index = 0;
  if (!parse_index(args[2], index)) return fail("Invalid attachment index: " + args[2]);

  std::string error;
  LocatedMessage message;
  if (!message.locate(path, message_id, error)) return fail(error);

  Message parsed;
  parsed.open(message.bytes(), {});
  const bool ok = message.mapped() ? parsed.listed_mime_in_place(message.mapped(), message.bytes().size())
                                   : parsed.listed_mime();
  if (!ok) return fail("Message could not be read: " + message_id);
  const std::vector<AttachmentEntry>& entries = parsed.attachments();
  if (index < 0 || static_cast<unsigned long long>(index) >= entries.size()) {
    return fail("Attachment index " + std::to_string(index) + " out of range (message has " +
                std::to_string(entries.size()) + (entries.size() == 1 ? " attachment)" : " attachments)"));
  }
  const AttachmentEntry& entry = entries[static_cast<std::size_t>(index)];

  // Keys in byte order: the program hands the text on unparsed. The content is
  // decoded and put into Base64 block by block straight onto stdout, so a large
  // attachment is never held whole (nor its Base64 text).
  LineSink& sink = stdout_sink();
  std::string out = "{";
  // A text part's declared charset, so its preview decodes it; none means UTF-8.
  const char* charset = g_mime_object_get_content_type_parameter(entry.object, "charset");
  if (charset && *charset && g_str_has_prefix(entry.media_type.c_str(), "text/")) {
    out += "\"Charset\":";
    append_json_string(out, charset);
    out += ',';
  }
  out += "\"Content\":\"";
  std::string carry;  // decoded bytes not yet a multiple of three
  const std::uint64_t size = read_attachment(entry, [&](std::string_view block) {
    carry.append(block);
    const std::size_t whole = carry.size() / 3 * 3;
    append_base64(out, reinterpret_cast<const unsigned char*>(carry.data()), whole);
    carry.erase(0, whole);
    if (out.size() >= (1u << 20)) {
      sink.write(out);
      out.clear();
    }
  });
  append_base64(out, reinterpret_cast<const unsigned char*>(carry.data()), carry.size());
  out += "\",\"FileName\":";
  append_json_string(out, entry.file_name);
  out += ",\"MediaType\":";
  append_json_string(out, entry.media_type);
  out += ",\"Size\":";
  append_json_uint(out, size);
  out += ",\"Success\":true}";
  sink.write(out);
  sink.end_line();
  return 0;
}

}  // namespace tamlo
