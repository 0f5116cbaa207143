#include "mail/message_lookup.h"

#include "mail/folder_tree.h"
#include "mail/message_id.h"

namespace tamlo {

bool LocatedMessage::locate(const std::string& path, const std::string& message_id, std::string& error) {
  MailboxFile root;
  if (!root.open(path, error)) return false;
  MessageIdParts id;
  std::string mailbox_path;
  if (!parse_message_id(message_id, id) || !resolve_folder(path, id.folder_id, mailbox_path) ||
      mailbox_path.empty()) {
    error = "Message not found: " + message_id;
    return false;
  }
  if (!file_.open(mailbox_path, error)) return false;
  // Up to 8 MiB in the scanner's buffer; a larger message is mapped instead.
  scanner_ = std::make_unique<MboxScanner>(file_.fd(), file_.size(), true, 8ull << 20);
  // The check (folder, offset and length) tells a stale or mistyped id from a real one.
  if (!scanner_->start_at(id.offset) || !scanner_->next(span_, &bytes_) || span_.offset != id.offset ||
      message_check(id.folder_id, span_.offset, span_.data_length) != id.check) {
    error = scanner_->error().empty() ? "Message not found: " + message_id
                                      : scanner_->error() + ": " + mailbox_path;
    return false;
  }
  if (scanner_->bytes_dropped()) {
    if (!mapped_.map(file_.fd(), span_.data_offset, span_.data_length, error)) return false;
    bytes_ = std::string_view(mapped_.data(), static_cast<std::size_t>(mapped_.size()));
  }
  folder_id_ = std::move(id.folder_id);
  return true;
}

}  // namespace tamlo
