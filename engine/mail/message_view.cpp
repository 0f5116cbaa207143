#include "mail/message_view.h"

#include <gmime/gmime.h>

#include "base/ascii.h"
#include "base/civil_date.h"

namespace tamlo::convert {
namespace {

// The usual file extension of a media type, or empty.
std::string_view extension_for(std::string_view media_type) {
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"application/gzip", ".gz"},
      {"application/json", ".json"},
      {"application/msword", ".doc"},
      {"application/octet-stream", ".bin"},
      {"application/pdf", ".pdf"},
      {"application/pkcs7-signature", ".p7s"},
      {"application/rtf", ".rtf"},
      {"application/vnd.ms-excel", ".xls"},
      {"application/vnd.ms-powerpoint", ".ppt"},
      {"application/vnd.oasis.opendocument.text", ".odt"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/x-pkcs7-signature", ".p7s"},
      {"application/xml", ".xml"},
      {"application/zip", ".zip"},
      {"audio/mpeg", ".mp3"},
      {"audio/wav", ".wav"},
      {"image/bmp", ".bmp"},
      {"image/gif", ".gif"},
      {"image/jpeg", ".jpg"},
      {"image/jpg", ".jpg"},
      {"image/png", ".png"},
      {"image/svg+xml", ".svg"},
      {"image/tiff", ".tif"},
      {"image/webp", ".webp"},
      {"message/rfc822", ".eml"},
      {"text/calendar", ".ics"},
      {"text/csv", ".csv"},
      {"text/html", ".html"},
      {"text/plain", ".txt"},
      {"text/vcard", ".vcf"},
      {"text/x-vcard", ".vcf"},
      {"text/xml", ".xml"},
      {"video/mp4", ".mp4"},
  };
  for (const auto& [type, ext] : kKnown)
    if (ascii_iequals(type, media_type)) return ext;
  if (media_type.size() > 5 && ascii_iequals(media_type.substr(0, 5), "text/")) return ".txt";
  return {};
}

}  // namespace

std::string fallback_attachment_name(const AttachmentView& a, std::size_t index) {
  return "attachment-" + std::to_string(index + 1) + std::string(extension_for(a.media_type));
}

std::string attachment_name(const AttachmentView& a, std::size_t index) {
  return a.file_name.empty() ? fallback_attachment_name(a, index) : a.file_name;
}

bool MessageViewBuilder::build(std::string_view stored, std::string_view from_line, bool mime, bool strip,
                               MessageView& view, std::string& error) {
  message_.open(stored, from_line);
  return fill(view, mime, strip, error);
}

bool MessageViewBuilder::build_exact(std::string_view message, std::string_view from_line, bool mime, bool strip,
                                     MessageView& view, std::string& error) {
  message_.open_exact(message, from_line);
  return fill(view, mime, strip, error);
}

bool MessageViewBuilder::fill(MessageView& view, bool mime, bool strip, std::string& error) {
  view = MessageView{};
  view.from_line = message_.from_line();
  view.stored_size = message_.stored().size();
  view.raw = message_.bytes();
  view.subject = message_.subject();
  read_addresses(view, mime || strip);
  view.message_id = message_.message_id();
  view.date_iso = message_.date_iso();
  view.date_unix = message_.date_unix();
  if (!mime && !strip) return true;
  return read_parts(view, strip, error);
}

void MessageViewBuilder::read_addresses(MessageView& view, bool all) {
  if (addresses || all || view.from_line.empty()) {
    view.from = message_.from();
    view.sender_address = message_.sender_address();
    if (recipients || all) {
      view.to = message_.to();
      view.cc = message_.cc();
    }
  }
}

bool MessageViewBuilder::deepen(MessageView& view, bool strip, std::string& error) {
  if (!addresses || !recipients) read_addresses(view, true);
  return read_parts(view, strip, error);
}

bool MessageViewBuilder::read_parts(MessageView& view, bool strip, std::string& error) {
  if (direct_bodies && bodies && message_.direct_body_texts(view.text_body, view.html_body)) return true;
  // A message written anew without its attachments keeps its header fields whole.
  view.mime = message_.mime(strip);
  if (!view.mime) {
    error = "Message could not be read";
    return false;
  }
  if (strip) {
    const std::string_view rewritten = message_.without_attachments(false);
    if (!rewritten.empty()) view.raw = rewritten;
  }
  if (bodies) message_.body_texts(view.text_body, view.html_body, long_text_limit, view.long_text);
  if (!strip) {
    for (const AttachmentEntry& e : message_.attachments()) {
      AttachmentView a;
      a.file_name = e.file_name;
      a.media_type = e.media_type;
      a.object = e.object;
      if (const char* cid = g_mime_object_get_content_id(e.object)) a.content_id = cid;
      const char* disposition = g_mime_object_get_disposition(e.object);
      a.is_inline = disposition && g_ascii_strcasecmp(disposition, "inline") == 0;
      view.attachments.push_back(std::move(a));
    }
  }
  return true;
}

std::optional<std::int64_t> parse_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  int y = std::stoi(std::string(t.substr(0, 4))), m = std::stoi(std::string(t.substr(5, 2))),
      d = std::stoi(std::string(t.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1 || d > 31 || !g_date_valid_dmy(static_cast<GDateDay>(d), static_cast<GDateMonth>(m),
                                                                  static_cast<GDateYear>(y)))
    return std::nullopt;
  return days_from_civil(y, m, d);
}

}  // namespace tamlo::convert
