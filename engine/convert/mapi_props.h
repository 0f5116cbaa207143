// The MAPI properties of a message, its recipients and its attachments, as the
// Outlook file formats store them: tags, and values in their stored byte form
// (strings UTF-16LE without a terminator, times as FILETIME).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/format_writer.h"

namespace tamlo::convert::mapi {

// Property types.
inline constexpr std::uint16_t kInt16 = 0x0002;
inline constexpr std::uint16_t kInt32 = 0x0003;
inline constexpr std::uint16_t kBoolean = 0x000B;
inline constexpr std::uint16_t kInt64 = 0x0014;
inline constexpr std::uint16_t kUnicode = 0x001F;
inline constexpr std::uint16_t kTime = 0x0040;
inline constexpr std::uint16_t kBinary = 0x0102;

// The attachment size's tag: the MSG writer sets its value once a streamed attachment is written.
inline constexpr std::uint32_t kAttachSizeTag = 0x0E20u << 16 | kInt32;

inline bool is_variable(std::uint16_t type) { return type == kUnicode || type == kBinary; }

struct Property {
  std::uint32_t tag = 0;     // id << 16 | type
  std::uint64_t value = 0;   // fixed-size types
  std::string data;          // variable-size types
  // Set by the *_ref() calls instead of `data`: bytes the caller keeps alive,
  // UTF-8 for a string (converted as it is written).
  std::string_view source;
  bool by_reference = false;
  GMimePart* part = nullptr;  // by reference: a text part to read in blocks (read_part_text())
  // By reference: an attachment whose decoded bytes are read in blocks (read_attachment()).
  GMimeObject* attachment = nullptr;
  std::uint16_t id() const { return static_cast<std::uint16_t>(tag >> 16); }
  std::uint16_t type() const { return static_cast<std::uint16_t>(tag & 0xffff); }
};

class PropertyList {
 public:
  void add_string(std::uint16_t id, std::string_view utf8);
  void add_binary(std::uint16_t id, std::string bytes);
  void add_string_ref(std::uint16_t id, std::string_view utf8);
  void add_binary_ref(std::uint16_t id, std::string_view bytes);
  void add_part_ref(std::uint16_t id, GMimePart* text_part);
  void add_attachment_ref(std::uint16_t id, GMimeObject* attachment);
  void add_int32(std::uint16_t id, std::uint32_t v) { add_fixed(id, kInt32, v); }
  void add_bool(std::uint16_t id, bool v) { add_fixed(id, kBoolean, v ? 1 : 0); }
  void add_time(std::uint16_t id, std::uint64_t filetime) { add_fixed(id, kTime, filetime); }
  void add_fixed(std::uint16_t id, std::uint16_t type, std::uint64_t v);
  // Sorted by tag, as the formats keep them.
  const std::vector<Property>& items();
  const Property* find(std::uint32_t tag) const;
  // The items, sorted, moved out: the list is empty after.
  std::vector<Property> release();

 private:
  void push(Property p);

  std::vector<Property> items_;
  bool sorted_ = true;
};

// UTF-8 (made valid) to UTF-16LE, without a terminator.
std::string utf16le(std::string_view utf8);
// The same in pieces, each made from at most `block` bytes of `utf8`: a huge
// text is never converted whole.
void utf16le_blocks(std::string_view utf8, std::size_t block, const std::function<void(std::string_view)>& f);
// utf16le() of a text that comes in pieces cut anywhere: each piece is converted
// but for a sequence the next one may end.
class Utf16Pieces {
 public:
  explicit Utf16Pieces(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void add(std::string_view utf8);
  void finish();

 private:
  std::function<void(std::string_view)> out_;
  std::string held_;
};
// Seconds since 1970 to 100 ns since 1601.
std::uint64_t filetime(std::int64_t unix_seconds);

// Recipient types.
inline constexpr std::uint32_t kTo = 1, kCc = 2, kBcc = 3;

struct Address {
  std::string name, address;
};

struct Recipient {
  std::uint32_t type = kTo;
  Address who;
};

// The message's recipients from its parsed headers (groups flattened).
std::vector<Recipient> recipients(const MessageView& m);
// The first From mailbox.
Address sender(const MessageView& m);

// With `bodies_by_reference`, the body values refer to `m` (add_*_ref()), its
// long_text included; without, a long_text is read whole.
PropertyList message_properties(const MessageView& m, bool bodies_by_reference = false);
PropertyList recipient_properties(const Recipient& r, std::uint32_t row);
std::vector<PropertyList> recipient_properties(const MessageView& m);
// One attachment object of an Outlook item: an attachment of the message, or a
// hidden one for a picture its HTML body shows by cid: that is no attachment
// of its own, so readers can still show the picture in the body.
struct OutlookAttachment {
  AttachmentView view;
  bool hidden = false;
};
// The message's attachments in order, then its hidden pictures.
std::vector<OutlookAttachment> outlook_attachments(const MessageView& m);
// Reads the attachment's bytes, or with `streamed` leaves them to be read in blocks as
// they are written (Property::attachment), whose writer sets the size (0x0E20). A nameless one is
// named as the other writers name it.
PropertyList attachment_properties(const OutlookAttachment& a, std::uint32_t number, bool streamed = false);

}  // namespace tamlo::convert::mapi
