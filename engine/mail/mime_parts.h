// The parts of a parsed message: the one rule of what an attachment is, the body parts
// beside them, and their decoded bytes and texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimePart GMimePart;

namespace tamlo {

// Attachments in depth-first order: a part with Content-Disposition attachment,
// a non-text part with a file name, or an attached message (message/rfc822); and
// parts nested deeper than the parser goes, as one message of their text.
struct AttachmentEntry {
  GMimeObject* object = nullptr;  // owned by the message
  bool is_message = false;
  std::string file_name;
  std::string media_type;
};

// The attachment rule of one leaf part, for the GMime walk and the direct reader
// alike: a part with Content-Disposition attachment, or a named part that is no text
// or comes after a body text (mailers send .txt or .html files inline with a name;
// the first named text is still the body).
bool is_attached_part(bool attachment_disposition, bool named, bool text, bool body_text_seen);

// The first text/plain and text/html parts that are not attachments, null when absent.
struct BodyParts {
  GMimePart* plain = nullptr;
  GMimePart* html = nullptr;
};
// The body parts of `message`, with its attachments appended to `attachments` (their
// names not yet cut for display).
BodyParts find_body_parts(GMimeMessage* message, std::vector<AttachmentEntry>& attachments);

std::vector<AttachmentEntry> list_attachments(GMimeMessage* message);
// Takes the listed attachments out of the message (the one rule of what an attachment
// is, for conversion and sending alike); a message that is nothing but an attachment
// gets an empty text body.
void remove_attachments(GMimeMessage* message, const std::vector<AttachmentEntry>& entries);
// Decoded bytes of an attachment (an attached message: its RFC 5322 text).
std::string attachment_bytes(const AttachmentEntry& entry);
std::uint64_t attachment_size(const AttachmentEntry& entry);
// The same bytes decoded in small blocks to `fd` (not closed); false with `why`
// when a write fails.
bool write_attachment(const AttachmentEntry& entry, int fd, std::string& why);
// The same bytes handed to `chunk` in blocks of at most 64 KiB; gives their count.
std::uint64_t read_attachment(const AttachmentEntry& entry, const std::function<void(std::string_view)>& chunk);

// The body as the reader sees it: the first text/plain and text/html parts that
// are not attachments, decoded to UTF-8 (empty when absent).
void body_texts(GMimeMessage* message, std::string& plain, std::string& html);
// The same with a plain text part longer than `limit` bytes as stored left undecoded:
// `long_plain` is then that part and `plain` empty (read it with read_part_text()).
void body_texts(GMimeMessage* message, std::string& plain, std::string& html, std::uint64_t limit,
                GMimePart*& long_plain);
// The decoded text of a text part as body_texts() gives it, handed to `chunk` in
// blocks until it returns false.
void read_part_text(GMimePart* part, const std::function<bool(std::string_view)>& chunk);
// The whole decoded text of a text part, as read_part_text() gives it.
std::string part_text(GMimePart* part);

}  // namespace tamlo
