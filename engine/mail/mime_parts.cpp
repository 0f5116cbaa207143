#include "mail/mime_parts.h"

#include <gmime/gmime.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/ascii.h"
#include "base/text_util.h"
#include "mail/charset_names.h"
#include "mail/mime_reader.h"

namespace tamlo {
namespace {

bool is_attachment_disposition(GMimeObject* object) {
  const char* d = g_mime_object_get_disposition(object);
  return d && g_ascii_strcasecmp(d, "attachment") == 0;
}

const char* part_file_name(GMimeObject* object) {
  // Content-Disposition filename first, then the Content-Type name (RFC 2231
  // and encoded words are decoded by GMime).
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (!name || !*name) name = g_mime_object_get_content_type_parameter(object, "name");
  return name && *name ? name : nullptr;
}

std::string media_type(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "application/octet-stream";
  return ascii_lower(adopt_g_string(g_mime_content_type_get_mime_type(type)));
}

struct Walk {
  std::vector<AttachmentEntry>* attachments = nullptr;
  GMimePart* html = nullptr;
  GMimePart* plain = nullptr;
  bool resources = false;  // within the parts a related multipart's named root refers to
};

// A Content-Type that is no "type/subtype" (`<html>`, an empty one) means text/plain.
bool invalid_content_type(GMimeObject* object) {
  const char* v = g_mime_object_get_header(object, "Content-Type");
  if (!v) return false;
  auto token = [](char c) { return c > ' ' && c < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c); };
  const char* p = v;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  const char* t = p;
  while (token(*p)) ++p;
  if (p == t || *p != '/') return true;
  t = ++p;
  while (token(*p)) ++p;
  return p == t;
}

void visit(GMimeObject* object, Walk& w);

// The charset parameter of a part; of an invalid Content-Type too ("text; charset=..."),
// which GMime reads as application/octet-stream without its parameters.
std::string part_charset(GMimeObject* object) {
  if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset")) return charset;
  if (!invalid_content_type(object)) return {};
  const char* v = g_mime_object_get_header(object, "Content-Type");
  const char* semi = v ? std::strchr(v, ';') : nullptr;
  if (!semi) return {};
  std::string out;
  if (GMimeParamList* list = g_mime_param_list_parse(reader_options(), semi + 1)) {
    if (GMimeParam* p = g_mime_param_list_get_parameter(list, "charset"))
      if (const char* value = g_mime_param_get_value(p)) out = value;
    g_object_unref(list);
  }
  return out;
}

constexpr std::size_t kParserNestingLimit = 1000;  // GMime's own is 1024

// Depth first over multiparts, with a stack of its own instead of recursion: parts
// nested however deep are listed, never dropped.
// The index of the root part a multipart/related names with its `start` parameter
// (RFC 2387), or -1: then the first part is the root.
int related_root(GMimeMultipart* multipart) {
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(multipart));
  if (!type || !g_mime_content_type_is_type(type, "multipart", "related")) return -1;
  const char* start = g_mime_content_type_get_parameter(type, "start");
  if (!start) return -1;
  std::string_view id(start);
  while (!id.empty() && (id.front() == ' ' || id.front() == '<')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '>')) id.remove_suffix(1);
  if (id.empty()) return -1;
  for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
    const char* cid = g_mime_object_get_content_id(g_mime_multipart_get_part(multipart, i));
    if (cid && std::string_view(cid) == id) return i;
  }
  return -1;
}

void walk(GMimeObject* object, Walk& w) {
  struct Open {
    GMimeMultipart* multipart;
    int next;  // in walking order: the root part of a related multipart first
    int root;
    bool resources;
  };
  std::vector<Open> open;
  auto enter = [&](GMimeObject* o, bool resources) {
    if (!o) return;
    if (GMIME_IS_MULTIPART(o)) {
      open.push_back({GMIME_MULTIPART(o), 0, related_root(GMIME_MULTIPART(o)), resources});
      // GMime parses multiparts 1024 levels deep and leaves the rest as the deepest
      // one's unparsed text: that text is listed as a message of its own, not lost.
      const char* rest = g_mime_multipart_get_prologue(GMIME_MULTIPART(o));
      if (open.size() >= kParserNestingLimit && g_mime_multipart_get_count(GMIME_MULTIPART(o)) == 0 && rest &&
          std::strspn(rest, " \t\r\n") < std::strlen(rest)) {
        AttachmentEntry e;
        e.object = o;
        e.media_type = "message/rfc822";
        e.file_name = "nested parts.eml";
        w.attachments->push_back(std::move(e));
      }
    } else {
      w.resources = resources;
      visit(o, w);
      w.resources = false;
    }
  };
  enter(object, false);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next >= g_mime_multipart_get_count(top.multipart)) {
      open.pop_back();
      continue;
    }
    const int k = top.next++;
    const int index = top.root <= 0 ? k : k == 0 ? top.root : k <= top.root ? k - 1 : k;
    GMimeObject* part = g_mime_multipart_get_part(top.multipart, index);
    // Beside a named root, the other parts are what it refers to, never the body.
    const bool resources = top.resources || (top.root >= 0 && index != top.root);
    enter(part, resources);  // may grow `open`: the references above are not used after this
  }
}

// One part that is not a multipart.
void visit(GMimeObject* object, Walk& w) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    AttachmentEntry e;
    e.object = object;
    e.is_message = true;
    e.media_type = media_type(object);
    if (const char* name = part_file_name(object)) {
      e.file_name = name;
    } else {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      const char* subject = inner ? g_mime_message_get_subject(inner) : nullptr;
      e.file_name = std::string(subject && *subject ? subject : "message") + ".eml";
    }
    w.attachments->push_back(std::move(e));
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  bool text = type && g_mime_content_type_is_type(type, "text", "*");
  const bool as_plain = !text && invalid_content_type(object);
  text = text || as_plain;
  const char* name = part_file_name(object);
  if (is_attached_part(is_attachment_disposition(object), name, text, w.html || w.plain)) {
    AttachmentEntry e;
    e.object = object;
    e.media_type = media_type(object);
    if (name) e.file_name = name;
    w.attachments->push_back(std::move(e));
    return;
  }
  if (w.resources) return;
  if (as_plain) {
    if (!w.plain) w.plain = GMIME_PART(object);
  } else if (text && GMIME_IS_TEXT_PART(object)) {
    if (!w.html && g_mime_content_type_is_type(type, "text", "html")) w.html = GMIME_PART(object);
    else if (!w.plain && g_mime_content_type_is_type(type, "text", "plain")) w.plain = GMIME_PART(object);
  }
}


// A filter stream over `source` (reset to its start) that undoes the content's
// transfer encoding; the caller unrefs it.
GMimeStream* decoding_stream(GMimeDataWrapper* content, GMimeStream* source) {
  g_mime_stream_reset(source);
  GMimeStream* decoded = g_mime_stream_filter_new(source);
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GMimeFilter* filter = g_mime_filter_basic_new(encoding, FALSE);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), filter);
    g_object_unref(filter);
  }
  return decoded;
}


}  // namespace

bool is_attached_part(bool attachment_disposition, bool named, bool text, bool body_text_seen) {
  return attachment_disposition || (named && (!text || body_text_seen));
}

BodyParts find_body_parts(GMimeMessage* message, std::vector<AttachmentEntry>& attachments) {
  Walk w;
  w.attachments = &attachments;
  walk(g_mime_message_get_mime_part(message), w);
  return {w.plain, w.html};
}

// Decoded text of a text part as UTF-8, NUL bytes and all. Parts already in UTF-8 (or
// ASCII), undeclared ones and those in a charset the system cannot convert are taken as
// they are; invalid bytes are replaced when written as JSON.
std::string part_text(GMimePart* part) {
  // Read in blocks straight into the text, sized once from the stored content: a
  // long body is never held twice.
  std::string out;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* source = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (source) {
    const gint64 length = g_mime_stream_length(source);
    if (length > 0) out.reserve(static_cast<std::size_t>(length));
  }
  read_part_text(part, [&](std::string_view block) {
    out.append(block);
    return true;
  });
  return out;
}

std::vector<AttachmentEntry> list_attachments(GMimeMessage* message) {
  std::vector<AttachmentEntry> out;
  Walk w;
  w.attachments = &out;
  walk(g_mime_message_get_mime_part(message), w);
  for (AttachmentEntry& e : out) cut_for_display(e.file_name);
  return out;
}

void remove_attachments(GMimeMessage* message, const std::vector<AttachmentEntry>& entries) {
  if (entries.empty()) return;
  GMimeObject* body = g_mime_message_get_mime_part(message);
  for (const AttachmentEntry& e : entries) {
    if (e.object != body) continue;
    // The message is nothing but the attachment: an empty text body takes its place.
    GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(text, "");
    g_mime_message_set_mime_part(message, GMIME_OBJECT(text));
    g_object_unref(text);
    return;
  }
  std::unordered_set<const GMimeObject*> parts;
  for (const AttachmentEntry& e : entries) parts.insert(e.object);
  // Depth first with a stack of its own, as walk() lists them however deep.
  std::vector<GMimeMultipart*> open;
  if (body && GMIME_IS_MULTIPART(body)) open.push_back(GMIME_MULTIPART(body));
  while (!open.empty()) {
    GMimeMultipart* mp = open.back();
    open.pop_back();
    for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      if (parts.count(child)) {
        if (GMimeObject* gone = g_mime_multipart_remove_at(mp, i)) g_object_unref(gone);
      } else if (GMIME_IS_MULTIPART(child)) {
        open.push_back(GMIME_MULTIPART(child));
      }
    }
  }
}

std::uint64_t attachment_size(const AttachmentEntry& e) {
  // The bytes that reach the stream are counted, not the writers' return values: a
  // message's writer can report more than it wrote.
  GMimeStream* null = g_mime_stream_null_new();
  if (e.is_message) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(e.object));
    if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, null);
  } else if (GMIME_IS_MULTIPART(e.object)) {
    g_mime_object_write_to_stream(e.object, nullptr, null);
  } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
    g_mime_data_wrapper_write_to_stream(content, null);
  }
  const std::uint64_t n = GMIME_STREAM_NULL(null)->written;
  g_object_unref(null);
  return n;
}

std::string attachment_bytes(const AttachmentEntry& e) {
  if (!e.is_message && GMIME_IS_PART(e.object)) {
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
      // Decoded in blocks straight into the string, its room reserved from the stored
      // size: no growing buffer that doubles, and no copy of it.
      std::string out;
      GMimeStream* source = g_mime_data_wrapper_get_stream(content);
      const gint64 stored = source ? g_mime_stream_length(source) : -1;
      if (stored > 0) {
        const bool base64 = g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64;
        out.reserve(static_cast<std::size_t>(base64 ? stored / 4 * 3 + 3 : stored));
      }
      read_attachment(e, [&out](std::string_view block) { out.append(block); });
      return out;
    }
  }
  GMimeStream* mem = g_mime_stream_mem_new();
  if (e.is_message) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(e.object));
    if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem);
  } else if (GMIME_IS_MULTIPART(e.object)) {
    g_mime_object_write_to_stream(e.object, nullptr, mem);
  } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
    g_mime_data_wrapper_write_to_stream(content, mem);
  }
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  return out;
}

bool write_attachment(const AttachmentEntry& e, int fd, std::string& why) {
  // A pipe stream writes as a file stream does, but its flush is no fsync (one
  // per attachment made saving thousands of them crawl).
  GMimeStream* file = g_mime_stream_pipe_new(fd);
  g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(file), FALSE);
  GMimeStream* out = g_mime_stream_buffer_new(file, GMIME_STREAM_BUFFER_BLOCK_WRITE);
  errno = 0;
  gint64 n = 0;
  if (e.is_message) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(e.object));
    if (inner) n = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
  } else if (GMIME_IS_MULTIPART(e.object)) {
    n = g_mime_object_write_to_stream(e.object, nullptr, out);
  } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
    n = g_mime_data_wrapper_write_to_stream(content, out);
  }
  bool ok = n >= 0 && g_mime_stream_flush(out) == 0;
  if (!ok) why = std::strerror(errno ? errno : EIO);
  g_object_unref(out);
  g_object_unref(file);
  return ok;
}

// A filter stream over `source` (reset to its start) that undoes the content's

std::uint64_t read_attachment(const AttachmentEntry& e, const std::function<void(std::string_view)>& chunk) {
  GMimeDataWrapper* content = !e.is_message && GMIME_IS_PART(e.object) ? g_mime_part_get_content(GMIME_PART(e.object))
                                                                         : nullptr;
  if (!content) {
    // Attached messages and multiparts are written out whole (as attachment_bytes does).
    std::string bytes = attachment_bytes(e);
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
      chunk(std::string_view(bytes).substr(at, 65536));
    return bytes.size();
  }
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  GMimeStream* decoded = decoding_stream(content, source);
  std::uint64_t total = 0;
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = g_mime_stream_read(decoded, buffer.data(), buffer.size());
    if (n <= 0) break;
    chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  g_object_unref(decoded);
  return total;
}

void body_texts(GMimeMessage* message, std::string& plain, std::string& html) {
  std::vector<AttachmentEntry> entries;
  const BodyParts w = find_body_parts(message, entries);
  plain = w.plain ? part_text(w.plain) : std::string();
  html = w.html ? part_text(w.html) : std::string();
}

void body_texts(GMimeMessage* message, std::string& plain, std::string& html, std::uint64_t limit,
                GMimePart*& long_plain) {
  std::vector<AttachmentEntry> entries;
  const BodyParts w = find_body_parts(message, entries);
  long_plain = nullptr;
  plain.clear();
  if (w.plain) {
    GMimeDataWrapper* content = g_mime_part_get_content(w.plain);
    GMimeStream* source = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    const gint64 length = source ? g_mime_stream_length(source) : 0;
    if (length > 0 && static_cast<std::uint64_t>(length) > limit) long_plain = w.plain;
    else plain = part_text(w.plain);
  }
  html = w.html ? part_text(w.html) : std::string();
}

// The decoded text of a text part as UTF-8, handed to `chunk` in blocks until it
// returns false.
void read_part_text(GMimePart* part, const std::function<bool(std::string_view)>& chunk) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return;
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (!source) return;
  GMimeStream* decoded = decoding_stream(content, source);
  const std::string label = part_charset(GMIME_OBJECT(part));
  bool utf8 = label.empty() || charset_is_utf8(label);
  if (charset_is_ascii(label)) {
    // Taken as it is when it is UTF-8 (ASCII alone is), else read as windows-1252.
    Utf8Check check;
    std::string buffer(65536, '\0');
    while (!check.failed()) {
      const ssize_t n = g_mime_stream_read(decoded, buffer.data(), buffer.size());
      if (n <= 0) break;
      check.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    utf8 = check.valid();
    g_object_unref(decoded);
    decoded = decoding_stream(content, source);
  }
  if (GMimeFilter* convert = utf8 ? nullptr : g_mime_filter_charset_new(charset_for_converter(label).c_str(), "UTF-8")) {
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), convert);
    g_object_unref(convert);
  }
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t n = g_mime_stream_read(decoded, buffer.data(), buffer.size());
    if (n <= 0 || !chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
  }
  g_object_unref(decoded);
  g_mime_stream_reset(source);
}

}  // namespace tamlo
