#include "message_page.h"

#include <gmime/gmime.h>

namespace tamlo::convert {
namespace {

std::string strip_brackets(std::string_view id) {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return std::string(id);
}

}  // namespace

std::string readable_date(std::string_view iso) {
  if (iso.size() == 20 && iso[10] == 'T' && iso[19] == 'Z')
    return std::string(iso.substr(0, 10)) + " " + std::string(iso.substr(11, 8)) + " UTC";
  return std::string(iso);
}

std::vector<std::pair<std::string, std::string>> header_rows(const MessageView& m) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](const char* label, const std::string& value) {
    if (!value.empty()) rows.emplace_back(label, value);
  };
  add("From", m.from);
  add("To", m.to);
  add("Cc", m.cc);
  add("Date", readable_date(m.date_iso));
  return rows;
}

GMimeObject* part_by_content_id(GMimeMessage* message, std::string_view content_id) {
  if (!message || content_id.empty()) return nullptr;
  const std::string wanted = strip_brackets(content_id);
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(message));
  GMimeObject* found = nullptr;
  // The iterator walks the whole tree, attached messages included.
  for (bool more = g_mime_part_iter_is_valid(it); more && !found; more = g_mime_part_iter_next(it)) {
    GMimeObject* part = g_mime_part_iter_get_current(it);
    if (!GMIME_IS_PART(part)) continue;
    const char* cid = g_mime_object_get_content_id(part);
    if (cid && strip_brackets(cid) == wanted) found = part;
  }
  g_mime_part_iter_free(it);
  return found;
}

std::optional<std::string> content_id_bytes(const MessageView& m, std::string_view content_id) {
  const std::string wanted = strip_brackets(content_id);
  for (const AttachmentView& a : m.attachments)
    if (!a.content_id.empty() && strip_brackets(a.content_id) == wanted) return a.bytes();
  GMimeObject* part = part_by_content_id(m.mime, wanted);
  if (!part) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return std::nullopt;
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  return out;
}

}  // namespace tamlo::convert
