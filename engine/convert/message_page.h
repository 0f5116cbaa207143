// What the page formats (HTML, PDF) show of a message besides its body: the
// header rows, and the pictures its HTML body refers to by cid:.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "convert/format_writer.h"

namespace tamlo::convert {

// From, To, Cc and Date, in that order; empty ones left out.
std::vector<std::pair<std::string, std::string>> header_rows(const MessageView& message);

// "2023-01-02 10:00:00 UTC" from "2023-01-02T10:00:00Z"; other text as it is.
std::string readable_date(std::string_view date_iso);

// The MIME part of the message whose Content-ID is `content_id` (without angle
// brackets), or null.
GMimeObject* part_by_content_id(GMimeMessage* message, std::string_view content_id);

// The decoded bytes of a part with that Content-ID: an attachment's, or a part
// of the message that is no attachment (pictures of multipart/related).
std::optional<std::string> content_id_bytes(const MessageView& message, std::string_view content_id);

// The same look-ups for many references: the message's parts by Content-ID,
// indexed on first use by one walk of the message. The message must outlive it.
class ContentIdIndex {
 public:
  explicit ContentIdIndex(const MessageView& message) : view_(&message), message_(message.mime) {}
  explicit ContentIdIndex(GMimeMessage* message) : message_(message) {}
  GMimeObject* part(std::string_view content_id);
  std::optional<std::string> bytes(std::string_view content_id);

 private:
  void build();
  const MessageView* view_ = nullptr;
  GMimeMessage* message_ = nullptr;
  bool built_ = false;
  std::unordered_map<std::string, const AttachmentView*> attachments_;
  std::unordered_map<std::string, GMimeObject*> parts_;
};

}  // namespace tamlo::convert
