// The MAPI view of a message.
#include "convert/mapi_props.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "mail/message_view.h"
#include "mail/mime_summary.h"

namespace tamlo::convert::mapi {
namespace {

// Property ids.
enum : std::uint16_t {
  kImportance = 0x0017,
  kMessageClass = 0x001A,
  kSubject = 0x0037,
  kClientSubmitTime = 0x0039,
  kSentRepresentingName = 0x0042,
  kSentRepresentingAddrType = 0x0064,
  kSentRepresentingEmail = 0x0065,
  kConversationTopic = 0x0070,
  kTransportHeaders = 0x007D,
  kRecipientType = 0x0C15,
  kSenderName = 0x0C1A,
  kSenderAddrType = 0x0C1E,
  kSenderEmail = 0x0C1F,
  kDisplayBcc = 0x0E02,
  kDisplayCc = 0x0E03,
  kDisplayTo = 0x0E04,
  kDeliveryTime = 0x0E06,
  kMessageFlags = 0x0E07,
  kMessageSize = 0x0E08,
  kHasAttachments = 0x0E1B,
  kNormalizedSubject = 0x0E1D,
  kAttachSize = 0x0E20,
  kAttachNumber = 0x0E21,
  kObjectType = 0x0FFE,
  kBody = 0x1000,
  kHtml = 0x1013,
  kMessageId = 0x1035,
  kReferences = 0x1039,
  kInReplyTo = 0x1042,
  kRowId = 0x3000,
  kDisplayName = 0x3001,
  kAddrType = 0x3002,
  kEmailAddress = 0x3003,
  kCreationTime = 0x3007,
  kModificationTime = 0x3008,
  kStoreSupportMask = 0x340D,
  kAttachData = 0x3701,
  kAttachExtension = 0x3703,
  kAttachFilename = 0x3704,
  kAttachMethod = 0x3705,
  kAttachLongFilename = 0x3707,
  kAttachMimeTag = 0x370E,
  kAttachContentId = 0x3712,
  kAttachDisposition = 0x3716,
  kDisplayType = 0x3900,
  kSmtpAddress = 0x39FE,
  kTransmittableName = 0x3A20,
  kInternetCodepage = 0x3FDE,
  kMessageCodepage = 0x3FFD,
  kSenderSmtp = 0x5D01,
  kSentRepresentingSmtp = 0x5D02,
  // Entries may stand in any order here: PropertyList sorts by tag before handing its items out.
  kRenderingPosition = 0x370B,
  kAttachFlags = 0x3714,
  kAttachmentHidden = 0x7FFE,
};

constexpr std::uint32_t kUtf8Codepage = 65001;
constexpr std::uint32_t kMsgFlagRead = 0x1, kMsgFlagHasAttach = 0x10;
constexpr std::uint32_t kStoreUnicodeOk = 0x00040000;
constexpr std::uint32_t kAttachRenderedInBody = 0x4;

// Appends one Recipient per mailbox. A group contributes its members, at whatever depth, under the
// type of the header it stood in, and its own name is dropped. A null list adds nothing, so
// callers pass on a header's list unchecked.
void add_addresses(InternetAddressList* list, std::uint32_t type, std::vector<Recipient>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), type, out);
      continue;
    }
    Recipient r;
    r.type = type;
    const char* name = internet_address_get_name(a);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    r.who.name = name ? name : "";
    r.who.address = addr ? addr : "";
    // A mailbox without a display name shows its address, so display_list() has something to print
    // for it.
    if (r.who.name.empty()) r.who.name = r.who.address;
    out.push_back(std::move(r));
  }
}

// Joins the names of one recipient type in list order, such as "Ann; Bob"; without a match the
// result is empty, and the property is still written with it.
std::string display_list(const std::vector<Recipient>& rs, std::uint32_t type) {
  std::string out;
  for (const Recipient& r : rs) {
    if (r.type != type) continue;
    if (!out.empty()) out += "; ";
    out += r.who.name;
  }
  return out;
}

// The header block of the message, without the blank line that ends it.
std::string_view header_block(std::string_view raw) {
  // Looks for a line feed followed directly by LF or CRLF, so both line ending styles work. For
  // "A: b\r\n\r\nhi" the match is at index 5 and "A: b\r\n" is returned, the last header keeping
  // its line end. Without a blank line the whole text counts as headers. The result is a view into
  // `raw`.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\n') continue;
    if (i + 1 < raw.size() && raw[i + 1] == '\n') return raw.substr(0, i + 1);
    if (i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n') return raw.substr(0, i + 1);
  }
  return raw;
}

std::string without_brackets(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
  // One pair of brackets comes off, and only if both ends have it; the size test keeps front() and
  // back() off an empty view.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return std::string(id);
}

// The content ids that `cid:` links of the HTML name, undoing %XX escapes (RFC 2392).
std::unordered_set<std::string> linked_content_ids(std::string_view html) {
  std::unordered_set<std::string> out;
  // Scans the plain text without parsing tags, so "cid:" counts wherever it stands, in either
  // case.
  for (std::size_t p = 0; p + 4 <= html.size(); ++p) {
    if (g_ascii_strncasecmp(html.data() + p, "cid:", 4) != 0) continue;
    // A letter, digit, '-' or '.' in front means that "cid:" is the tail of a longer word, as in
    // "acid:x".
    if (p > 0 && (g_ascii_isalnum(html[p - 1]) || html[p - 1] == '-' || html[p - 1] == '.')) continue;
    // The id runs to the next space, quote, bracket or parenthesis. strchr() also matches its own
    // terminator, so a NUL byte ends the id too.
    std::size_t end = p + 4;
    while (end < html.size() && !strchr(" \t\r\n\"'<>()", html[end])) ++end;
    std::string id;
    for (std::size_t i = p + 4; i < end; ++i) {
      // Both hex digits must lie inside the id; "a%40b" gives 4 << 4 | 0 = 0x40 and so "a@b",
      // while a cut-off or malformed escape is kept as written.
      if (html[i] == '%' && i + 2 < end && g_ascii_isxdigit(html[i + 1]) && g_ascii_isxdigit(html[i + 2])) {
        id += static_cast<char>(g_ascii_xdigit_value(html[i + 1]) << 4 | g_ascii_xdigit_value(html[i + 2]));
        i += 2;
      } else {
        id += html[i];
      }
    }
    if (!id.empty()) out.insert(std::move(id));
    // The loop's ++p then lands on `end`, so the text of an id is not searched again.
    p = end - 1;
  }
  return out;
}

// The extension includes its dot and starts at the last one: "a.tar.gz" gives ".gz". A name with
// no dot, or with its last dot in front like ".profile", gives an empty string.
std::string extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot));
}

}  // namespace

std::string utf16le(std::string_view utf8) {
  // One pass, ASCII first: this runs over every body and header of a conversion.
  // Each byte that does not start a valid sequence (overlong forms, surrogates,
  // values past U+10FFFF, NUL) becomes U+FFFD, as g_utf8_make_valid() does.
  std::string out;
  // Two output bytes per input byte are enough for every case: one byte makes one unit, two or
  // three bytes make one unit, and four make two. The unchecked writes through `w` rely on this
  // bound; the surplus is cut off at the end.
  out.resize(utf8.size() * 2);
  char* w = out.data();
  auto put = [&](std::uint32_t u) {
    *w++ = static_cast<char>(u & 0xff);
    *w++ = static_cast<char>(u >> 8);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    unsigned char c = *p;
    // NUL is kept out of this fast path; it falls through with n = 0 and is replaced.
    if (c >= 0x01 && c < 0x80) {
      *w++ = static_cast<char>(c);
      *w++ = 0;
      ++p;
      continue;
    }
    std::uint32_t u = 0;
    std::size_t n = 0;
    // `n` is the number of continuation bytes the lead byte asks for. It stays 0 for a stray
    // continuation byte, for C0 and C1, which could only start overlong forms, and for F5 and
    // above.
    if (c >= 0xC2 && c <= 0xDF) u = c & 0x1F, n = 1;
    else if (c >= 0xE0 && c <= 0xEF) u = c & 0x0F, n = 2;
    else if (c >= 0xF0 && c <= 0xF4) u = c & 0x07, n = 3;
    // Strictly greater, because the lead byte counts too: a three-byte sequence has n = 2 and
    // needs 3 bytes left. This also keeps p[i] inside the input.
    bool ok = n > 0 && static_cast<std::size_t>(end - p) > n;
    for (std::size_t i = 1; ok && i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) ok = false;
      else u = u << 6 | (p[i] & 0x3F);
    }
    // Two-byte sequences need no range test, since the lowest lead, C2, already gives at least
    // U+0080.
    if (ok && ((n == 2 && (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF))) || (n == 3 && (u < 0x10000 || u > 0x10FFFF))))
      ok = false;
    if (!ok) {
      put(0xFFFD);
      // Only the lead byte is skipped, so what follows is examined afresh: E2 41 becomes U+FFFD
      // and then "A".
      ++p;
      continue;
    }
    if (u >= 0x10000) {
      // Splits the 20 bits left into a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
      // 0x3D give D83D and lower bits 0x200 give DE00.
      u -= 0x10000;
      put(0xD800 | (u >> 10));
      put(0xDC00 | (u & 0x3FF));
    } else {
      put(u);
    }
    p += n + 1;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

void utf16le_blocks(std::string_view utf8, std::size_t block, const std::function<void(std::string_view)>& f) {
  // Four bytes is the longest UTF-8 sequence. With a smaller block the step back of up to three
  // bytes could reach an empty piece, and the loop would not advance.
  block = std::max<std::size_t>(block, 4);
  while (!utf8.empty()) {
    std::size_t cut = std::min(block, utf8.size());
    // With block 4, "abc" followed by E2 82 AC is first cut at 4, before 82; stepping back one
    // byte finds E2, so the pieces are "abc" and the whole three-byte sequence. The last piece
    // ends with the text and needs no such search.
    if (cut < utf8.size()) {
      // Before a byte that is no continuation byte, or after three that are: a
      // sequence cut there is invalid whole too, so the pieces convert alike.
      std::size_t c = cut;
      while (c > cut - 3 && (utf8[c] & 0xC0) == 0x80) --c;
      if ((utf8[c] & 0xC0) != 0x80) cut = c;
    }
    // The converted piece is a temporary: the callback must use or copy it before it returns.
    f(utf16le(utf8.substr(0, cut)));
    utf8.remove_prefix(cut);
  }
}

// Converts what was held back plus the new bytes, except for the tail from the last lead or ASCII
// byte on. That tail is held even when it is already complete, so finish() has to follow the last
// add() or the end of the text is lost.
void Utf16Pieces::add(std::string_view utf8) {
  std::string text = std::move(held_);
  text.append(utf8);
  // The last cut that utf16le_blocks() may make: before one of the last three
  // bytes that is no continuation byte, else at the end.
  std::size_t cut = text.size();
  // For "a" E2 82 the second byte from the end is E2, so "a" goes out and E2 82 waits; AC in the
  // next call completes it. Three continuation bytes at the end leave nothing held. So at most
  // three bytes are carried over.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back)
    if ((text[text.size() - back] & 0xC0) != 0x80) {
      cut = text.size() - back;
      break;
    }
  held_.assign(text, cut, std::string::npos);
  text.resize(cut);
  utf16le_blocks(text, 1u << 20, out_);
}

// Nothing can complete the held bytes now, so an unfinished sequence comes out as one U+FFFD per
// byte. Clearing them leaves the object ready for another text.
void Utf16Pieces::finish() {
  utf16le_blocks(held_, 1u << 20, out_);
  held_.clear();
}

// Shifts the epoch by the seconds between 1601 and 1970, then scales to 100 ns units: 0 becomes
// 116444736000000000. Times before 1601 are clamped to 0, as the unsigned result could not hold
// them.
std::uint64_t filetime(std::int64_t unix_seconds) {
  std::int64_t t = unix_seconds + 11644473600LL;
  if (t < 0) t = 0;
  return static_cast<std::uint64_t>(t) * 10000000ULL;
}

// Kept sorted only as long as tags come in ascending order; items() sorts otherwise.
void PropertyList::push(Property p) {
  // An equal tag clears the flag as well, which costs a sort but changes nothing, since the sort
  // is stable.
  sorted_ = sorted_ && (items_.empty() || items_.back().tag < p.tag);
  items_.push_back(std::move(p));
}

void PropertyList::add_string(std::uint16_t id, std::string_view utf8) {
  Property p;
  p.tag = static_cast<std::uint32_t>(id) << 16 | kUnicode;
  p.data = utf16le(utf8);
  push(std::move(p));
}

void PropertyList::add_binary(std::uint16_t id, std::string bytes) {
  Property p;
  p.tag = static_cast<std::uint32_t>(id) << 16 | kBinary;
  p.data = std::move(bytes);
  push(std::move(p));
}

void PropertyList::add_string_ref(std::uint16_t id, std::string_view utf8) {
  Property p;
  p.tag = static_cast<std::uint32_t>(id) << 16 | kUnicode;
  p.source = utf8;
  p.by_reference = true;
  push(std::move(p));
}

void PropertyList::add_binary_ref(std::uint16_t id, std::string_view bytes) {
  Property p;
  p.tag = static_cast<std::uint32_t>(id) << 16 | kBinary;
  p.source = bytes;
  p.by_reference = true;
  push(std::move(p));
}

// Keeps the bare pointer without taking a reference, as add_attachment_ref() does, so the MIME
// object has to outlive the property.
void PropertyList::add_part_ref(std::uint16_t id, GMimePart* text_part) {
  Property p;
  p.tag = static_cast<std::uint32_t>(id) << 16 | kUnicode;
  p.part = text_part;
  p.by_reference = true;
  push(std::move(p));
}

void PropertyList::add_attachment_ref(std::uint16_t id, GMimeObject* attachment) {
  Property p;
  p.tag = static_cast<std::uint32_t>(id) << 16 | kBinary;
  p.attachment = attachment;
  p.by_reference = true;
  push(std::move(p));
}

// The value is stored in 64 bits whatever the type; a writer takes the real width from the type
// half of the tag.
void PropertyList::add_fixed(std::uint16_t id, std::uint16_t type, std::uint64_t v) {
  Property p;
  p.tag = static_cast<std::uint32_t>(id) << 16 | type;
  p.value = v;
  push(std::move(p));
}

// Sorts on demand, which is why it is not const. Properties with equal tags keep the order they
// were added in. A later add may invalidate the returned reference's elements.
const std::vector<Property>& PropertyList::items() {
  if (!sorted_) {
    std::stable_sort(items_.begin(), items_.end(), [](const Property& a, const Property& b) { return a.tag < b.tag; });
    sorted_ = true;
  }
  return items_;
}

std::vector<Property> PropertyList::release() {
  items();
  std::vector<Property> out = std::move(items_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly; `sorted_` is true
  // after items(), which fits an empty list.
  items_.clear();
  return out;
}

// Compares the whole tag, type included, and scans linearly, so it works before sorting too. The
// pointer holds only until the list is next changed or sorted.
const Property* PropertyList::find(std::uint32_t tag) const {
  for (const Property& p : items_)
    if (p.tag == tag) return &p;
  return nullptr;
}

// To, then Cc, then Bcc: this order also decides the row numbers in recipient_properties().
std::vector<Recipient> recipients(const MessageView& m) {
  std::vector<Recipient> out;
  if (!m.mime) return out;
  add_addresses(g_mime_message_get_to(m.mime), kTo, out);
  add_addresses(g_mime_message_get_cc(m.mime), kCc, out);
  add_addresses(g_mime_message_get_bcc(m.mime), kBcc, out);
  return out;
}

Address sender(const MessageView& m) {
  Address a;
  if (m.mime) {
    std::vector<Recipient> from;
    // The type is only there because add_addresses() wants one; just the address of the first
    // entry is used. With no parsed From mailbox, the fields of the view below stand in.
    add_addresses(g_mime_message_get_from(m.mime), kTo, from);
    if (!from.empty()) return from.front().who;
  }
  a.address = m.sender_address;
  a.name = m.from.empty() ? m.sender_address : m.from;
  return a;
}

PropertyList message_properties(const MessageView& m, bool bodies_by_reference) {
  PropertyList p;
  std::vector<Recipient> rs = recipients(m);
  Address from = sender(m);
  // 0 stands for "no date", and the time properties are then left out rather than written as 1601.
  std::uint64_t when = m.date_iso.empty() ? 0 : filetime(m.date_unix);

  p.add_int32(kImportance, 1);
  p.add_string(kMessageClass, "IPM.Note");
  p.add_string(kSubject, m.subject);
  if (when) p.add_time(kClientSubmitTime, when);
  // One mailbox fills both the sender and the represented sender. The ids are not ascending here,
  // 0x5D01 coming before 0x0070, which items() puts right.
  if (!from.address.empty() || !from.name.empty()) {
    p.add_string(kSentRepresentingName, from.name);
    p.add_string(kSentRepresentingAddrType, "SMTP");
    p.add_string(kSentRepresentingEmail, from.address);
    p.add_string(kSenderName, from.name);
    p.add_string(kSenderAddrType, "SMTP");
    p.add_string(kSenderEmail, from.address);
    p.add_string(kSenderSmtp, from.address);
    p.add_string(kSentRepresentingSmtp, from.address);
  }
  p.add_string(kConversationTopic, m.subject);
  p.add_string(kTransportHeaders, header_block(m.raw));
  p.add_string(kDisplayBcc, display_list(rs, kBcc));
  p.add_string(kDisplayCc, display_list(rs, kCc));
  p.add_string(kDisplayTo, display_list(rs, kTo));
  if (when) p.add_time(kDeliveryTime, when);
  // Both this flag and kHasAttachments go by the message's listed attachments; hidden pictures
  // that outlook_attachments() adds do not count.
  p.add_int32(kMessageFlags, kMsgFlagRead | (m.attachments.empty() ? 0 : kMsgFlagHasAttach));
  // Capped at the largest signed 32-bit value, so a huge message does not read as a negative size.
  p.add_int32(kMessageSize, static_cast<std::uint32_t>(std::min<std::uint64_t>(m.raw.size(), 0x7fffffff)));
  p.add_bool(kHasAttachments, !m.attachments.empty());
  p.add_string(kNormalizedSubject, m.subject);
  // A long_text takes precedence over text_body. An empty plain body is written only if there is
  // no HTML either, so the list ends up with at least one body property.
  if (m.long_text && bodies_by_reference) {
    p.add_part_ref(kBody, m.long_text);
  } else if (m.long_text) {
    std::string text;
    read_part_text(m.long_text, [&text](std::string_view piece) {
      text.append(piece);
      return true;
    });
    p.add_string(kBody, text);
  } else if (!m.text_body.empty() || m.html_body.empty()) {
    if (bodies_by_reference) p.add_string_ref(kBody, m.text_body);
    else p.add_string(kBody, m.text_body);
  }
  if (!m.html_body.empty()) {
    if (bodies_by_reference) p.add_binary_ref(kHtml, m.html_body);
    else p.add_binary(kHtml, m.html_body);
  }
  // Stored in angle brackets, "a@b" as "<a@b>"; the test keeps an empty id from becoming "<>".
  if (!m.message_id.empty()) p.add_string(kMessageId, "<" + m.message_id + ">");
  std::string refs = header_value(m.raw, "References");
  if (!refs.empty()) p.add_string(kReferences, refs);
  std::string reply_to = header_value(m.raw, "In-Reply-To");
  if (!reply_to.empty()) p.add_string(kInReplyTo, reply_to);
  if (when) {
    p.add_time(kCreationTime, when);
    p.add_time(kModificationTime, when);
  }
  p.add_int32(kStoreSupportMask, kStoreUnicodeOk);
  // Bodies are UTF-8 text (the HTML one is stored as bytes).
  p.add_int32(kInternetCodepage, kUtf8Codepage);
  p.add_int32(kMessageCodepage, kUtf8Codepage);
  return p;
}

PropertyList recipient_properties(const Recipient& r, std::uint32_t row) {
  PropertyList p;
  p.add_int32(kRecipientType, r.type);
  p.add_int32(kObjectType, 6);  // a mail user
  p.add_int32(kRowId, row);
  p.add_string(kDisplayName, r.who.name);
  p.add_string(kAddrType, "SMTP");
  p.add_string(kEmailAddress, r.who.address);
  p.add_int32(kDisplayType, 0);
  p.add_string(kSmtpAddress, r.who.address);
  p.add_string(kTransmittableName, r.who.name);
  return p;
}

std::vector<PropertyList> recipient_properties(const MessageView& m) {
  std::vector<PropertyList> out;
  std::vector<Recipient> rs = recipients(m);
  // The row number is the index in recipients(), counted from 0 across the three types.
  for (std::size_t i = 0; i < rs.size(); ++i) out.push_back(recipient_properties(rs[i], static_cast<std::uint32_t>(i)));
  return out;
}

// Hidden entries are made for parts that the HTML links by cid: and that are not among the listed
// attachments. Without a parsed message or an HTML body just the listed ones come back.
std::vector<OutlookAttachment> outlook_attachments(const MessageView& m) {
  std::vector<OutlookAttachment> out;
  for (const AttachmentView& a : m.attachments) out.push_back({a, false});
  if (!m.mime || m.html_body.empty()) return out;
  std::unordered_set<std::string> wanted = linked_content_ids(m.html_body);
  if (wanted.empty()) return out;
  std::unordered_set<const GMimeObject*> listed;
  for (const AttachmentView& a : m.attachments) {
    // A link that a listed attachment already answers needs no hidden copy.
    wanted.erase(without_brackets(a.content_id));
    listed.insert(a.object);
  }
  // The message's own parts, not those of attached messages; multiparts nested
  // however deep, with a stack of its own.
  std::vector<GMimeObject*> open{g_mime_message_get_mime_part(m.mime)};
  while (!open.empty() && !wanted.empty()) {
    GMimeObject* o = open.back();
    open.pop_back();
    if (!o) continue;
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      // Pushed last to first, so the stack pops the children in document order and the first part
      // with an id wins.
      for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) open.push_back(g_mime_multipart_get_part(mp, i));
      continue;
    }
    if (!GMIME_IS_PART(o)) continue;
    const char* cid = g_mime_object_get_content_id(o);
    if (!cid) continue;
    // erase() runs first and uses up the id: it returns 0 for an id that is not linked or was
    // already matched, so a second part with the same id is passed over.
    if (wanted.erase(without_brackets(cid)) == 0 || listed.count(o)) continue;
    OutlookAttachment h;
    h.hidden = true;
    h.view.object = o;
    h.view.content_id = without_brackets(cid);
    h.view.is_inline = true;
    // The type is lower-cased; if there is none, media_type stays empty and
    // attachment_properties() falls back to "application/octet-stream".
    GMimeContentType* type = g_mime_object_get_content_type(o);
    char* mime_type = type ? g_mime_content_type_get_mime_type(type) : nullptr;
    if (mime_type) {
      gchar* lower = g_ascii_strdown(mime_type, -1);
      h.view.media_type = lower;
      g_free(lower);
      g_free(mime_type);
    }
    const char* name = g_mime_part_get_filename(GMIME_PART(o));
    if (name) h.view.file_name = name;
    out.push_back(std::move(h));
  }
  return out;
}

// The header spells the id as a number because this enum is local to the source file; the check
// keeps the two in step.
static_assert(kAttachSizeTag >> 16 == kAttachSize);

PropertyList attachment_properties(const OutlookAttachment& o, std::uint32_t number, bool streamed) {
  PropertyList p;
  const AttachmentView& a = o.view;
  const std::string file_name = attachment_name(a, number);
  // Streamed, the data is decoded once, as it is written, and its size set then.
  std::string bytes;
  if (!streamed) bytes = a.bytes();
  // Has to come before `bytes` is moved into the list below. Streamed, `bytes` is empty and the
  // size goes in as 0 for now.
  p.add_int32(kAttachSize, static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 0x7fffffff)));
  p.add_int32(kAttachNumber, number);
  p.add_int32(kObjectType, 7);  // an attachment
  p.add_string(kDisplayName, file_name);
  if (streamed)
    p.add_attachment_ref(kAttachData, a.object);
  else
    p.add_binary(kAttachData, std::move(bytes));
  p.add_string(kAttachExtension, extension_of(file_name));
  p.add_string(kAttachFilename, file_name);
  p.add_int32(kAttachMethod, 1);  // by value
  p.add_int32(kRenderingPosition, 0xffffffff);
  p.add_string(kAttachLongFilename, file_name);
  p.add_string(kAttachMimeTag, a.media_type.empty() ? "application/octet-stream" : a.media_type);
  // Without brackets the id has the same form as in the body's cid: links.
  if (!a.content_id.empty()) p.add_string(kAttachContentId, without_brackets(a.content_id));
  // Hidden entries are marked twice, by this flag and by kAttachmentHidden below.
  if (o.hidden) p.add_int32(kAttachFlags, kAttachRenderedInBody);
  p.add_string(kAttachDisposition, a.is_inline ? "inline" : "attachment");
  if (o.hidden) p.add_bool(kAttachmentHidden, true);
  return p;
}

}  // namespace tamlo::convert::mapi
