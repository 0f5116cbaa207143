// Finding one message from its id: the id holds the folder and the offset of the
// message's From_ line, so the file is read from there, not from its start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"

namespace tamlo {

class LocatedMessage {
 public:
  // Opens `path` (the mailbox the user chose) and reaches the message `message_id` of
  // one of its folders. On failure `error` is the sentence to print: the mailbox's own
  // error, a read error, or "Message not found: <id>".
  bool locate(const std::string& path, const std::string& message_id, std::string& error);

  const std::string& folder_id() const { return folder_id_; }
  const MessageSpan& span() const { return span_; }
  // Valid while this object lives.
  std::string_view bytes() const { return bytes_; }
  // A message too large for the reader's buffer is a private mapping: its bytes may
  // be changed in place (MimeReader::parse_in_place); null otherwise.
  char* mapped() const { return mapped_.data(); }

 private:
  MailboxFile file_;
  std::unique_ptr<MboxScanner> scanner_;
  std::string folder_id_;
  MessageSpan span_;
  std::string_view bytes_;
  MappedRegion mapped_;
};

}  // namespace tamlo
