/*
 * Turns a message's header fields into labelled rows and finds the content that HTML refers to by
 * Content-ID. Look-ups go through ContentIdIndex, which on first use fills one map from the listed
 * attachments and one from the MIME parts. Stored and requested ids both lose their angle
 * brackets, so either form matches. The free functions build an index for a single call, so
 * repeated look-ups should share one ContentIdIndex.
 */
#include "convert/message_page.h"

#include <gmime/gmime.h>

namespace tamlo::convert {
namespace {

std::string strip_brackets(std::string_view id) {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return std::string(id);
}

}  // namespace

std::string readable_date(std::string_view iso) {
  // Only the length and the positions of 'T' and 'Z' are tested; a date with a fraction or an
  // offset passes through unchanged.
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
  return ContentIdIndex(message).part(content_id);
}

std::optional<std::string> content_id_bytes(const MessageView& m, std::string_view content_id) {
  return ContentIdIndex(m).bytes(content_id);
}

void ContentIdIndex::build() {
  // Set even when there is no message to walk, so build() runs once per index.
  built_ = true;
  if (view_)
    for (const AttachmentView& a : view_->attachments)
      if (!a.content_id.empty()) attachments_.emplace(strip_brackets(a.content_id), &a);
  if (!message_) return;
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(message_));
  // The iterator walks the whole tree, attached messages included; the first part of an id wins.
  for (bool more = g_mime_part_iter_is_valid(it); more; more = g_mime_part_iter_next(it)) {
    GMimeObject* part = g_mime_part_iter_get_current(it);
    if (!GMIME_IS_PART(part)) continue;
    if (const char* cid = g_mime_object_get_content_id(part)) parts_.emplace(strip_brackets(cid), part);
  }
  g_mime_part_iter_free(it);
}

GMimeObject* ContentIdIndex::part(std::string_view content_id) {
  if (!message_ || content_id.empty()) return nullptr;
  if (!built_) build();
  auto it = parts_.find(strip_brackets(content_id));
  return it == parts_.end() ? nullptr : it->second;
}

// Attachments come before other parts with the same id. A part without content gives nullopt, not
// an empty string.
std::optional<std::string> ContentIdIndex::bytes(std::string_view content_id) {
  if (!built_) build();
  const std::string wanted = strip_brackets(content_id);
  if (auto a = attachments_.find(wanted); a != attachments_.end()) return a->second->bytes();
  GMimeObject* found = wanted.empty() ? nullptr : part(wanted);
  if (!found) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(found));
  if (!content) return std::nullopt;
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // Copied before the unref, because the array belongs to the stream.
  std::string out(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  return out;
}

}  // namespace tamlo::convert
