// extract-attachment <mailbox> <messageId> <index>: one attachment's decoded
// bytes as standard Base64, with its media type, file name and size.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "json_out.h"
#include "message_lookup.h"
#include "mime_summary.h"
#include "text_util.h"
#include "verbs.h"

namespace tamlo {
namespace {

// Takes an optional sign and then digits only, so blanks, an empty text or a lone "-" are refused.
// The limit of 19 characters counts the sign.
bool parse_index(const std::string& text, long long& value) {
  if (text.empty() || text.size() > 19) return false;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  // strtoll reports overflow through errno and leaves it alone on success, so an old value must be
  // cleared first. The length test isn't enough: 9999999999999999999 has 19 digits, yet exceeds a
  // long long.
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

  MimeReader reader;
  ParsedMessage parsed;
  if (!reader.parse(message.bytes(), parsed)) return fail("Message could not be read: " + message_id);
  std::vector<AttachmentEntry> entries = list_attachments(parsed.get());
  // Indexes count from zero: with two attachments, 0 and 1 pass. "-1" parses as a number and is
  // turned down here, with the count in the reply.
  if (index < 0 || static_cast<unsigned long long>(index) >= entries.size()) {
    return fail("Attachment index " + std::to_string(index) + " out of range (message has " +
                std::to_string(entries.size()) + (entries.size() == 1 ? " attachment)" : " attachments)"));
  }
  const AttachmentEntry& entry = entries[static_cast<std::size_t>(index)];
  std::string content = attachment_bytes(entry);

  std::string out;
  // Four characters for every three bytes, plus room for a last partial quantum and the other
  // keys: 300 bytes reserve 656.
  out.reserve(content.size() / 3 * 4 + 256);
  JsonBuilder j(out);
  // Keys in byte order: the program hands the text on unparsed.
  j.begin_object();
  j.key("Content").raw("\"");  // the Base64 text goes straight into `out`
  append_base64(out, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  out += '"';
  j.key("FileName").value(entry.file_name);
  j.key("MediaType").value(entry.media_type);
  // Counts the decoded bytes: four bytes give Size 4, though Content holds eight characters.
  j.key("Size").value(static_cast<std::uint64_t>(content.size()));
  j.key("Success").value(true);
  j.end_object();
  stdout_sink().write_line(out);
  return 0;
}

}  // namespace tamlo
